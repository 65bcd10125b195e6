#pragma once
// The app's side of the connection service: one JSON line each way over 127.0.0.1:48710,
// sent only after the listener has been confirmed as the installed service.
#include <QString>
#include <qcoro/qcorotask.h>

#include "kit/clock.h"
#include "kit/json.h"

class QTcpSocket;

namespace kestro {

class ServiceClient {
 public:
  struct Deps {
    // The program the listener must be; empty: the installed service.
    QString program;
    Clock& clock = Clock::I();
  };

  ServiceClient();
  explicit ServiceClient(Deps deps);
  // The process client, created on first use and never freed.
  static ServiceClient& I();

  // One request and its answer object. Fails with CoreError(helperTitle) when nothing accepts
  // within 2 s, CoreError(helperStuckTitle) when the listener is not the service (nothing is
  // sent then), TimeoutError when no answer line arrives within timeoutMs, and KestroError
  // when the answer is not a JSON object.
  QCoro::Task<Json> call(Json request, qint64 timeoutMs = 25000);
  // Something accepts on the port (1 s); nothing is sent.
  QCoro::Task<bool> listening();
  // "status" got an answer within 3 s.
  QCoro::Task<bool> installed();
  // The answer to "status" has `running` true.
  QCoro::Task<bool> running();

  // The program the listener must be.
  QString expectedService() const;

 private:
  QCoro::Task<bool> connect(QTcpSocket& socket, qint64 ms);
  QCoro::Task<QByteArray> firstLine(QTcpSocket& socket, qint64 ms);

  Deps _d;
};

}  // namespace kestro

#pragma once
// The app's side of the connection service: one JSON line each way over the service's socket
// (a named pipe on Windows), sent only after the other end has been confirmed as the service.
#include <QString>
#include <qcoro/qcorotask.h>

#include "kit/clock.h"
#include "kit/json.h"

class QLocalSocket;

namespace kestro {

class ServiceClient {
 public:
  struct Deps {
    // The service's socket; empty: the installed service's.
    QString socket;
    Clock& clock = Clock::I();
  };

  ServiceClient();
  explicit ServiceClient(Deps deps);
  // The process client, created on first use and never freed.
  static ServiceClient& I();

  // One request and its answer object. Fails with CoreError(helperTitle) when nothing accepts
  // within 2 s, CoreError(helperStuckTitle) when the other end is not the service (a process
  // that is not root's; nothing is sent then), TimeoutError when no answer line arrives within timeoutMs, and KestroError
  // when the answer is not a JSON object.
  QCoro::Task<Json> call(Json request, qint64 timeoutMs = 25000);
  // Something accepts on the socket (1 s); nothing is sent.
  QCoro::Task<bool> listening();
  // "status" got an answer within 3 s.
  QCoro::Task<bool> installed();
  // The answer to "status" has `running` true.
  QCoro::Task<bool> running();

  // The socket it talks to.
  QString socketPath() const;

 private:
  QCoro::Task<bool> connect(QLocalSocket& socket, qint64 ms);
  QCoro::Task<QByteArray> firstLine(QLocalSocket& socket, qint64 ms);

  Deps _d;
};

}  // namespace kestro

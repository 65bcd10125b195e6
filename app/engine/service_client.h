#pragma once
// The app's side of the connection service: one JSON line each way over 127.0.0.1:48710,
// sent only after the listener has been confirmed as the installed service.
#include <QString>
#include <qcoro/qcorotask.h>

#include "kit/json.h"

namespace kestro {

class ServiceClient {
 public:
  // One request and its answer object. Fails with CoreError(helperTitle) when nothing accepts
  // within 2 s, CoreError(helperStuckTitle) when the listener is not the service (nothing is
  // sent then), TimeoutError when no answer line arrives within timeoutMs, and KestroError
  // when the answer is not a JSON object.
  static QCoro::Task<Json> call(Json request, qint64 timeoutMs = 25000);
  // Something accepts on the port (1 s); nothing is sent.
  static QCoro::Task<bool> listening();
  // "status" got an answer within 3 s.
  static QCoro::Task<bool> installed();
  // The answer to "status" has `running` true.
  static QCoro::Task<bool> running();

  // The program the listener must be: the installed service unless a test named another.
  static QString expectedService();
  static void setExpectedService(const QString& path);
};

}  // namespace kestro

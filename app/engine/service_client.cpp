#include "engine/service_client.h"

#include <QLocalSocket>
#include <QObject>
#include <memory>

#include "kit/async.h"
#include "kit/files.h"
#include "l10n/l10n.h"
#include "l10n/lang.h"
#include "engine/core_errors.h"
#include "os/native.h"
#include "os/service_peer.h"
#include "os/service_paths.h"

namespace kestro {

namespace {

constexpr qint64 kConnectMs = 2000;
constexpr qint64 kProbeMs = 1000;
constexpr qint64 kStatusMs = 3000;
constexpr qsizetype kMaxAnswer = 1024 * 1024;

}  // namespace

ServiceClient::ServiceClient() : ServiceClient(Deps{}) {}

ServiceClient::ServiceClient(Deps deps) : _d(std::move(deps)) {}

ServiceClient& ServiceClient::I() {
  static ServiceClient* client = new ServiceClient;  // never freed
  return *client;
}

// Connects to the service's socket; false when nothing accepts within ms.
QCoro::Task<bool> ServiceClient::connect(QLocalSocket& socket, qint64 ms) {
  const QString path = socketPath();
  const QString what = QStringLiteral("connection");
  // A named local: g++ 12 mishandles capturing lambdas made inside a co_await expression.
  const auto setup = [&socket, path](QObject* guard, Deferred<bool> done) {
    // Both signals are hooked up before connectToServer, which may report its outcome at once;
    // hooked up later, they could miss it and the wait would run to its timeout.
    QObject::connect(&socket, &QLocalSocket::connected, guard, [done]() mutable { done.resolve(true); });
    QObject::connect(&socket, &QLocalSocket::errorOccurred, guard,
                     [done](QLocalSocket::LocalSocketError) mutable { done.resolve(false); });
    socket.connectToServer(path);
  };
  try {
    co_return co_await withTimeout<bool>(ms, what, setup, _d.clock);
  } catch (const TimeoutError&) {
    co_return false;
  }
}

// The first line the peer sends (or all it sent before closing, when that has no newline).
QCoro::Task<QByteArray> ServiceClient::firstLine(QLocalSocket& socket, qint64 ms) {
  // Shared because take is copied into two signal handlers, and both copies must append to the
  // same bytes.
  auto buffer = std::make_shared<QByteArray>();
  co_return co_await withTimeout<QByteArray>(
      ms, QStringLiteral("service answer"),
      [&socket, buffer](QObject* guard, Deferred<QByteArray> done) {
        auto take = [&socket, buffer, done]() mutable {
          *buffer += socket.readAll();
          // The search covers the whole buffer, since a line may arrive in pieces. Whatever
          // follows the newline is dropped.
          const qsizetype nl = buffer->indexOf('\n');
          if (nl >= 0) return done.resolve(buffer->left(nl));
          // Reached only while no newline has come, so it bounds how much an endless line can pile
          // up in memory.
          if (buffer->size() > kMaxAnswer)
            done.reject(std::make_exception_ptr(KestroError(QStringLiteral("service answer too long"))));
        };
        QObject::connect(&socket, &QIODevice::readyRead, guard, take);
        QObject::connect(&socket, &QLocalSocket::disconnected, guard, [buffer, done, take]() mutable {
          // Bytes can still be unread when the peer closes, so they are collected before the
          // buffer is judged empty.
          take();
          if (!buffer->isEmpty()) return done.resolve(*buffer);
          done.reject(std::make_exception_ptr(KestroError(QStringLiteral("the service closed the connection without an answer"))));
        });
        take();  // what arrived with the connection
      },
      _d.clock);
}

// As the system names it: a pipe's name keeps its backslashes ("\\.\pipe\KestroService").
QString ServiceClient::socketPath() const { return _d.socket.isEmpty() ? QString::fromStdString(serviceSocketPath()) : _d.socket; }

QCoro::Task<Json> ServiceClient::call(Json request, qint64 timeoutMs) {
  QLocalSocket socket;
  const bool accepted = co_await connect(socket, kConnectMs);
  if (!accepted) {
    socket.abort();
    throw CoreError(t().helperTitle());
  }
  // The request carries the tunnel's configuration and secret: only the service may see it.
  if (!os::serviceAtOtherEnd(socket.socketDescriptor())) {
    socket.abort();
    throw CoreError(t().helperStuckTitle());
  }
  socket.write(toJsonBytes(request) + '\n');
  socket.flush();
  // The error is held back so that the abort below runs after a good answer and after a failure
  // alike.
  std::exception_ptr failure;
  Json answer;
  try {
    // timeoutMs covers this wait only. Connecting has its own 2 s, so a status request can take
    // about 2 + 3 = 5 s before it fails.
    const QByteArray line = co_await firstLine(socket, timeoutMs);
    answer = parseJson(line);
    if (!answer.is_object()) throw KestroError(QStringLiteral("service answer is not an object"));
  } catch (...) {
    failure = std::current_exception();
  }
  socket.abort();
  if (failure) std::rethrow_exception(failure);
  co_return answer;
}

QCoro::Task<bool> ServiceClient::listening() {
  QLocalSocket socket;
  const bool ok = co_await connect(socket, kProbeMs);
  socket.abort();
  co_return ok;
}

namespace {
Json statusRequest() { return Json{{"cmd", "status"}}; }
}  // namespace

QCoro::Task<bool> ServiceClient::installed() {
  try {
    // The content is not looked at: an answer that is a JSON object is enough, whatever it
    // reports.
    co_await call(statusRequest(), kStatusMs);
    co_return true;
  } catch (...) {
    co_return false;
  }
}

QCoro::Task<bool> ServiceClient::running() {
  try {
    const Json answer = co_await call(statusRequest(), kStatusMs);
    const auto it = answer.find("running");
    // A missing or non-boolean value, such as "running": 1, counts as not running.
    co_return it != answer.end() && it->is_boolean() && it->get<bool>();
  } catch (...) {
    co_return false;
  }
}

}  // namespace kestro

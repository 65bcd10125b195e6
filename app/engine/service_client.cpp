#include "engine/service_client.h"

#include <QHostAddress>
#include <QObject>
#include <QTcpSocket>
#include <memory>

#include "kit/async.h"
#include "kit/files.h"
#include "l10n/l10n.h"
#include "l10n/lang.h"
#include "engine/core_errors.h"
#include "os/native.h"
#include "os/service_paths.h"

namespace kestro {

namespace {

constexpr qint64 kConnectMs = 2000;
constexpr qint64 kProbeMs = 1000;
constexpr qint64 kStatusMs = 3000;
constexpr qsizetype kMaxAnswer = 1024 * 1024;

QString& expectedSlot() {
  static QString path;
  return path;
}

// Connects to the service's port; false when nothing accepts within ms.
QCoro::Task<bool> connectService(QTcpSocket& socket, qint64 ms) {
  Deferred<bool> done;
  QObject guard;
  QObject::connect(&socket, &QTcpSocket::connected, &guard, [done]() mutable { done.resolve(true); });
  QObject::connect(&socket, &QAbstractSocket::errorOccurred, &guard,
                   [done](QAbstractSocket::SocketError) mutable { done.resolve(false); });
  const auto timer = Clock::I().schedule(ms, [done]() mutable { done.resolve(false); });
  socket.connectToHost(QHostAddress(QHostAddress::LocalHost), kServicePort);
  const bool ok = co_await done;
  Clock::I().cancel(timer);
  co_return ok;
}

// The first line the peer sends (or all it sent before closing, when that has no newline).
QCoro::Task<QByteArray> firstLine(QTcpSocket& socket, qint64 ms) {
  Deferred<QByteArray> done;
  QObject guard;
  auto buffer = std::make_shared<QByteArray>();
  auto take = [&socket, buffer, done]() mutable {
    *buffer += socket.readAll();
    const qsizetype nl = buffer->indexOf('\n');
    if (nl >= 0) return done.resolve(buffer->left(nl));
    if (buffer->size() > kMaxAnswer) done.reject(std::make_exception_ptr(KestroError(QStringLiteral("service answer too long"))));
  };
  QObject::connect(&socket, &QIODevice::readyRead, &guard, take);
  QObject::connect(&socket, &QAbstractSocket::disconnected, &guard, [&socket, buffer, done, take]() mutable {
    take();
    if (!buffer->isEmpty()) return done.resolve(*buffer);
    done.reject(std::make_exception_ptr(KestroError(QStringLiteral("the service closed the connection without an answer"))));
  });
  const auto timer = Clock::I().schedule(ms, [done]() mutable {
    done.reject(std::make_exception_ptr(TimeoutError(QStringLiteral("service answer timed out"))));
  });
  take();  // what arrived with the connection
  std::exception_ptr failure;
  QByteArray line;
  try {
    line = co_await done;
  } catch (...) {
    failure = std::current_exception();
  }
  Clock::I().cancel(timer);
  if (failure) std::rethrow_exception(failure);
  co_return line;
}

}  // namespace

QString ServiceClient::expectedService() {
  const QString& set = expectedSlot();
  return set.isEmpty() ? osPath(installedServicePath()) : set;
}

void ServiceClient::setExpectedService(const QString& path) { expectedSlot() = path; }

QCoro::Task<Json> ServiceClient::call(Json request, qint64 timeoutMs) {
  QTcpSocket socket;
  if (!co_await connectService(socket, kConnectMs)) {
    socket.abort();
    throw CoreError(t().helperTitle());
  }
  // The request carries the tunnel's configuration and secret: only the service may see it.
  if (!listenerIsProgram(kServicePort, expectedService().toStdString())) {
    socket.abort();
    throw CoreError(t().helperStuckTitle());
  }
  socket.write(toJsonBytes(request) + '\n');
  socket.flush();
  std::exception_ptr failure;
  Json answer;
  try {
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
  QTcpSocket socket;
  const bool ok = co_await connectService(socket, kProbeMs);
  socket.abort();
  co_return ok;
}

namespace {
Json statusRequest() { return Json{{"cmd", "status"}}; }
}  // namespace

QCoro::Task<bool> ServiceClient::installed() {
  try {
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
    co_return it != answer.end() && it->is_boolean() && it->get<bool>();
  } catch (...) {
    co_return false;
  }
}

}  // namespace kestro

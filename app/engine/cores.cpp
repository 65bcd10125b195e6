#include "engine/cores.h"

#include <QCoreApplication>
#include <QDir>
#include <QHostAddress>
#include <QObject>
#include <QTcpSocket>
#include <QUrl>

#include "kit/async.h"
#include "kit/settings.h"
#include "os/platform.h"

namespace kestro::cores {

namespace {

constexpr int kPortAttempts = 80;
constexpr qint64 kPortAttemptMs = 150;
constexpr qint64 kPortPauseMs = 30;

QCoro::Task<> connectLocal(QTcpSocket& socket, quint16 port, qint64 ms, Clock& clock) {
  co_await withTimeout(ms, QStringLiteral("connection"), [&socket, port](QObject* guard, Deferred<> done) {
    QObject::connect(&socket, &QTcpSocket::connected, guard, [done]() mutable { done.resolve(); });
    QObject::connect(&socket, &QAbstractSocket::errorOccurred, guard, [done, &socket](QAbstractSocket::SocketError) mutable {
      done.reject(std::make_exception_ptr(KestroError(socket.errorString())));
    });
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
  }, clock);
}

}  // namespace

QString exeName(const QString& base) { return QString::fromStdString(os::programFileName(base.toStdString())); }

QString coreDir() {
  const QString dir = settings::coreDir();
  if (!dir.isEmpty()) return QDir::cleanPath(dir);
  return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/core"));
}

QString xrayPath() { return coreDir() + QLatin1Char('/') + exeName(QStringLiteral("kestro-xray")); }
QString singboxPath() { return coreDir() + QLatin1Char('/') + exeName(QStringLiteral("kestro-singbox")); }

Launch xrayTunnel(const QString& configFile) {
  return {xrayPath(), {QStringLiteral("run"), QStringLiteral("-c"), configFile}, coreDir(), kXraySocksPort};
}

Launch xrayPing(const QString& configFile, int servers) {
  return {xrayPath(), {QStringLiteral("run"), QStringLiteral("-c"), configFile}, coreDir(),
          quint16(kPingBasePort - 1 + servers)};
}

Launch singboxProxy(const QString& configFile, const QString& dataDir) {
  return {singboxPath(),
          {QStringLiteral("run"), QStringLiteral("-c"), configFile, QStringLiteral("-D"), dataDir,
           QStringLiteral("--disable-color")},
          coreDir(), kMixedPort};
}

Launch singboxWgPing(const QString& configFile) {
  return {singboxPath(), {QStringLiteral("run"), QStringLiteral("-c"), configFile, QStringLiteral("--disable-color")},
          coreDir(), kWgPingPort};
}

QCoro::Task<bool> accepts(quint16 port, qint64 timeoutMs, Clock& clock) {
  QTcpSocket socket;
  try {
    co_await connectLocal(socket, port, timeoutMs, clock);
  } catch (...) {
    co_return false;
  }
  socket.abort();
  co_return true;
}

QCoro::Task<bool> waitForPort(quint16 port, std::function<bool()> running, Clock& clock) {
  for (int i = 0; i < kPortAttempts; ++i) {
    if (running && !running()) co_return false;
    if (co_await accepts(port, kPortAttemptMs, clock)) co_return true;
    co_await sleepFor(kPortPauseMs, clock);
  }
  co_return false;
}

}  // namespace kestro::cores

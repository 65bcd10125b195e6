#include "engine/cores.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QDateTime>
#include <QDir>
#include <QHostAddress>
#include <QObject>
#include <QTcpSocket>
#include <QUrl>
#include <algorithm>

#include "kit/async.h"
#include "kit/log.h"
#include "kit/settings.h"
#include "os/platform.h"

namespace kestro::cores {

namespace {

constexpr qint64 kPortAttemptMs = 150;
// A core listens a few milliseconds after it starts: the pauses between attempts are 1 ms for
// the first 16, then grow by 1 ms up to 30 ms, and the wait gives up after the 2.4 s of pauses
// that 80 attempts 30 ms apart took.
constexpr int kPortQuickAttempts = 16;
constexpr qint64 kPortPauseGrowthMs = 1;
constexpr qint64 kPortPauseMs = 30;
constexpr qint64 kPortPausesMs = 80 * kPortPauseMs;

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

QString singboxNeededText() {
  return QStringLiteral("%1.%2.%3").arg(kSingboxNeeded[0]).arg(kSingboxNeeded[1]).arg(kSingboxNeeded[2]);
}

std::optional<QList<int>> singboxVersion(const QByteArray& output) {
  static const QRegularExpression re(QStringLiteral("sing-box version v?(\\d+)\\.(\\d+)(?:\\.(\\d+))?"));
  const QRegularExpressionMatch m = re.match(QString::fromUtf8(output));
  if (!m.hasMatch()) return std::nullopt;
  return QList<int>{m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt()};
}

namespace {

// What each sing-box file said, by path, size and time: a core replaced on disk is asked again.
QHash<QString, std::optional<QString>>& knownSingboxes() {
  static QHash<QString, std::optional<QString>> known;
  return known;
}

QString fileKey(const QString& program) {
  const QFileInfo info(program);
  return QStringLiteral("%1|%2|%3").arg(info.canonicalFilePath()).arg(info.size()).arg(info.lastModified().toMSecsSinceEpoch());
}

bool older(const QList<int>& version) {
  for (int i = 0; i < 3; ++i)
    if (version[i] != kSingboxNeeded[i]) return version[i] < kSingboxNeeded[i];
  return false;
}

}  // namespace

QCoro::Task<std::optional<QString>> singboxTooOld(CoreOs& os, QString program, Clock& clock) {
  const QString key = fileKey(program);
  if (const auto it = knownSingboxes().constFind(key); it != knownSingboxes().constEnd()) co_return *it;
  const QStringList args{QStringLiteral("version")};
  const std::optional<QByteArray> out = co_await os.output(program, args, 5000, clock);
  const std::optional<QList<int>> version = out ? singboxVersion(*out) : std::nullopt;
  if (!version) {
    // Let the start itself tell: a core that cannot say its version may still run.
    wlog(QStringLiteral("core: sing-box did not say its version: ") +
         (out ? QString::fromUtf8(*out).trimmed().section(QLatin1Char('\n'), 0, 0) : QStringLiteral("no answer")));
    co_return std::nullopt;
  }
  std::optional<QString> tooOld;
  if (older(*version)) tooOld = QStringLiteral("%1.%2.%3").arg((*version)[0]).arg((*version)[1]).arg((*version)[2]);
  knownSingboxes().insert(key, tooOld);
  co_return tooOld;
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
  qint64 paused = 0;
  qint64 pause = kPortPauseGrowthMs;
  for (int attempt = 1; paused < kPortPausesMs; ++attempt) {
    if (running && !running()) co_return false;
    if (co_await accepts(port, kPortAttemptMs, clock)) co_return true;
    co_await sleepFor(pause, clock);
    paused += pause;
    if (attempt >= kPortQuickAttempts) pause = std::min(pause + kPortPauseGrowthMs, kPortPauseMs);
  }
  co_return false;
}

}  // namespace kestro::cores

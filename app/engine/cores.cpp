/*
 * Finds the cores on disk, describes how each is launched, reads their versions and waits for
 * their ports. Paths start from coreFolder, which the file, version and launch functions reach
 * through coreDir and corePath, so they agree on one folder. A version check runs the program
 * through CoreOs, parses its output into three numbers and compares them with the oldest accepted;
 * tooOld remembers the outcome for the life of the process. waitForPort is meant for after a
 * launch and repeats accepts until something listens.
 */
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
#include "kit/files.h"
#include "kit/log.h"
#include "kit/settings.h"
#include "os/platform.h"
#include "os/service_paths.h"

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

// Fails with an exception when the connection is refused or the time runs out. The handlers hold a
// reference to the socket, so the caller must keep it alive until this completes, as accepts does.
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

QString coreName(Core core) { return core == Core::xray ? QStringLiteral("Xray") : QStringLiteral("sing-box"); }

QString coreFileName(Core core) {
  return exeName(core == Core::xray ? QStringLiteral("kestro-xray") : QStringLiteral("kestro-singbox"));
}

std::optional<QString> installedPrefix(const QString& programDir) {
  // /usr/bin beside /usr/lib/kestro; a "bin" folder of anything else (~/bin) is no installation.
  const QDir bin(QDir::cleanPath(programDir));
  if (bin.dirName() != QLatin1String("bin")) return std::nullopt;
  QDir prefix = bin;
  if (!prefix.cdUp()) return std::nullopt;
  // The name "bin" alone proves nothing; the sibling folder decides. For /usr/bin the prefix is
  // /usr, and only if /usr/lib/kestro is a folder.
  if (!QFileInfo(prefix.filePath(QStringLiteral("lib/kestro"))).isDir()) return std::nullopt;
  return prefix.path();
}

std::optional<QString> installedPrefix() { return installedPrefix(QCoreApplication::applicationDirPath()); }

QString prefixCoreDir(const QString& prefix) { return QDir::cleanPath(prefix + QStringLiteral("/lib/kestro/core")); }

QString installedServiceProgram() {
  if (const std::optional<QString> prefix = installedPrefix())
    return *prefix + QStringLiteral("/bin/") + QString::fromStdString(serviceProgramName());
  return osPath(installedServicePath());
}

// The first match wins: the configured folder, then the installation's, then "core" beside the
// program. The path is not checked for existence here; checks::coreFile does that and quotes the
// second value to say why this folder was looked in.
CoreFolder coreFolder(const QString& programDir) {
  const QString dir = settings::coreDir();
  if (!dir.isEmpty()) return {QDir::cleanPath(dir), QStringLiteral("KESTRO_CORE_DIR")};
  // PREFIX/bin is no place for a folder of cores: the installation's own folder is.
  if (const std::optional<QString> prefix = installedPrefix(programDir))
    return {prefixCoreDir(*prefix), QStringLiteral("installed under ") + *prefix};
  return {QDir::cleanPath(programDir + QStringLiteral("/core")), QStringLiteral("beside the program")};
}

CoreFolder coreFolder() { return coreFolder(QCoreApplication::applicationDirPath()); }

QString coreDir() { return coreFolder().path; }
QString corePath(Core core) { return coreDir() + QLatin1Char('/') + coreFileName(core); }
QString xrayPath() { return corePath(Core::xray); }
QString singboxPath() { return corePath(Core::singbox); }

Launch xrayTunnel(const QString& configFile) {
  return {xrayPath(), {QStringLiteral("run"), QStringLiteral("-c"), configFile}, coreDir(), kXraySocksPort, Core::xray,
          {kXraySocksPort, kXrayHttpPort}};
}

// Each server gets its own port, counted up from the base, and the single port is the last of
// them: 3 servers from 10900 listen on 10900 to 10902, with 10902 as the single port. The count
// must be at least 1 and match the inbounds in the configuration.
Launch xrayPing(const QString& configFile, int servers) {
  QList<quint16> ports;
  for (int i = 0; i < servers; ++i) ports << quint16(kPingBasePort + i);
  return {xrayPath(), {QStringLiteral("run"), QStringLiteral("-c"), configFile}, coreDir(), quint16(kPingBasePort - 1 + servers),
          Core::xray, ports};
}

Launch singboxProxy(const QString& configFile, const QString& dataDir) {
  return {singboxPath(),
          {QStringLiteral("run"), QStringLiteral("-c"), configFile, QStringLiteral("-D"), dataDir,
           QStringLiteral("--disable-color")},
          coreDir(), kMixedPort, Core::singbox, {kMixedPort, kClashProxyPort}};
}

Launch singboxWgPing(const QString& configFile) {
  return {singboxPath(), {QStringLiteral("run"), QStringLiteral("-c"), configFile, QStringLiteral("--disable-color")},
          coreDir(), kWgPingPort, Core::singbox, {kWgPingPort}};
}

QString versionText(const QList<int>& version) {
  QStringList parts;
  for (int v : version) parts << QString::number(v);
  return parts.join(QLatin1Char('.'));
}

QString neededText(Core core) {
  const int* n = core == Core::xray ? kXrayNeeded : kSingboxNeeded;
  return versionText({n[0], n[1], n[2]});
}

QString singboxNeededText() { return neededText(Core::singbox); }

namespace {
// The result has three numbers whenever there is one, which olderThanNeeded relies on. A missing
// third group is captured as empty text and becomes 0, so "1.12" gives 1, 12, 0.
std::optional<QList<int>> versionBy(const QRegularExpression& re, const QByteArray& output) {
  const QRegularExpressionMatch m = re.match(QString::fromUtf8(output));
  if (!m.hasMatch()) return std::nullopt;
  return QList<int>{m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt()};
}
}  // namespace

std::optional<QList<int>> singboxVersion(const QByteArray& output) {
  static const QRegularExpression re(QStringLiteral("sing-box version v?(\\d+)\\.(\\d+)(?:\\.(\\d+))?"));
  return versionBy(re, output);
}

std::optional<QList<int>> xrayVersion(const QByteArray& output) {
  // The first word of its first line; V2Ray and other look-alikes say their own name.
  static const QRegularExpression re(QStringLiteral("^Xray v?(\\d+)\\.(\\d+)(?:\\.(\\d+))?(?:[ -]|$)"),
                                     QRegularExpression::MultilineOption);
  // With the multiline option the name may start any line, so a warning printed ahead of it does
  // not hide the version. CoreOs::output merges both streams, which makes such lines possible.
  return versionBy(re, output);
}

std::optional<QList<int>> coreVersion(Core core, const QByteArray& output) {
  return core == Core::xray ? xrayVersion(output) : singboxVersion(output);
}

// The first differing number decides, compared as a number and not as text: if 1.12.0 were needed,
// 1.9.5 would be older because 9 is below 12. An equal version is not older.
bool olderThanNeeded(Core core, const QList<int>& version) {
  const int* n = core == Core::xray ? kXrayNeeded : kSingboxNeeded;
  for (int i = 0; i < 3; ++i)
    if (version[i] != n[i]) return version[i] < n[i];
  return false;
}

namespace {

// What each core file said, by path, size and time: a core replaced on disk is asked again.
QHash<QString, std::optional<QString>>& knownCores() {
  static QHash<QString, std::optional<QString>> known;
  return known;
}

// The canonical path follows links, so a link pointed at another file also gets a new key.
QString fileKey(const QString& program) {
  const QFileInfo info(program);
  return QStringLiteral("%1|%2|%3").arg(info.canonicalFilePath()).arg(info.size()).arg(info.lastModified().toMSecsSinceEpoch());
}

}  // namespace

QCoro::Task<VersionAnswer> askVersion(CoreOs& os, Core core, QString program, Clock& clock) {
  const QStringList args{QStringLiteral("version")};
  const std::optional<QByteArray> out = co_await os.output(program, args, 5000, clock);
  VersionAnswer answer;
  if (!out) co_return answer;
  answer.ran = true;
  answer.version = coreVersion(core, *out);
  // Trimmed first, so that leading blank lines do not leave this empty.
  answer.said = QString::fromUtf8(*out).trimmed().section(QLatin1Char('\n'), 0, 0);
  co_return answer;
}

// Returns the version text only when it is too old; none means new enough or unknown. The key is
// taken before the core runs, so a file replaced meanwhile has another key and is asked again.
QCoro::Task<std::optional<QString>> tooOld(CoreOs& os, Core core, QString program, Clock& clock) {
  const QString key = fileKey(program);
  if (const auto it = knownCores().constFind(key); it != knownCores().constEnd()) co_return *it;
  const VersionAnswer answer = co_await askVersion(os, core, program, clock);
  if (!answer.version) {
    // Let the start itself tell: a core that cannot say its version may still run.
    wlog(QStringLiteral("core: %1 did not say its version: %2")
             .arg(coreName(core), answer.ran ? answer.said : QStringLiteral("no answer")));
    // Not remembered, so the next call asks again; a slow first answer does not settle the matter.
    co_return std::nullopt;
  }
  std::optional<QString> old;
  if (olderThanNeeded(core, *answer.version)) old = versionText(*answer.version);
  knownCores().insert(key, old);
  co_return old;
}

QCoro::Task<std::optional<QString>> singboxTooOld(CoreOs& os, QString program, Clock& clock) {
  return tooOld(os, Core::singbox, std::move(program), clock);
}

// Shows only that something listens on the port, not which process it is. A refusal and a timeout
// both give false.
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
  // Only pauses count towards the limit. The first 16 add up to 16 ms, the next 29 grow from 2 to
  // 30 ms and bring it to 480, and 64 more of 30 ms reach 2400: 109 attempts. Each attempt may add
  // up to about 150 ms of its own.
  for (int attempt = 1; paused < kPortPausesMs; ++attempt) {
    // Asked before each attempt, so a core that has ended stops the wait early. An empty function
    // skips the question.
    if (running && !running()) co_return false;
    if (co_await accepts(port, kPortAttemptMs, clock)) co_return true;
    co_await sleepFor(pause, clock);
    paused += pause;
    if (attempt >= kPortQuickAttempts) pause = std::min(pause + kPortPauseGrowthMs, kPortPauseMs);
  }
  co_return false;
}

}  // namespace kestro::cores

/*
 * Examines the local setup a connection depends on and returns the results as a list of checks,
 * each carrying a finding with a level, a problem and a fix. run() goes through the checks one
 * after another, and blocks() then reduces the list to a yes or no. The proxy-only choice decides
 * which findings count as failures: what the mode does without is reported at a lower level. The
 * service is asked whether its core runs before the ports are examined, because that answer
 * decides who owns one of them. Both the port check and the proxy check tell Kestro's own
 * processes from others through _ours().
 */
#include "doctor.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>

#include "kit/files.h"
#include "kit/secure_store.h"
#include "l10n/lang.h"
#include "engine/diag.h"
#include "os/file_access.h"
#include "os/platform.h"
#include "os/service_paths.h"
#include "os/service_peer.h"
#include "os/service_system.h"

namespace kestro {

namespace {

using Finding = checks::Finding;
using Level = checks::Finding::Level;

// 4 << 20 is 4,194,304 bytes, the limit handed to readFileLimited for one diagnostics log.
constexpr qint64 kMaxDiagBytes = 4 << 20;

// Leaves the level at Finding's default, which the callers here use as ok; only the detail is
// filled.
Finding okWith(QString detail) {
  Finding f;
  f.detail = std::move(detail);
  return f;
}

// The cause defaults to empty; it holds the technical observation, while problem and fix hold the
// translated texts for the user.
Finding finding(Level level, QString problem, QString fix, QString cause = {}) {
  Finding f;
  f.level = level;
  f.problem = std::move(problem);
  f.fix = std::move(fix);
  f.cause = std::move(cause);
  return f;
}

// Resolves symbolic links so that two spellings of one program compare equal. Qt returns an empty
// string for a path that does not exist, and then the path is kept as given, so a comparison never
// runs on two empty strings.
QString canonical(const QString& path) {
  const QString c = QFileInfo(path).canonicalFilePath();
  return c.isEmpty() ? path : c;
}

// "3 min ago", "2 h ago", "5 days ago".
QString agoText(qint64 ms) {
  // Whole units, rounded down: 5,400,000 ms is 5400 s and gives "1 h ago". Hours run up to 47, so
  // the first value in days is 2. A negative age, from a log stamped later than the clock, becomes
  // 0 s.
  const qint64 s = std::max<qint64>(0, ms / 1000);
  if (s < 60) return QStringLiteral("%1 s ago").arg(s);
  if (s < 3600) return QStringLiteral("%1 min ago").arg(s / 60);
  if (s < 48 * 3600) return QStringLiteral("%1 h ago").arg(s / 3600);
  return QStringLiteral("%1 days ago").arg(s / 86400);
}

// What one diagnostics log says: when it began and how it ended.
struct Attempt {
  // Taken from the file name and read as local time, not from the file's contents or its
  // modification time.
  QDateTime at;
  QString result;  // its RESULT line, or why the start failed; "" when neither was written
  bool passed = false;
};

// The 15 characters after the 8 of "connect-" are the time stamp. A name without a valid one gives
// nullopt and the file is skipped, whereas a log that cannot be read still counts as an attempt at
// that time, with an empty result.
std::optional<Attempt> readAttempt(const QString& path) {
  static const QString prefix = QStringLiteral("connect-");
  const QString stamp = QFileInfo(path).fileName().mid(prefix.size(), 15);
  Attempt a;
  a.at = QDateTime::fromString(stamp, QStringLiteral("yyyyMMdd-HHmmss"));
  if (!a.at.isValid()) return std::nullopt;
  QByteArray bytes;
  try {
    bytes = readFileLimited(path, kMaxDiagBytes);
  } catch (...) {
    return a;
  }
  for (const QString& line : QString::fromUtf8(bytes).split(QLatin1Char('\n'))) {
    // "HH:mm:ss.zzz text"
    const QString text = line.section(QLatin1Char(' '), 1);
    // A later RESULT line replaces an earlier one, and replaces a "start failed" text too, so
    // result and passed both follow the last RESULT. "start failed" is kept only while nothing
    // else has been found.
    if (text.startsWith(QLatin1String("RESULT: "))) {
      a.result = text;
      a.passed = text.startsWith(QLatin1String("RESULT: traffic passes"));
    } else if (text.startsWith(QLatin1String("start failed: ")) && a.result.isEmpty()) {
      a.result = text;
    }
  }
  return a;
}

}  // namespace

Doctor::Doctor() : Doctor(Deps{}) {}

Doctor::Doctor(Deps deps) : _d(std::move(deps)) {}

// _ports() reports in this order, and it lowers a foreign holder from kWgPingPort upwards to a
// warning. A new port that a connect needs must therefore have a number below that one, or its
// being taken will not count as a failure. 48711 is the same number as Desktop::kPort.
QList<quint16> Doctor::fixedPorts() {
  return {cores::kMixedPort,     cores::kXraySocksPort, cores::kXrayHttpPort, cores::kClashTunPort,
          cores::kClashProxyPort, cores::kWgPingPort,   quint16(10877),        cores::kPingBasePort,
          quint16(48711)};
}

// The build tree's copy is chosen only when there is no program beside the app and that copy
// exists. When neither exists, the command still names the path beside the app. cleanPath folds
// the "..", so /b/app becomes /b/service.
QString Doctor::serviceInstallCommand() {
  // Beside the app when installed; in a build tree the service is built in its own folder.
  const QString appDir = QCoreApplication::applicationDirPath();
  const QString name = QString::fromStdString(serviceProgramName());
  QString program = appDir + QLatin1Char('/') + name;
  const QString built = QDir::cleanPath(appDir + QStringLiteral("/../service/") + name);
  if (!QFileInfo::exists(program) && QFileInfo::exists(built)) program = built;
  // The quotes keep a path with spaces, as under Program Files, one argument.
  if (os::platformName() == "windows") return QStringLiteral("\"%1\" --install").arg(QDir::toNativeSeparators(program));
  return QStringLiteral("sudo %1 --install").arg(program);
}

// No check ends the run early, so one report shows every problem at once. The two needed flags are
// opposite: sing-box in the app's own folder matters in proxy-only mode, the service in full-VPN
// mode.
QCoro::Task<QList<Doctor::Check>> Doctor::run(bool proxyOnly) {
  QList<Check> all;
  all << _dataFolder() << _coreFolder();
  all << co_await _core(cores::Core::xray, true);
  // Full-VPN mode runs the service's copy of sing-box; the app's own serves proxy-only mode,
  // WireGuard measurements and the service's installation.
  all << co_await _core(cores::Core::singbox, proxyOnly);
  all << _secureStore();
  all << co_await _service(!proxyOnly);
  const bool serviceCore = co_await _d.service.running();
  all << co_await _ports(serviceCore);
  all << co_await _systemProxy();
  all << _lastAttempts();
  co_return all;
}

// An empty list gives false. What the chosen mode does not need has its level lowered by the check
// itself, so the mode plays no part here.
bool Doctor::blocks(const QList<Check>& checks) {
  return std::any_of(checks.begin(), checks.end(), [](const Check& c) { return c.finding.failed(); });
}

// A folder that does not exist yet is fine, as the first start makes it. Otherwise the order of
// the tests is the order of severity: wrong owner, then not writable, both failures, and last a
// mode that is too open, only a warning.
Doctor::Check Doctor::_dataFolder() {
  const QString dir = dataDirPath();
  Check c{QStringLiteral("data-folder"), QStringLiteral("data folder"), {}};
  const QFileInfo info(dir);
  if (!info.exists()) {
    c.finding = okWith(dir + QStringLiteral(": not made yet (Kestro makes it at its first start)"));
    return c;
  }
  if (!info.isDir()) {
    c.finding = finding(Level::fail, t().dataFolderUnwritable(dir), t().dataFolderOwnFix(dir), dir + QStringLiteral(" is not a folder"));
    return c;
  }
  // The answer is a tagged text, cut after its tag below: "owner:1000" gives "uid 1000", and
  // "mode:755" gives "755".
  const QString problem = QString::fromStdString(os::privateFolderProblem(QDir::toNativeSeparators(dir).toStdString()));
  if (problem.startsWith(QLatin1String("owner:"))) {
    const QString owner = QStringLiteral("uid ") + problem.mid(6);
    c.finding = finding(Level::fail, t().dataFolderNotYours(dir, owner), t().dataFolderOwnFix(dir), dir + QStringLiteral(" is owned by ") + owner);
  } else if (!info.isWritable()) {
    c.finding = finding(Level::fail, t().dataFolderUnwritable(dir), t().dataFolderOwnFix(dir), dir + QStringLiteral(" is not writable"));
  } else if (problem.startsWith(QLatin1String("mode:"))) {
    const QString mode = problem.mid(5);
    c.finding = finding(Level::warn, t().dataFolderOpen(dir, mode), t().dataFolderOpenFix(dir), dir + QStringLiteral(" has mode ") + mode);
  } else {
    c.finding = okWith(dir + QStringLiteral(" (yours, private)"));
  }
  return c;
}

Doctor::Check Doctor::_coreFolder() {
  const cores::CoreFolder folder = cores::coreFolder();
  return {QStringLiteral("core-folder"), QStringLiteral("core folder"),
          okWith(QStringLiteral("%1 (%2)").arg(folder.path, folder.chosenBy))};
}

// The file check comes first, and the version is asked only when it did not fail, since that needs
// a core that can be run.
QCoro::Task<Doctor::Check> Doctor::_core(cores::Core core, bool needed) {
  const QString name = cores::coreName(core);
  Check c{name.toLower(), name + QStringLiteral(" core"), checks::coreFile(core)};
  if (c.finding.failed()) {
    if (!needed) c.finding.level = Level::warn;
    co_return c;
  }
  c.finding = co_await checks::coreVersion(_d.os, core, _d.clock);
  if (c.finding.level == Level::ok) c.finding.detail += QStringLiteral(" at ") + cores::corePath(core);
  co_return c;
}

Doctor::Check Doctor::_secureStore() {
  const SecureStoreState state = secureStoreState();
  Check c{QStringLiteral("secret-service"), QStringLiteral("secure store"), {}};
  if (!state.reachable) {
    c.finding = finding(Level::fail, t().noSecretService(), t().secretServiceFix(), state.detail);
  } else if (state.locked == true) {
    // locked has three states: true warns, false adds ", unlocked" to the detail, and unknown adds
    // nothing and still counts as ok.
    c.finding = finding(Level::warn, t().keyringLocked(), t().keyringUnlockFix(), state.keeper + QStringLiteral(": ") + state.detail);
  } else {
    QString detail = state.keeper;
    if (state.locked == false) detail += QStringLiteral(", unlocked");
    if (!state.detail.isEmpty()) detail += QStringLiteral(" (") + state.detail + QLatin1Char(')');
    c.finding = okWith(detail);
  }
  return c;
}

// Works from the strongest evidence down: an answer to "status" is ok whatever the mode, then a
// socket that accepts but stays silent, then a program that is installed but not listening, then
// none at all. Only the last three depend on needed.
QCoro::Task<Doctor::Check> Doctor::_service(bool needed) {
  Check c{QStringLiteral("service"), QStringLiteral("connection service"), {}};
  const QString socket = _d.service.socketPath();
  const QString installedAt = cores::installedServiceProgram();
  const bool installed = QFileInfo::exists(installedAt);
  const bool listening = co_await _d.service.listening();
  std::optional<Json> status;
  if (listening) {
    // Awaited arguments are locals: g++ 12 destroys temporaries of a co_await expression twice.
    Json request = Json::object();
    request["cmd"] = "status";
    try {
      // A call that throws leaves status empty, so a refusal, a time-out and a broken answer all
      // continue as "listening without an answer".
      status = co_await _d.service.call(std::move(request), 3000);
    } catch (...) {
    }
  }
  if (status) {
    // An answer without the "running" key counts as an idle core.
    const bool running = status->value("running", Json(false)) == Json(true);
    c.finding = okWith(QStringLiteral("answers on %1; its core is %2").arg(socket, running ? QStringLiteral("running") : QStringLiteral("idle")));
    co_return c;
  }
  const Level level = needed ? Level::fail : Level::ok;
  const QString fix = t().serviceInstallFix(serviceInstallCommand());
  if (listening) {
    // It refuses users outside its group without a word (Linux).
    bool member = true;
    bool uidKnown = false;
    // When the process's user is not a number there is no uid to look up in the group; member then
    // stays true and the silence is reported as a stuck service.
    const qint64 uid = QString::fromStdString(svc::processUser(QCoreApplication::applicationPid())).toLongLong(&uidKnown);
    if (uidKnown) member = os::userInGroup(uid, os::kServiceGroup);
    if (!member)
      c.finding = finding(level, t().serviceNotYours(QString::fromLatin1(os::kServiceGroup)),
                          t().serviceGroupFix(QStringLiteral("sudo usermod -a -G %1 $USER").arg(QString::fromLatin1(os::kServiceGroup))),
                          QStringLiteral("uid %1 is not in the group %2").arg(uid).arg(QString::fromLatin1(os::kServiceGroup)));
    else
      c.finding = finding(level, t().helperStuckTitle(), fix, socket + QStringLiteral(" accepts but \"status\" got no answer"));
  } else if (installed) {
    c.finding = finding(level, t().serviceNotRunning(), fix, QStringLiteral("%1 is installed; nothing accepts on %2").arg(installedAt, socket));
  } else {
    c.finding = finding(level, t().helperTitle(), fix, QStringLiteral("no %1; nothing accepts on %2").arg(installedAt, socket));
  }
  if (!needed) {
    // Proxy-only mode does without it: said, not counted.
    c.finding.detail = QStringLiteral("not needed in proxy-only mode: ") + c.finding.cause;
    c.finding.problem.clear();
    c.finding.fix.clear();
  }
  co_return c;
}

// A holder whose program could not be determined is ours in one case only: it has kClashTunPort
// while the service reports its core running. Otherwise the resolved path must equal one of the
// app's two cores or the service's installed sing-box.
bool Doctor::_ours(const checks::PortHolder& holder, quint16 port, bool serviceCoreRunning) const {
  if (holder.program.isEmpty()) return port == cores::kClashTunPort && serviceCoreRunning;
  const QString program = canonical(holder.program);
  const QString installedCore = QString::fromStdString(serviceInstallDir()) + QStringLiteral("/core/") + cores::coreFileName(cores::Core::singbox);
  for (const QString& ours : {cores::xrayPath(), cores::singboxPath(), installedCore})
    if (program == canonical(ours)) return true;
  // The app itself holds the one-instance port.
  return port == 48711 && QFileInfo(program).completeBaseName() == QLatin1String("kestro");
}

// Free ports and our own are gathered into one line put at the front, such as "10870, 10877 free;
// held by Kestro: 48711 (kestro, process 812)". Each port held by another program becomes a check
// of its own.
QCoro::Task<QList<Doctor::Check>> Doctor::_ports(bool serviceCoreRunning) {
  QList<Check> out;
  QStringList free, ours;
  for (quint16 port : fixedPorts()) {
    const std::optional<checks::PortHolder> holder = checks::portHolder(_d.os, port);
    if (!holder) {
      free << QString::number(port);
      continue;
    }
    if (_ours(*holder, port, serviceCoreRunning)) {
      const QString who = holder->program.isEmpty() ? QStringLiteral("the connection service's core")
                                                     : QStringLiteral("%1, process %2").arg(QFileInfo(holder->program).fileName()).arg(holder->pid);
      ours << QStringLiteral("%1 (%2)").arg(port).arg(who);
      continue;
    }
    Check c{QStringLiteral("port-%1").arg(port), QStringLiteral("port %1").arg(port), checks::portTaken(port, *holder)};
    // The latency tests' and the one-instance ports do not keep a connect from succeeding.
    if (port >= cores::kWgPingPort) c.finding.level = Level::warn;
    out << c;
  }
  QString detail;
  if (!free.isEmpty()) detail = free.join(QStringLiteral(", ")) + QStringLiteral(" free");
  if (!ours.isEmpty()) detail += (detail.isEmpty() ? QString() : QStringLiteral("; ")) + QStringLiteral("held by Kestro: ") + ours.join(QStringLiteral(", "));
  if (!detail.isEmpty()) out.prepend({QStringLiteral("ports"), QStringLiteral("fixed ports"), okWith(detail)});
  co_return out;
}

// Settings that name Kestro's proxy are right only while one of our cores holds the mixed port;
// otherwise they are left over and programs using them reach nothing of ours.
QCoro::Task<Doctor::Check> Doctor::_systemProxy() {
  Check c{QStringLiteral("system-proxy"), QStringLiteral("system proxy"), {}};
  const bool ours = _d.os.proxyIsOurs();
  if (!ours) {
    c.finding = okWith(QStringLiteral("not pointing at Kestro"));
    co_return c;
  }
  const std::optional<checks::PortHolder> holder = checks::portHolder(_d.os, cores::kMixedPort);
  // The service flag matters for kClashTunPort alone, so false is enough here. A holder with an
  // unknown program is not taken for ours.
  if (holder && _ours(*holder, cores::kMixedPort, false)) {
    c.finding = okWith(QStringLiteral("points at the running connection on 127.0.0.1:10870"));
    co_return c;
  }
  c.finding = finding(Level::warn, t().proxyLeftOn(), t().proxyLeftOnFix(), QStringLiteral("the proxy settings name 127.0.0.1:10870; nothing of ours listens there"));
  co_return c;
}

// Informs only: every path ends in an ok finding, so past failures never block.
Doctor::Check Doctor::_lastAttempts() {
  Check c{QStringLiteral("last-connect"), QStringLiteral("last connect"), {}};
  QDir dir(Diag::folder());
  // The stamp in the name runs from year to second, so sorting by name sorts by time.
  QStringList files = dir.entryList({QStringLiteral("connect-*.txt")}, QDir::Files, QDir::Name);
  if (files.isEmpty()) {
    c.finding = okWith(QStringLiteral("no connection attempts yet"));
    return c;
  }
  std::reverse(files.begin(), files.end());  // newest first
  const qint64 now = _d.clock.nowMs();
  // Going from new to old, newest is the first log with a valid stamp and passed the first that
  // succeeded; they can be the same one. The search stops at that success, so older logs are not
  // read.
  std::optional<Attempt> newest, passed;
  for (const QString& f : files) {
    const std::optional<Attempt> a = readAttempt(dir.filePath(f));
    if (!a) continue;
    if (!newest) newest = a;
    if (a->passed) {
      passed = a;
      break;
    }
  }
  QStringList parts;
  if (newest)
    parts << QStringLiteral("last attempt %1: %2").arg(agoText(now - newest->at.toMSecsSinceEpoch()),
                                                       newest->result.isEmpty() ? QStringLiteral("no result written") : newest->result);
  if (passed)
    parts << QStringLiteral("last success %1").arg(agoText(now - passed->at.toMSecsSinceEpoch()));
  else
    parts << QStringLiteral("no success among the last %1 attempts").arg(files.size());
  c.finding = okWith(parts.join(QStringLiteral(" · ")));
  return c;
}

}  // namespace kestro

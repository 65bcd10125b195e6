/*
 * Looks at what can keep a core from starting and words it twice: localized for the user, in
 * technical terms for the log. coreFile needs only the disk, while coreVersion runs the core and
 * hands an old version on to coreTooOld. For ports, portHolder takes one look, heldAfterWait
 * repeats it while an ended core lets go, and portTaken turns the holder into a finding. Nothing
 * is remembered between calls.
 */
#include "engine/core_checks.h"

#include <QFile>
#include <QFileInfo>

#include "kit/async.h"
#include "l10n/lang.h"

namespace kestro::checks {

namespace {
constexpr int kGoneChecks = 50;  // 50 × 20 ms for an ended core to let its port go
constexpr qint64 kGonePauseMs = 20;

Finding failing(QString problem, QString fix, QString cause) {
  Finding f;
  f.level = Finding::Level::fail;
  f.problem = std::move(problem);
  f.fix = std::move(fix);
  f.cause = std::move(cause);
  return f;
}
// "0644": Qt's owner, group and others digits as a file mode.
QString modeText(QFile::Permissions p) {
  const int bits = int(p);
  // Qt's value holds four digits from high to low: owner, user, group, others. The user digit is
  // skipped, so 0x6644 gives 6, 4, 4 and the text "0644".
  return QStringLiteral("0%1%2%3").arg((bits >> 12) & 7).arg((bits >> 4) & 7).arg(bits & 7);
}
}  // namespace

Finding coreFile(cores::Core core) {
  const cores::CoreFolder folder = cores::coreFolder();
  const QString name = cores::coreName(core);
  const QString file = cores::coreFileName(core);
  const QString path = folder.path + QLatin1Char('/') + file;
  const QFileInfo info(path);
  if (!info.exists())
    return failing(t().coreMissing(name, file, folder.path), t().coreInstallFix(),
                   QStringLiteral("no file %1 (core folder %2)").arg(path, folder.chosenBy));
  // Must come after the existence test: a missing file fails these two as well and would be
  // reported as not executable.
  if (!info.isFile() || !info.isExecutable())
    return failing(t().coreNotExecutable(name, path), t().coreExecFix(path),
                   QStringLiteral("%1 is not an executable file (mode %2)").arg(path, modeText(QFile::permissions(path))));
  Finding f;
  f.detail = path;
  return f;
}

QCoro::Task<Finding> coreVersion(CoreOs& os, cores::Core core, Clock& clock) {
  const QString name = cores::coreName(core);
  const QString path = cores::corePath(core);
  const cores::VersionAnswer answer = co_await cores::askVersion(os, core, path, clock);
  Finding f;
  // Without a version there is nothing to compare, so this stays a warning; the cause tells a core
  // that printed something else from one that never finished.
  if (!answer.version) {
    f.level = Finding::Level::warn;
    f.problem = t().coreNoVersion(name, path);
    f.cause = answer.ran ? QStringLiteral("\"%1 version\" said: %2").arg(path, answer.said)
                         : QStringLiteral("\"%1 version\" did not run to its end").arg(path);
    co_return f;
  }
  const QString found = cores::versionText(*answer.version);
  if (cores::olderThanNeeded(core, *answer.version)) co_return coreTooOld(core, found);
  f.detail = QStringLiteral("%1 %2").arg(name, found);
  co_return f;
}

Finding coreTooOld(cores::Core core, const QString& found) {
  const QString path = cores::corePath(core);
  const QString needed = cores::neededText(core);
  return failing(t().coreTooOld(cores::coreName(core), path, found, needed), t().coreInstallFix(),
                 QStringLiteral("%1 says version %2; %3 or newer is needed").arg(path, found, needed));
}

QString PortHolder::name() const {
  if (!program.isEmpty()) return QStringLiteral("%1 (process %2)").arg(QFileInfo(program).fileName()).arg(pid);
  if (pid > 0) return QStringLiteral("process %1").arg(pid);
  return QString();
}

std::optional<PortHolder> portHolder(CoreOs& os, quint16 port) {
  if (os.portFree(port)) return std::nullopt;
  // Taken; the system may not name the owner (another user's process).
  PortHolder holder;
  // The process can end between the two calls; imagePath then gives none and the holder keeps its
  // id with an empty program.
  if (const std::optional<qint64> pid = os.listenerPid(port)) holder = {*pid, os.imagePath(*pid).value_or(QString())};
  return holder;
}

Finding portTaken(quint16 port, const PortHolder& holder) {
  const QString who = holder.name();
  const QString problem = who.isEmpty() ? t().portHeldUnknown(QString::number(port)) : t().portHeld(QString::number(port), who);
  // The problem shows only the program's file name, while the cause keeps its full path.
  const QString by = holder.program.isEmpty() ? (holder.pid > 0 ? QStringLiteral("process %1").arg(holder.pid)
                                                                : QStringLiteral("a process the system does not name"))
                                              : QStringLiteral("%1 (process %2)").arg(holder.program).arg(holder.pid);
  return failing(problem, t().portHeldFix(), QStringLiteral("127.0.0.1:%1 is held by %2").arg(port).arg(by));
}

QCoro::Task<std::optional<PortHolder>> heldAfterWait(CoreOs& os, quint16 port, Clock& clock) {
  std::optional<PortHolder> holder = portHolder(os, port);
  // One look comes before any pause, so a free port returns at once. A held one gets up to 50 more
  // looks, 1000 ms of pauses in all, and the holder returned is the last one seen.
  for (int i = 0; holder && i < kGoneChecks; ++i) {
    co_await sleepFor(kGonePauseMs, clock);
    holder = portHolder(os, port);
  }
  co_return holder;
}

}  // namespace kestro::checks

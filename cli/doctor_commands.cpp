/*
 * Runs the doctor's checks and prints them as aligned text or as JSON. The stored language and
 * mode come first, read directly from prefs.json: the language is applied before the checks run
 * and the mode is passed to them. Both forms of output draw on the same list of checks and the
 * same verdict of Doctor::blocks, which alone decides the exit code.
 */
#include "doctor_commands.h"

#include <QFileInfo>

#include "doctor.h"
#include "kit/files.h"
#include "kit/prefs.h"
#include "l10n/lang.h"

namespace kestro::cli {

namespace {

constexpr qint64 kMaxPrefsBytes = 16 * 1024 * 1024;

// The stored language and mode, read as they lie: a store that does not decode is neither
// moved aside nor made (the process store would create the data folder).
struct Stored {
  QString language;
  // Starts from the key's own default, so a missing or unreadable store is checked in the mode
  // that default gives.
  bool proxyOnly = keys::proxyOnly.fallback;
};

Stored storedPrefs() {
  Stored s;
  const QString path = dataDirPath() + QStringLiteral("/prefs.json");
  if (!QFileInfo(path).isFile()) return s;
  try {
    // This parse is only a test: Prefs gets to open the path once the text is known to be a JSON
    // object.
    const std::optional<Json> parsed = tryParseJson(readFileLimited(path, kMaxPrefsBytes));
    if (!parsed || !parsed->is_object()) return s;
    const Prefs prefs(path);
    // Filled in one at a time: should the second read throw, the language already read is kept and
    // the mode stays at its default. The error is swallowed so that the checks can still run.
    s.language = prefs.get(keys::language);
    s.proxyOnly = prefs.get(keys::proxyOnly);
  } catch (...) {
  }
  return s;
}

QString levelText(checks::Finding::Level level) {
  switch (level) {
    case checks::Finding::Level::ok: return QStringLiteral("ok");
    case checks::Finding::Level::warn: return QStringLiteral("warn");
    case checks::Finding::Level::fail: return QStringLiteral("fail");
  }
  // Only a value outside the three enumerators gets here. The switch has no default, so a compiler
  // can warn when a new level is added without a text.
  return QString();
}

Json checkJson(const Doctor::Check& c) {
  // Empty texts become null while their keys stay, so each check has the same shape in the JSON.
  const auto orNull = [](const QString& s) { return s.isEmpty() ? Json(nullptr) : Json(toStd(s)); };
  return Json{{"id", toStd(c.id)},
              {"title", toStd(c.title)},
              {"status", toStd(levelText(c.finding.level))},
              {"detail", orNull(c.finding.detail)},
              {"problem", orNull(c.finding.problem)},
              {"fix", orNull(c.finding.fix)},
              {"cause", orNull(c.finding.cause)}};
}

QCoro::Task<int> doctorCmd(const QStringList& args) {
  const Command& cmd = command(QStringLiteral("doctor"));
  // The whole list is compared, so "--json --json" does not match and falls through to the usage
  // error below.
  const bool json = args == QStringList{QStringLiteral("--json")};
  if (!args.isEmpty() && !json) co_return usageError(cmd, QStringLiteral("the only option is --json"));
  const Stored stored = storedPrefs();
  // Has to come before the run: the findings come back as finished strings, which a later change
  // of language would not touch.
  useTexts(stored.language);
  Doctor doctor;
  const QList<Doctor::Check> all = co_await doctor.run(stored.proxyOnly);
  const bool blocked = Doctor::blocks(all);
  if (json) {
    Json list = Json::array();
    for (const Doctor::Check& c : all) list.push_back(checkJson(c));
    out(toJsonText(Json{{"mode", stored.proxyOnly ? "proxy" : "tun"}, {"blocked", blocked}, {"checks", list}}, 2));
    co_return blocked ? kFailed : kOk;
  }
  out(QStringLiteral("Kestro doctor · mode: %1").arg(stored.proxyOnly ? QStringLiteral("proxy only") : QStringLiteral("full VPN (TUN)")));
  // As wide as the level (6) and title (20) columns together, so a fix starts right under the
  // problem it belongs to.
  const QString indent(6 + 20, QLatin1Char(' '));
  int problems = 0, warnings = 0;
  for (const Doctor::Check& c : all) {
    const checks::Finding& f = c.finding;
    const QString head = QStringLiteral("%1%2").arg(levelText(f.level).toUpper().leftJustified(6), c.title.leftJustified(20));
    // A check with no problem text prints its detail and is left out of both counts.
    if (f.problem.isEmpty()) {
      out(head + f.detail);
      continue;
    }
    out(head + f.problem);
    if (!f.fix.isEmpty()) out(indent + QStringLiteral("fix: ") + f.fix);
    // The counts only feed the closing line. A finding with a problem text that has not failed
    // counts as a warning.
    if (f.failed()) ++problems;
    else ++warnings;
  }
  if (blocked)
    out(QStringLiteral("%1 problem(s) keep Kestro from connecting; fix them and run \"kestro-cli doctor\" again.").arg(problems));
  else if (warnings)
    out(QStringLiteral("Nothing keeps Kestro from connecting; %1 warning(s) above.").arg(warnings));
  else
    out(QStringLiteral("Nothing keeps Kestro from connecting."));
  co_return blocked ? kFailed : kOk;
}

}  // namespace

std::vector<Command> doctorCommands() {
  return {
      {QStringLiteral("doctor"), QStringLiteral("[--json]"),
       QStringLiteral("check what connecting needs (cores, keyring, service, ports) and say how to fix it; changes nothing"),
       false, doctorCmd},
  };
}

}  // namespace kestro::cli

/*
 * Keeps the table of sub-commands that dispatch and the help text read, and the pieces the
 * commands share: line output, usage errors, the write lock and the choice of text language. The
 * table is put together on first use from the lists of the other command modules, and both the
 * lookup by name and the help walk that single copy. The --lang code sits in one static string and
 * is applied when a command loads its texts, so it has to be set before the command runs.
 */
#include "commands.h"

#include "account_commands.h"
#include "config_commands.h"
#include "doctor_commands.h"
#include "local_commands.h"
#include "core_commands.h"
#include "net_commands.h"
#include "sync_commands.h"
#include "vpn_commands.h"

#include <cstdio>

#include "kit/files.h"
#include "kit/write_lock.h"
#include "l10n/lang.h"
#include "settings_defaults.h"
#include "kit/log.h"

namespace kestro::cli {

void out(const QString& text) {
  // The bytes are UTF-8 whatever the locale, and the newline travels in the same write as the
  // text.
  const QByteArray b = (text + QLatin1Char('\n')).toUtf8();
  std::fwrite(b.constData(), 1, size_t(b.size()), stdout);
  // A piped stdout is buffered in blocks: without the flush, a reader of a long-running command
  // would get its lines late.
  std::fflush(stdout);
}

void err(const QString& text) {
  const QByteArray b = (text + QLatin1Char('\n')).toUtf8();
  std::fwrite(b.constData(), 1, size_t(b.size()), stderr);
}

int usageError(const Command& cmd, const QString& problem) {
  // Both values go into one arg call, so a "%1" the user typed inside the problem is printed as it
  // stands and not replaced.
  err(QStringLiteral("kestro-cli %1: %2").arg(cmd.name, problem));
  // Trimmed for commands without a synopsis: "report" has empty args and would otherwise end in a
  // space.
  err(QStringLiteral("usage: kestro-cli %1 %2").arg(cmd.name, cmd.args).trimmed());
  return kUsage;
}

bool lockFor(const QString& name) {
  if (WriteLock::acquire()) return true;
  err(QStringLiteral("kestro-cli %1: %2 is using the Kestro data folder; close it and try again "
                     "(read-only commands such as \"status\" and \"configs\" still work)")
          .arg(name, WriteLock::holder()));
  return false;
}

namespace {
// A static inside a function is built at its first use, so no start-up order between source files
// matters.
QString& langOverride() {
  static QString code;
  return code;
}
}  // namespace

void setLangOverride(const QString& code) { langOverride() = code; }

QCoro::Task<> loadTexts() {
  co_await Lang::I().load();
  if (!langOverride().isEmpty()) Lang::I().use(langOverride());
}

void useTexts(const QString& stored) {
  // A stored code that Lang does not know leaves the current language alone. The --lang choice
  // comes last and wins: stored "fa" with --lang en ends in en.
  if (Lang::known(stored)) Lang::I().use(stored);
  if (!langOverride().isEmpty()) Lang::I().use(langOverride());
}

namespace {

QCoro::Task<int> report(const QStringList& args) {
  if (!args.isEmpty()) co_return usageError(command(QStringLiteral("report")), QStringLiteral("takes no arguments"));
  ReportInfo info;
  info.version = QStringLiteral(KESTRO_VERSION);
  info.platform = reportPlatform();
  info.osVersion = reportOsVersion();
  // The app's live state is not visible from here; the report says what this process knows.
  info.state = QStringLiteral("DISCONNECTED");
  info.server = QStringLiteral("-");
  info.entries = logTail(dataDirPath());
  out(reportText(info));
  co_return kOk;
}

}  // namespace

const std::vector<Command>& commands() {
  // Built once and not changed afterwards, so references handed out by command() stay valid until
  // the process ends.
  static const std::vector<Command> table = [] {
    std::vector<Command> t = {
        {QStringLiteral("report"), QString(), QStringLiteral("print the support report (keys and ids removed)"), false, report},
    };
    // The loop keeps the returned vector alive, so its entries can be moved out. The order of
    // these loops is the order in --help, and a name must be unique because the lookup takes the
    // first match.
    for (Command& c : configCommands()) t.push_back(std::move(c));
    for (Command& c : localCommands()) t.push_back(std::move(c));
    for (Command& c : accountCommands()) t.push_back(std::move(c));
    for (Command& c : vpnCommands()) t.push_back(std::move(c));
    for (Command& c : coreCommands()) t.push_back(std::move(c));
    for (Command& c : netCommands()) t.push_back(std::move(c));
    for (Command& c : doctorCommands()) t.push_back(std::move(c));
    for (Command& c : syncCommands()) t.push_back(std::move(c));
    return t;
  }();
  return table;
}

const Command& command(const QString& name) {
  for (const Command& c : commands())
    if (c.name == name) return c;
  // Reached only when code asks for a name the table lacks; names typed by the user are matched in
  // dispatch, which answers an unknown one with a usage error.
  std::abort();
}

QString helpText() {
  QStringList lines;
  lines << QStringLiteral("Kestro %1: VPN client, command-line front end").arg(QStringLiteral(KESTRO_VERSION));
  lines << QString();
  lines << QStringLiteral("usage: kestro-cli COMMAND [ARGS]");
  lines << QStringLiteral("       kestro-cli --help | --version");
  lines << QStringLiteral("options: --lang CODE  texts in fa, en, tr, ar or ru for this run");
  lines << QString();
  lines << QStringLiteral("commands:");
  for (const Command& c : commands()) {
    QString head = c.name;
    if (!c.args.isEmpty()) head += QLatin1Char(' ') + c.args;
    // Pads to 28 columns but cuts nothing: "select ID" gets 19 spaces, while the 30 characters of
    // connect's head push its summary to the right.
    lines << QStringLiteral("  %1  %2").arg(head.leftJustified(28), c.summary);
  }
  lines << QString();
  lines << QStringLiteral("data folder: %1").arg(dataDirPath());
  return lines.join(QLatin1Char('\n'));
}

}  // namespace kestro::cli

/*
 * Carries out the commands on the configs stored on this device, from importing one to refreshing
 * subscriptions. A command checks its arguments first, then loads the stored list through
 * prepare(), and only then looks up a record or changes the list. LocalServices holds the list,
 * while Services holds the selection and is told after each change. Malformed arguments end in
 * kUsage, whereas an id that no config has or a list that cannot be read ends in kFailed.
 */
#include "local_commands.h"

#include <QFile>
#include <QFileInfo>
#include <cstdio>

#include "l10n/lang.h"
#include "account_commands.h"
#include "local_services.h"
#include "services.h"

namespace kestro::cli {

namespace {

using LS = LocalServices;

// Every command works on the stored list, never on an empty one it would then save; false
// (after saying why) when the list cannot be read.
QCoro::Task<bool> prepare() { co_return co_await loadServices(); }

// The entire text must be a number that fits 64 bits: "12a", an empty text and
// "99999999999999999999" all give nullopt. A negative number parses, and is then looked up like
// any other id.
std::optional<qint64> parseId(const QString& text) {
  bool ok = false;
  const qint64 id = text.toLongLong(&ok);
  return ok ? std::optional(id) : std::nullopt;
}

// Walks the list from the front and returns the first match; nullptr means no config has the id,
// so callers must test before they dereference.
LS::Record find(qint64 id) {
  for (const LS::Record& r : LS::I().items())
    if (jsonInt(*r, "id") == id) return r;
  return nullptr;
}

// For text that is no number at all, which is a usage error; a proper number without a config is
// reported by recordFor instead.
int badId(const Command& cmd, const QString& arg) {
  return usageError(cmd, QStringLiteral("\"%1\" is not a config id (see \"kestro-cli configs\")").arg(arg));
}

// The record with the id, or nullptr after saying there is none.
LS::Record recordFor(const Command& cmd, qint64 id) {
  LS::Record r = find(id);
  if (!r) err(QStringLiteral("kestro-cli %1: no local config has the id %2 (see \"kestro-cli configs\")").arg(cmd.name).arg(id));
  return r;
}

// Collects all of standard input in memory. Failures are thrown as ImportError, so importCmd
// reports them like those of the importer itself.
QByteArray readStdin() {
  QFile in;
  if (!in.open(stdin, QIODevice::ReadOnly)) throw ImportError(QStringLiteral("standard input cannot be read"));
  QByteArray data;
  for (;;) {
    const QByteArray piece = in.read(64 * 1024);
    if (piece.isEmpty()) break;
    data += piece;
    // Checked after each piece, so at most 64 KiB beyond the limit is ever held. The shift turns
    // bytes into MiB for the message: 8388608 >> 20 is 8.
    if (data.size() > LS::kMaxItemBytes) throw ImportError(t().importTooLarge(QString::number(LS::kMaxItemBytes >> 20)));
  }
  return data;
}

QCoro::Task<int> importCmd(const QStringList& args) {
  const Command& cmd = command(QStringLiteral("import"));
  if (args.size() != 1) co_return usageError(cmd, QStringLiteral("give one link, text, URL, file or \"-\" (quote text with spaces)"));
  // No message is needed here, because loading has already said why it failed.
  if (!co_await prepare()) co_return kFailed;
  const QString arg = args[0];
  LS::Record made;
  try {
    // The order decides what an argument means: "-" is always standard input, so a file of that
    // name has to be given as "./-". Next comes an existing file, and whatever is left, a mistyped
    // path included, is handed on as text.
    if (arg == QLatin1String("-")) {
      const QByteArray data = readStdin();
      // A ZIP archive is read as a file would be; anything else as pasted text.
      if (data.size() >= 4 && data.startsWith("PK"))
        co_await LS::I().importBytes(QStringLiteral("stdin"), data);
      else
        co_await LS::I().importText(QString::fromUtf8(data));
    } else if (QFileInfo(arg).isFile()) {
      co_await LS::I().importFile(arg);
    } else {
      co_await LS::I().importText(arg);
    }
    // Counts on a successful import leaving its config at the end of the list. It stays inside the
    // try block so that a failed import, which throws, never reaches it.
    made = LS::I().items().back();
  } catch (const ImportError& e) {
    // An ImportError brings a message ready for the user; other exceptions get the general text
    // with their reason in brackets.
    err(e.message());
    co_return kFailed;
  } catch (...) {
    err(t().importFailed() + QStringLiteral(" (") + errorText(std::current_exception()) + QLatin1Char(')'));
    co_return kFailed;
  }
  // As the app does: the new config is the one to connect with.
  const qint64 id = jsonInt(*made, "id");
  // Passing the id is what makes the new config the selected one; rename, remove and refresh make
  // the same call without an id.
  co_await Services::I().localChanged(id);
  out(t().importedSelected(jsonText(*made, "name")));
  out(QStringLiteral("id %1 · %2 · %3 servers").arg(id).arg(jsonText(*made, "kind")).arg(made->at("servers").size()));
  // Links the core cannot run were left out: say how many, and why each.
  if (const QStringList& skipped = LS::I().skipped(); !skipped.isEmpty()) {
    out(LS::I().skippedNote());
    for (const QString& why : skipped) out(QStringLiteral("  ") + why);
  }
  co_return kOk;
}

QCoro::Task<int> configsCmd(const QStringList& args) {
  const Command& cmd = command(QStringLiteral("configs"));
  const bool json = args == QStringList{QStringLiteral("--json")};
  if (!args.isEmpty() && !json) co_return usageError(cmd, QStringLiteral("the only option is --json"));
  if (!co_await prepare()) co_return kFailed;
  // May be empty when nothing is selected; then no row is marked in either form of output.
  const std::optional<qint64> selected = Services::I().selected();
  if (json) {
    Json list = Json::array();
    for (const LS::Record& r : LS::I().items()) {
      Json row = Json::object();
      row["id"] = (*r)["id"];
      row["name"] = (*r)["name"];
      row["kind"] = (*r)["kind"];
      // Gives the number of servers, not the servers themselves, and 0 when the record has no such
      // array.
      row["servers"] = r->contains("servers") && (*r)["servers"].is_array() ? (*r)["servers"].size() : 0;
      // A config without a subscription gets null here and in sub_at, so each row has the same
      // keys.
      row["sub_url"] = r->contains("sub_url") ? (*r)["sub_url"] : Json(nullptr);
      row["sub_at"] = r->contains("sub_at") ? (*r)["sub_at"] : Json(nullptr);
      row["selected"] = selected && *selected == jsonInt(*r, "id");
      list.push_back(std::move(row));
    }
    out(toJsonText(list, 2));
    co_return kOk;
  }
  // Comes after the JSON branch on purpose: with --json an empty list prints as an empty array,
  // and only the text form shows this hint.
  if (LS::I().items().empty()) {
    out(QStringLiteral("no local configs; add one with \"kestro-cli import\""));
    co_return kOk;
  }
  for (const LS::Record& r : LS::I().items()) {
    const qint64 id = jsonInt(*r, "id");
    // Each arg call fills the lowest marker left, so the name goes in last and the URL is appended
    // afterwards: a "%1" inside either is printed as it is. The server count is padded to three
    // places, so 7 and 12 line up.
    QString line = QStringLiteral("%1 %2  %3  %4 servers  %5")
                       .arg(selected && *selected == id ? QLatin1Char('*') : QLatin1Char(' '))
                       .arg(id)
                       .arg(jsonText(*r, "kind").leftJustified(9))
                       .arg(r->contains("servers") ? int((*r)["servers"].size()) : 0, 3)
                       .arg(jsonText(*r, "name"));
    if (r->contains("sub_url")) line += QStringLiteral("  <%1>").arg(jsonText(*r, "sub_url"));
    out(line);
  }
  co_return kOk;
}

QCoro::Task<int> selectCmd(const QStringList& args) {
  const Command& cmd = command(QStringLiteral("select"));
  if (args.size() != 1) co_return usageError(cmd, QStringLiteral("give one config id"));
  const std::optional<qint64> id = parseId(args[0]);
  if (!id) co_return badId(cmd, args[0]);
  if (!co_await prepare()) co_return kFailed;
  const LS::Record r = recordFor(cmd, *id);
  if (!r) co_return kFailed;
  // Only an id found in the stored list gets this far, so a number that belongs to no config
  // cannot become the selection.
  co_await Services::I().choose(jsonInt(*r, "id"));
  out(QStringLiteral("selected %1 (%2)").arg(jsonText(*r, "name")).arg(jsonInt(*r, "id")));
  co_return kOk;
}

QCoro::Task<int> renameCmd(const QStringList& args) {
  const Command& cmd = command(QStringLiteral("rename"));
  if (args.size() != 2) co_return usageError(cmd, QStringLiteral("give a config id and a name"));
  // A name made of blanks alone counts as empty, and is turned down before the list is loaded.
  if (args[1].trimmed().isEmpty()) co_return usageError(cmd, QStringLiteral("the name is empty"));
  const std::optional<qint64> id = parseId(args[0]);
  if (!id) co_return badId(cmd, args[0]);
  if (!co_await prepare()) co_return kFailed;
  const LS::Record r = recordFor(cmd, *id);
  if (!r) co_return kFailed;
  co_await LS::I().rename(jsonInt(*r, "id"), args[1]);
  // Told after the list has changed; the other way round, Services would be working from the old
  // list.
  co_await Services::I().localChanged();
  // The name is read back from the record after the rename, not taken from the argument.
  out(QStringLiteral("renamed %1 to %2").arg(jsonInt(*r, "id")).arg(jsonText(*r, "name")));
  co_return kOk;
}

QCoro::Task<int> removeCmd(const QStringList& args) {
  const Command& cmd = command(QStringLiteral("remove"));
  if (args.size() != 1) co_return usageError(cmd, QStringLiteral("give one config id"));
  const std::optional<qint64> id = parseId(args[0]);
  if (!id) co_return badId(cmd, args[0]);
  if (!co_await prepare()) co_return kFailed;
  const LS::Record r = recordFor(cmd, *id);
  if (!r) co_return kFailed;
  co_await LS::I().remove(*id);
  co_await Services::I().localChanged();
  out(QStringLiteral("removed %1 (%2)").arg(jsonText(*r, "name")).arg(*id));
  co_return kOk;
}

QCoro::Task<int> refreshCmd(const QStringList& args) {
  const Command& cmd = command(QStringLiteral("refresh"));
  if (!args.isEmpty()) co_return usageError(cmd, QStringLiteral("takes no arguments"));
  if (!co_await prepare()) co_return kFailed;
  const int n = co_await LS::I().refreshSubs();
  // With nothing updated the list is as it was, so Services is not told. That still counts as
  // success: the command prints 0 and returns kOk.
  if (n > 0) co_await Services::I().localChanged();
  out(QStringLiteral("%1 subscription(s) updated").arg(n));
  co_return kOk;
}

}  // namespace

// The flag before each function is changesState: when true, dispatch takes the write lock before
// the command runs. Only configs has it false, so it can list while another process holds the
// lock.
std::vector<Command> localCommands() {
  return {
      {QStringLiteral("import"), QStringLiteral("LINK|TEXT|URL|FILE|-"),
       QStringLiteral("add a config (share links, subscription URL, WireGuard .conf, .txt/.json/.zip file or stdin) and select it"), true,
       importCmd},
      {QStringLiteral("configs"), QStringLiteral("[--json]"), QStringLiteral("list the local configs (* marks the selected one)"), false,
       configsCmd},
      {QStringLiteral("select"), QStringLiteral("ID"), QStringLiteral("choose the config to connect with"), true, selectCmd},
      {QStringLiteral("rename"), QStringLiteral("ID NAME"), QStringLiteral("give a config a name of your own"), true, renameCmd},
      {QStringLiteral("remove"), QStringLiteral("ID"), QStringLiteral("delete a local config"), true, removeCmd},
      {QStringLiteral("refresh"), QString(), QStringLiteral("fetch the subscriptions that are due again"), true, refreshCmd},
  };
}

}  // namespace kestro::cli

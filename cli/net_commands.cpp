/*
 * Implements the `net` command and its subcommands hosts, get and resolve, each a coroutine whose
 * result is the exit code. Control enters at net(), which strips the subcommand's name and awaits
 * the matching handler with the remaining arguments. The handlers query the shared Net, Dns and
 * SystemResolver objects, then print either plain lines or one JSON object. For get, the record of
 * attempts comes from the process log: it notes the log's length before the request and collects
 * the matching entries afterwards.
 */
#include "net_commands.h"

#include <QElapsedTimer>

#include "dns.h"
#include "kit/async.h"
#include "kit/clock.h"
#include "kit/errors.h"
#include "kit/json.h"
#include "kit/log.h"
#include "kit/settings.h"
#include "net.h"
#include "net_hosts.h"

namespace kestro::cli {

namespace {

Json texts(const QStringList& list) {
  Json out = Json::array();
  for (const QString& s : list) out.push_back(toStd(s));
  return out;
}

QStringList addressTexts(const QList<QHostAddress>& list) {
  QStringList out;
  for (const QHostAddress& a : list) out << a.toString();
  return out;
}

QString orNone(const QStringList& list) { return list.isEmpty() ? QStringLiteral("(none)") : list.join(QStringLiteral(", ")); }

// "3 h 12 min" and the like.
QString age(qint64 ms) {
  // Integer division rounds down: 11,520,000 ms is 192 min and gives "3 h 12 min", while 59,999 ms
  // is 0 min and falls through to "59 s".
  const qint64 min = ms / 60'000;
  if (min < 1) return QStringLiteral("%1 s").arg(ms / 1000);
  if (min < 60) return QStringLiteral("%1 min").arg(min);
  return QStringLiteral("%1 h %2 min").arg(min / 60).arg(min % 60);
}

// The log entries this process wrote since `from` entries, without their time stamps.
QStringList entriesSince(qsizetype from, const QStringList& prefixes) {
  QStringList out;
  const QStringList& all = logLines();
  // The clamp covers a list shorter than `from`: the loop then runs zero times and the result is
  // empty.
  for (qsizetype i = std::min(from, all.size()); i < all.size(); ++i) {
    // Drops everything up to the first space, so the prefixes are compared with the start of the
    // message itself.
    const QString text = all[i].section(QLatin1Char(' '), 1);
    for (const QString& p : prefixes)
      if (text.startsWith(p)) {
        out << text;
        // An entry that fits several prefixes is still listed once.
        break;
      }
  }
  return out;
}

QCoro::Task<int> hosts(const Command& cmd, const QStringList& args) {
  // Equality with a one-element list means that a repeated --json is refused as well.
  const bool json = args == QStringList{QStringLiteral("--json")};
  if (!args.isEmpty() && !json) co_return usageError(cmd, QStringLiteral("net hosts takes only --json"));
  Net& net = Net::I();
  net.load();
  const qint64 at = net.mirrorsAtMs();
  const qint64 now = Clock::I().nowMs();
  const std::optional<QString> remembered = net.remembered();
  if (json) {
    Json j = Json::object();
    j["hosts"] = texts(net.hosts());
    j["primary"] = toStd(net.primary());
    j["remembered"] = remembered ? Json(toStd(*remembered)) : Json(nullptr);
    j["mirrors"] = texts(net.signedDomains());
    // A fetch time of 0 means there was none: null here, "never" in the plain output. Otherwise
    // whole seconds, so 90,500 ms gives 90.
    j["mirrors_age_s"] = at > 0 ? Json((now - at) / 1000) : Json(nullptr);
    // With no remembered host the main one counts as due without asking _mainDue().
    j["main_due"] = !remembered || net._mainDue();
    out(toJsonText(j, 2));
    co_return kOk;
  }
  out(QStringLiteral("candidates, in order:"));
  const QStringList list = net.hosts();
  for (qsizetype i = 0; i < list.size(); ++i) out(QStringLiteral("  %1. %2").arg(i + 1).arg(list[i]));
  out(QStringLiteral("primary     %1").arg(net.primary()));
  out(QStringLiteral("remembered  %1").arg(remembered ? *remembered : QStringLiteral("(none)")));
  out(QStringLiteral("mirrors     %1").arg(orNone(net.signedDomains())));
  out(QStringLiteral("fetched     %1").arg(at > 0 ? age(now - at) + QStringLiteral(" ago") : QStringLiteral("never")));
  out(QStringLiteral("main due    %1").arg(!remembered || net._mainDue() ? QStringLiteral("yes") : QStringLiteral("no")));
  co_return kOk;
}

// Takes its own copy of the arguments because removeAll edits it; --json may therefore stand
// before or after the path.
QCoro::Task<int> get(const Command& cmd, QStringList args) {
  const bool json = args.removeAll(QStringLiteral("--json")) > 0;
  if (args.size() != 1 || !args[0].startsWith(QLatin1Char('/')))
    co_return usageError(cmd, QStringLiteral("net get needs one path starting with /"));
  // A host that answers is remembered and stored.
  if (!lockFor(QStringLiteral("net get"))) co_return kBusy;
  Net& net = Net::I();
  net.load();
  const QString host = net.remembered().value_or(settings::mainDomain());
  const QUrl url(Net::origin(host) + args[0]);
  // Must be read before the request starts, or its first entries would be missing from the
  // attempts.
  const qsizetype mark = logLines().size();
  QElapsedTimer timer;
  timer.start();
  auto client = std::make_shared<NetClient>();
  std::optional<HttpReply> reply;
  // Exactly one of `reply` and `failure` is set after the try block. Keeping the exception lets
  // the attempts and the elapsed time be printed for a failed request too.
  std::exception_ptr failure;
  try {
    reply = co_await client->get(url, {}, 16 * 1024 * 1024);
  } catch (...) {
    failure = std::current_exception();
  }
  // Read before close(), so that closing the client doesn't count towards the request's time.
  const qint64 ms = timer.elapsed();
  client->close(true);
  const QStringList attempts = entriesSince(mark, {QStringLiteral("net "), QStringLiteral("dns ")});
  if (json) {
    Json j = Json::object();
    j["url"] = toStd(url.toString());
    j["log"] = texts(attempts);
    j["ms"] = ms;
    if (reply) {
      j["status"] = reply->status;
      j["host"] = toStd(reply->url.host());
      j["bytes"] = reply->body.size();
    } else {
      j["error"] = toStd(errorText(failure));
    }
    out(toJsonText(j, 2));
  } else {
    for (const QString& line : attempts) out(line);
    if (reply)
      out(QStringLiteral("answer %1 from %2 in %3 ms, %4 bytes").arg(reply->status).arg(reply->url.host()).arg(ms).arg(reply->body.size()));
  }
  // Only a request without a reply fails the command: an answer with status 404 still ends in kOk.
  // With --json the error text appears both in the object and on this line.
  if (!reply) {
    err(QStringLiteral("kestro-cli net get: ") + errorText(failure));
    co_return kFailed;
  }
  co_return kOk;
}

QCoro::Task<int> resolve(const Command& cmd, QStringList args) {
  const bool json = args.removeAll(QStringLiteral("--json")) > 0;
  if (args.size() != 1) co_return usageError(cmd, QStringLiteral("net resolve needs one name"));
  const QString name = args[0];
  QList<QHostAddress> system;
  QString systemError;
  // A failed or timed-out system lookup becomes text to print, so the remaining steps still run
  // and can be compared with it.
  try {
    system = co_await withTimeout(SystemResolver::I().lookup(name), Dns::kSystemTimeoutMs, QStringLiteral("system lookup"));
  } catch (...) {
    systemError = errorText(std::current_exception());
  }
  const QList<QHostAddress> fixed = Dns::fixedAddresses(name);
  const QList<QHostAddress> doh = co_await Dns::I().doh(name);
  // This list alone decides the exit code: the command succeeds with a failed system lookup as
  // long as resolve() returns an address.
  const QList<QHostAddress> used = co_await Dns::I().resolve(name);
  if (json) {
    Json sys = Json::array();
    // Bogus addresses stay in the list with a flag, so the output shows what the system really
    // answered.
    for (const QHostAddress& a : system) sys.push_back(Json{{"address", toStd(a.toString())}, {"bogus", Dns::bogus(a)}});
    Json j = Json::object();
    j["name"] = toStd(name);
    j["system"] = sys;
    if (!systemError.isEmpty()) j["system_error"] = toStd(systemError);
    j["fixed"] = texts(addressTexts(fixed));
    j["doh"] = texts(addressTexts(doh));
    j["used"] = texts(addressTexts(used));
    out(toJsonText(j, 2));
    co_return used.isEmpty() ? kFailed : kOk;
  }
  QStringList sys;
  for (const QHostAddress& a : system) sys << a.toString() + (Dns::bogus(a) ? QStringLiteral(" (bogus, dropped)") : QString());
  out(QStringLiteral("system  %1").arg(systemError.isEmpty() ? orNone(sys) : systemError));
  out(QStringLiteral("fixed   %1").arg(orNone(addressTexts(fixed))));
  out(QStringLiteral("doh     %1").arg(orNone(addressTexts(doh))));
  out(QStringLiteral("used    %1").arg(orNone(addressTexts(used))));
  co_return used.isEmpty() ? kFailed : kOk;
}

QCoro::Task<int> net(const QStringList& args) {
  const Command& cmd = command(QStringLiteral("net"));
  if (args.isEmpty()) co_return usageError(cmd, QStringLiteral("needs hosts, get or resolve"));
  const QString sub = args[0];
  const QStringList rest = args.mid(1);
  // hosts() takes its arguments by reference; `rest` lives in this coroutine's frame, which stays
  // alive until the awaited handler ends.
  if (sub == QLatin1String("hosts")) co_return co_await hosts(cmd, rest);
  if (sub == QLatin1String("get")) co_return co_await get(cmd, rest);
  if (sub == QLatin1String("resolve")) co_return co_await resolve(cmd, rest);
  co_return usageError(cmd, QStringLiteral("unknown net command \"%1\"").arg(sub));
}

}  // namespace

std::vector<Command> netCommands() {
  return {
      {QStringLiteral("net"), QStringLiteral("hosts | get PATH | resolve NAME [--json]"),
       QStringLiteral("the backend's hosts, one request through the transport, or a name's resolution"), false, net},
  };
}

}  // namespace kestro::cli

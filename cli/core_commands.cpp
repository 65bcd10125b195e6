/*
 * Works the core runner and the latency tester directly with links from the command line.
 * serverOf() first turns a link into a server, and a link that fails there ends the command with
 * kUsage before any core is started. "up" and "down" each make their own ProcessRunner, attach
 * callbacks, initialize it and only then start or stop; "measure" uses the shared CorePinger.
 */
#include "core_commands.h"

#include "kit/errors.h"
#include "servers.h"
#include "engine/process_runner.h"
#include "engine/pinger.h"

namespace kestro::cli {

namespace {

// The server of a link as the controller would build it; nullptr after printing the problem.
ServerPtr serverOf(const Command& cmd, const QString& link) {
  try {
    return Server::fromLink(-1, QString(), link.trimmed());
  } catch (...) {
    // Whatever was thrown becomes one message with at most the first 40 characters of the link,
    // and the null result tells the caller to stop.
    err(QStringLiteral("kestro-cli %1: %2: %3").arg(cmd.name, link.left(40), errorText(std::current_exception())));
    return nullptr;
  }
}

QCoro::Task<int> up(const QStringList& args) {
  const Command& cmd = command(QStringLiteral("up"));
  QString link;
  bool tun = false, keep = false;
  // Options and the link may come in any order. The "--" test stands before the link's, so a
  // mistyped option is not taken for a link.
  for (const QString& a : args) {
    if (a == QLatin1String("--tun")) tun = true;
    else if (a == QLatin1String("--keep")) keep = true;
    else if (a.startsWith(QLatin1String("--"))) co_return usageError(cmd, QStringLiteral("unknown option ") + a);
    else if (!link.isEmpty()) co_return usageError(cmd, QStringLiteral("takes one link"));
    else link = a;
  }
  if (link.isEmpty()) co_return usageError(cmd, QStringLiteral("needs a link"));
  const ServerPtr server = serverOf(cmd, link);
  if (!server) co_return kUsage;
  // The cores outlive this process; "down" (or the app) adopts and ends them.
  ProcessRunner core;
  // The callback overwrites this with each status, so after start() it holds the latest one for
  // the closing line.
  QString state;
  core.attach({[&state](StatusPtr s) { state = s->state; }, [](std::optional<QString> step) {
                 if (step) out(*step);
               },
               {}});
  co_await core.initialize();
  // The inverse of --tun, set before start() so that the start runs in the chosen mode.
  co_await core.setProxyOnly(!tun);
  try {
    co_await core.start(server, {}, keep);
  } catch (...) {
    err(QStringLiteral("kestro-cli up: ") + errorText(std::current_exception()));
    co_return kFailed;
  }
  out(QStringLiteral("%1 (%2)").arg(state, tun ? QStringLiteral("tun") : QStringLiteral("proxy only on 127.0.0.1:10870")));
  co_return kOk;
}

QCoro::Task<int> down(const QStringList& args) {
  if (!args.isEmpty()) co_return usageError(command(QStringLiteral("down")), QStringLiteral("takes no arguments"));
  ProcessRunner core;
  QString state;
  core.attach({[&state](StatusPtr s) { state = s->state; }, {}, {}});
  co_await core.initialize();
  // Read after initialize(), which takes over cores left running, and before stop() ends them; at
  // any other point the message could not tell the two cases apart.
  const bool was = core.live() != nullptr;
  co_await core.stop();
  out(was ? QStringLiteral("disconnected") : QStringLiteral("nothing was running"));
  co_return kOk;
}

QCoro::Task<int> measure(const QStringList& args) {
  const Command& cmd = command(QStringLiteral("measure"));
  if (args.isEmpty()) co_return usageError(cmd, QStringLiteral("needs at least one link"));
  // All links are parsed before the first measurement, so one bad link among several means that no
  // result is printed.
  QList<ServerPtr> servers;
  for (const QString& a : args) {
    const ServerPtr s = serverOf(cmd, a);
    if (!s) co_return kUsage;
    servers.append(s);
  }
  CorePinger& pinger = CorePinger::I();
  for (const ServerPtr& s : servers) {
    // Each measurement is awaited before the next begins, so the lines come out in the order of
    // the arguments.
    const int ms = s->isWireguard() ? co_await pinger.wireguard(*s->wg) : co_await pinger.xray(s, servers);
    // Host and port only: a link carries credentials.
    const QString where = s->isWireguard() ? QStringLiteral("%1:%2").arg(s->wg->host).arg(s->wg->port)
                                           : QStringLiteral("%1:%2").arg(s->url->address).arg(s->url->port);
    // A result of 0 or less is printed as -1 and a positive one with its unit: 42 gives "42 ms".
    out(QStringLiteral("%1\t%2").arg(ms > 0 ? QString::number(ms) + QStringLiteral(" ms") : QStringLiteral("-1"), where));
  }
  // An exception skips this line, but dispatch() stops the tester after every command it runs,
  // failed ones included.
  pinger.stop();
  co_return kOk;
}

}  // namespace

std::vector<Command> coreCommands() {
  return {
      {QStringLiteral("up"), QStringLiteral("LINK [--tun] [--keep]"),
       QStringLiteral("bring one server up (proxy only unless --tun) and leave it running"), true, up},
      {QStringLiteral("down"), QString(), QStringLiteral("bring down what \"up\" or the app left running"), true, down},
      {QStringLiteral("measure"), QStringLiteral("LINK..."), QStringLiteral("measure the latency of servers without connecting"),
       true, measure},
  };
}

}  // namespace kestro::cli

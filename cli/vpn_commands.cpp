#include "vpn_commands.h"

#include <QCryptographicHash>
#include <algorithm>
#include <QFile>
#include <QObject>

#include "countries.h"
#include "doctor.h"
#include "exit_info.h"
#include "kit/async.h"
#include "kit/files.h"
#include "kit/prefs.h"
#include "kit/secure_store.h"
#include "kit/write_lock.h"
#include "l10n/lang.h"
#include "account_commands.h"
#include "services.h"
#include "stop_signal.h"
#include "vpn.h"
#include "engine/process_runner.h"
#include "local_services.h"
#include "kit/log.h"
#include "engine/pinger.h"

namespace kestro::cli {

namespace {

// The app keeps the last pings in memory for its whole run; the commands of the command line
// are separate runs, so they keep them here between runs. Links carry credentials: the file
// names each server by a hash of its link only.
const QString kPingsFile = QStringLiteral("cli_pings.json");
constexpr qint64 kPingsKeepMs = 7LL * 24 * 3600 * 1000;

QString linkKey(const QString& link) {
  return QString::fromLatin1(QCryptographicHash::hash(link.toUtf8(), QCryptographicHash::Sha256).toHex());
}

Json storedPings() {
  const QString path = dataDirPath() + QLatin1Char('/') + kPingsFile;
  if (!QFile::exists(path)) return Json::object();
  try {
    const std::optional<Json> j = tryParseJson(readFileLimited(path, 4 << 20));
    if (j && j->is_object()) return *j;
  } catch (...) {
  }
  return Json::object();
}

// Gives the servers their pings of earlier runs (the controller reuses fresh ones).
void restorePings(Vpn& vpn) {
  const Json stored = storedPings();
  for (const ServerPtr& s : *vpn.servers()) {
    if (s->ping) continue;
    const auto it = stored.find(toStd(linkKey(s->link)));
    if (it == stored.end() || !it->is_object()) continue;
    s->ping = int(jsonInt(*it, "ms"));
    s->pingAt = jsonInt(*it, "at");
  }
}

void savePings(const Vpn& vpn) {
  Json stored = storedPings();
  for (auto it = vpn.pings().constBegin(); it != vpn.pings().constEnd(); ++it)
    stored[toStd(linkKey(it.key()))] = Json{{"ms", it->ms}, {"at", it->at}};
  const qint64 now = Clock::I().nowMs();
  for (auto it = stored.begin(); it != stored.end();) {
    if (!it->is_object() || now - jsonInt(*it, "at") > kPingsKeepMs)
      it = stored.erase(it);
    else
      ++it;
  }
  try {
    writeFileAtomic(dataDir() + QLatin1Char('/') + kPingsFile, toJsonBytes(stored));
  } catch (...) {
    wlog(QStringLiteral("cli: pings not kept: ") + errorText(std::current_exception()));
  }
}

// Texts, the local configs and the chosen config's servers, as the app has them after its
// start; without `adopt` the controller's init (which adopts a running tunnel and may clean
// up after a dead one) is left out, for commands that run beside another writer.
QCoro::Task<Vpn*> controller(bool adopt = true) {
  const bool loaded = co_await loadServices();  // says why when the list cannot be read
  // The controller's init reads the secure store: without a Secret Service nothing more can
  // work, and what loadServices said is the whole story.
  if (adopt && !loaded && LocalServices::I().storeMissing()) throw Said{};
  feed(Vpn::I());
  Vpn& vpn = Vpn::I();
  restorePings(vpn);
  if (adopt) co_await vpn.init();
  co_return &vpn;
}

QString shown(const Server& s) { return servers::serverFlag(s) + QLatin1Char(' ') + serverName(servers::withoutFlag(s.name)); }

QString pingText(const Server& s) {
  if (!s.ping) return QStringLiteral("-");
  if (*s.ping >= 1) return QStringLiteral("%1 ms").arg(*s.ping);
  return *s.ping == -1 ? QStringLiteral("no answer") : QStringLiteral("failed");
}

QString bytes(qint64 n) {
  if (n < 1024) return QStringLiteral("%1 B").arg(n);
  if (n < 1024 * 1024) return QStringLiteral("%1 KB").arg(double(n) / 1024, 0, 'f', 1);
  if (n < 1024LL * 1024 * 1024) return QStringLiteral("%1 MB").arg(double(n) / (1024 * 1024), 0, 'f', 1);
  return QStringLiteral("%1 GB").arg(double(n) / (1024.0 * 1024 * 1024), 0, 'f', 2);
}

QString modeText(bool proxyOnly) {
  return proxyOnly ? QStringLiteral("proxy only (127.0.0.1:10870)") : QStringLiteral("full VPN (TUN)");
}

QString speedLine(const Vpn& vpn) {
  return QStringLiteral("%1  %2  down %3/s  up %4/s  (%5 down, %6 up)")
      .arg(vpn.state(), vpn.duration(), bytes(vpn.downSpeed()), bytes(vpn.upSpeed()), bytes(vpn.download()), bytes(vpn.upload()));
}

// "exit DE 203.0.113.7 (Germany, Frankfurt)": where the traffic leaves the tunnel.
QString exitLine(const ExitPlace& e) {
  QStringList where;
  for (const QString& part : {e.country, e.city})
    if (!part.isEmpty()) where << part;
  QString line = QStringLiteral("exit ") + e.cc;
  if (!e.ip.isEmpty()) line += QLatin1Char(' ') + e.ip;
  if (!where.isEmpty()) line += QStringLiteral(" (") + where.join(QStringLiteral(", ")) + QLatin1Char(')');
  return line;
}

Json exitJson(const std::optional<ExitPlace>& e) {
  if (!e) return nullptr;
  return Json{{"cc", toStd(e->cc)}, {"ip", toStd(e->ip)}, {"country", toStd(e->country)}, {"city", toStd(e->city)}};
}

// The exit of the running connection, asked through the tunnel; none when no answer came in time.
QCoro::Task<std::optional<ExitPlace>> learnExit(qint64 withinMs) {
  ExitInfo& info = ExitInfo::I();
  info.start();
  if (!info.now()) {
    Deferred<> answered;
    QObject scope;
    QObject::connect(&info, &ExitInfo::asked, &scope, [answered]() mutable { answered.resolve(); });
    try {
      co_await withTimeout([](Deferred<> d) -> QCoro::Task<> { co_await d; }(answered), withinMs, QStringLiteral("exit"));
    } catch (const TimeoutError&) {
    }
  }
  co_return info.now();
}

// A server of the list by its number in "kestro-cli servers" (from 1) or its link.
std::optional<QString> targetLink(const Vpn& vpn, const QString& arg) {
  bool number = false;
  const int n = arg.toInt(&number);
  if (number) {
    if (n < 1 || n > vpn.servers()->size()) return std::nullopt;
    return vpn.servers()->at(n - 1)->link;
  }
  return arg.trimmed();
}

// The policies, as the command names them, and the preferences they are kept under.
struct Policy {
  QString name;
  const PrefKey<bool>& key;
};
const Policy kPolicies[] = {
    {QStringLiteral("kill-switch"), keys::killSwitch},
    {QStringLiteral("smart"), keys::smart},
    {QStringLiteral("auto-connect"), keys::autoConnect},
};

Json serverJson(const Server& s, int index, const Vpn& vpn) {
  Json j = Json::object();
  j["index"] = index;
  j["name"] = toStd(serverName(servers::withoutFlag(s.name)));
  j["flag"] = toStd(servers::serverFlag(s));
  j["protocol"] = s.isWireguard() ? std::string("wireguard") : toStd(s.url->protocol);
  j["host"] = toStd(s.host());
  j["ping"] = s.ping ? Json(*s.ping) : Json(nullptr);
  j["ping_at"] = s.pingAt ? Json(*s.pingAt) : Json(nullptr);
  j["chosen"] = vpn.serverLink() && *vpn.serverLink() == s.link;
  return j;
}

void printServers(const Vpn& vpn, bool json) {
  const QList<ServerPtr>& list = *vpn.servers();
  if (json) {
    Json rows = Json::array();
    for (int i = 0; i < list.size(); ++i) rows.push_back(serverJson(*list[i], i + 1, vpn));
    out(toJsonText(rows, 2));
    return;
  }
  for (int i = 0; i < list.size(); ++i) {
    const Server& s = *list[i];
    const bool chosen = vpn.serverLink() && *vpn.serverLink() == s.link;
    out(QStringLiteral("%1%2  %3  %4").arg(chosen ? QLatin1Char('*') : QLatin1Char(' ')).arg(i + 1, 3).arg(pingText(s).rightJustified(9), shown(s)));
  }
}

// ---------------------------------------------------------------- servers, ping

QCoro::Task<int> serversCmd(const QStringList& args) {
  const Command& cmd = command(QStringLiteral("servers"));
  const bool json = args == QStringList{QStringLiteral("--json")};
  if (!args.isEmpty() && !json) co_return usageError(cmd, QStringLiteral("the only option is --json"));
  // With the data to itself it reads the remembered choice too (init); beside another writer
  // it only lists.
  Vpn* vpn = co_await controller(WriteLock::acquire());
  if (vpn->servers()->isEmpty() && !json) {
    err(t().noServers());
    co_return kFailed;
  }
  printServers(*vpn, json);
  co_return kOk;
}

QCoro::Task<int> pingCmd(const QStringList& args) {
  const Command& cmd = command(QStringLiteral("ping"));
  const bool json = args == QStringList{QStringLiteral("--json")};
  if (!args.isEmpty() && !json) co_return usageError(cmd, QStringLiteral("the only option is --json"));
  Vpn* vpn = co_await controller();
  if (vpn->servers()->isEmpty()) {
    err(t().noServers());
    co_return kFailed;
  }
  co_await vpn->testAll();
  CorePinger::I().stop();
  savePings(*vpn);
  printServers(*vpn, json);
  const bool answered = std::any_of(vpn->servers()->begin(), vpn->servers()->end(),
                                    [](const ServerPtr& s) { return s->ping && *s->ping >= 1; });
  const bool measurable = std::any_of(vpn->servers()->begin(), vpn->servers()->end(),
                                      [](const ServerPtr& s) { return !s->isWireguard(); });
  if (!measurable) {
    if (!json) out(QStringLiteral("WireGuard servers are measured once connected"));
    co_return kOk;
  }
  co_return answered ? kOk : kFailed;
}

// ---------------------------------------------------------------- connect

// Stays in the foreground: the controller's watch and policies run, the status is printed
// every second. `done` completes with the exit code (the stop signals resolve it).
QCoro::Task<int> stay(Vpn& vpn, Deferred<int> done) {
  QObject scope;  // ends the connections below with this function
  QString lastState = vpn.state();
  QObject::connect(&vpn, &Vpn::noticeChanged, &scope, [&vpn] {
    if (vpn.notice()) out(*vpn.notice());
  });
  ExitInfo& exit = ExitInfo::I();
  QObject::connect(&exit, &ExitInfo::nowChanged, &scope, [&exit] {
    if (exit.now()) out(exitLine(*exit.now()));
  });
  exit.start();
  QObject::connect(&vpn, &Vpn::statusChanged, &scope, [&vpn, &lastState] {
    if (vpn.state() == lastState) return;
    lastState = vpn.state();
    out(vpn.current() && vpn.connected() ? vpn.state() + QStringLiteral(" · ") + shown(*vpn.current()) : vpn.state());
  });
  // A tunnel that passes nothing may mean renewed links: the services are fetched again, the
  // local configs' subscriptions and, when signed in, the account's.
  vpn.onStalled = [] {
    spawn([]() -> QCoro::Task<> {
      const int subs = co_await withTimeout(LocalServices::I().refreshSubs(), 20'000, QStringLiteral("services refresh"));
      if (subs > 0) co_await Services::I().localChanged();
      co_await refreshServices(20'000);
      feed(Vpn::I());
    }());
  };
  // Down with nobody bringing it back (no kill switch, or a reconnect that failed): over.
  int downTicks = 0;
  Timer tick;
  tick.start(1000, [&] {
    out(speedLine(vpn));
    downTicks = vpn.state() == ConnectionStatus::kDisconnected && !vpn.notice() ? downTicks + 1 : 0;
    if (downTicks >= 2) {
      err(QStringLiteral("kestro-cli connect: the connection ended"));
      done.resolve(kFailed);
    }
  }, true);
  const int code = co_await done;
  tick.stop();
  vpn.onStalled = nullptr;
  // The smart switch may have measured meanwhile: its tester must not outlive the command.
  CorePinger::I().stop();
  co_return code;
}

QCoro::Task<int> connectCmd(const QStringList& args) {
  const Command& cmd = command(QStringLiteral("connect"));
  bool keepOn = false;
  QString target;
  for (const QString& a : args) {
    if (a == QLatin1String("--stay")) keepOn = true;
    else if (a.startsWith(QLatin1String("--"))) co_return usageError(cmd, QStringLiteral("unknown option ") + a);
    else if (!target.isEmpty()) co_return usageError(cmd, QStringLiteral("takes one server"));
    else target = a;
  }
  if (!lockFor(cmd.name)) co_return kBusy;
  Vpn& vpn = *co_await controller();
  // As the connect button does: the account's services fetched first (their links may have
  // changed); the cached ones serve when the backend does not answer.
  if (co_await refreshServices(15'000)) feed(vpn);

  std::optional<QString> link;  // none: the automatic choice
  if (!target.isEmpty()) {
    link = targetLink(vpn, target);
    if (!link) co_return usageError(cmd, QStringLiteral("no server has the number %1 (see \"kestro-cli servers\")").arg(target));
    const bool listed = std::any_of(vpn.servers()->begin(), vpn.servers()->end(), [&link](const ServerPtr& s) { return s->link == *link; });
    if (!listed) {
      // A link of no local config: connected as a one-server service of its own, not stored.
      try {
        Server::fromLink(0, t().server(), *link);
      } catch (...) {
        co_return usageError(cmd, QStringLiteral("not a server link or number: ") + errorText(std::current_exception()));
      }
      Json service = Json{{"id", 0}, {"name", toStd(t().server())}, {"servers", Json::array({Json{{"name", toStd(t().server())}, {"link", toStd(*link)}}})}};
      vpn.setService(service);
    }
  }

  // With --stay, Ctrl-C and SIGTERM disconnect from the start on (a pending connect is cancelled).
  Deferred<int> done;
  if (keepOn) {
    catchStopSignals();
    spawn([](Vpn* v, Deferred<int> d) -> QCoro::Task<> {
      co_await stopRequested();
      out(QStringLiteral("disconnecting…"));
      co_await v->disconnect();
      CorePinger::I().stop();
      out(v->state());
      d.resolve(kOk);
    }(&vpn, done));
  }

  // Already up: kept unless another server was asked for.
  const bool same = vpn.connected() && (!link || (vpn.current() && vpn.current()->link == *link));
  if (!same) {
    if (vpn.connected()) co_await vpn.disconnect();
    co_await vpn.choose(link);
    if (!vpn.core().proxyOnly()) out(QStringLiteral("mode: %1 (\"kestro-cli mode proxy\" for proxy only)").arg(modeText(false)));
    QObject scope;
    QObject::connect(&vpn, &Vpn::stepChanged, &scope, [&vpn] {
      if (vpn.step()) out(*vpn.step());
    });
    const std::optional<QString> failure = co_await vpn.connect();
    savePings(vpn);
    CorePinger::I().stop();
    if (failure) {
      if (done.settled() || (failure->isEmpty() && keepOn)) co_return co_await done;  // stopped by the user
      err(failure->isEmpty() ? QStringLiteral("kestro-cli connect: cancelled") : *failure);
      // The app offers to install the service in a dialog; here the command does it.
      if (*failure == t().helperTitle() || *failure == t().helperStuckTitle()) err(t().serviceInstallFix(Doctor::serviceInstallCommand()));
      co_return kFailed;
    }
  }
  out(QStringLiteral("%1 · %2 · %3")
          .arg(vpn.state(), vpn.current() ? shown(*vpn.current()) : QStringLiteral("-"), modeText(vpn.core().proxyOnly())));
  if (!keepOn) co_return kOk;
  co_return co_await stay(vpn, done);
}

// ---------------------------------------------------------------- status, disconnect

Json statusJson(const Vpn& vpn, bool proxyOnly, const std::optional<ExitPlace>& exit) {
  Json j = Json::object();
  j["state"] = toStd(vpn.state());
  j["server"] = vpn.current() ? Json(toStd(serverName(servers::withoutFlag(vpn.current()->name)))) : Json(nullptr);
  j["flag"] = vpn.current() ? Json(toStd(servers::serverFlag(*vpn.current()))) : Json(nullptr);
  j["mode"] = proxyOnly ? "proxy" : "tun";
  j["duration"] = toStd(vpn.duration());
  j["down_speed"] = vpn.downSpeed();
  j["up_speed"] = vpn.upSpeed();
  j["download"] = vpn.download();
  j["upload"] = vpn.upload();
  j["kill_switch"] = vpn.killSwitch();
  j["smart"] = vpn.smart();
  j["auto_connect"] = vpn.autoConnect();
  j["exit"] = exitJson(exit);
  return j;
}

// Another process holds the connection (connect --stay, the app): what its record says,
// touching nothing.
QCoro::Task<int> statusOfOther(bool json) {
  Vpn& vpn = *co_await controller(false);
  const QString holder = WriteLock::holder();
  std::optional<ProcessRunner::Live> live;
  try {
    if (const auto raw = co_await SecureStore::I().read(keys::liveRecord)) live = ProcessRunner::Live::fromJson(parseJson(*raw));
  } catch (...) {
  }
  ServerPtr server;
  if (live)
    for (const ServerPtr& s : *vpn.servers())
      if (s->link == live->link) server = s;
  const QString state = live ? ConnectionStatus::kConnected : ConnectionStatus::kDisconnected;
  if (json) {
    Json j = Json::object();
    j["state"] = toStd(state);
    j["server"] = server ? Json(toStd(serverName(servers::withoutFlag(server->name)))) : Json(nullptr);
    j["flag"] = server ? Json(toStd(servers::serverFlag(*server))) : Json(nullptr);
    j["mode"] = live ? Json(live->tun ? "tun" : "proxy") : Json(nullptr);
    j["managed_by"] = toStd(holder);
    out(toJsonText(j, 2));
    co_return kOk;
  }
  out(live ? QStringLiteral("%1 · %2 · %3").arg(state, server ? shown(*server) : QStringLiteral("-"), modeText(!live->tun)) : state);
  out(QStringLiteral("the connection is handled by %1").arg(holder));
  co_return kOk;
}

// How long status waits for the exit's answer (the app's own wait before asking included).
constexpr qint64 kExitWaitMs = ExitInfo::kAskDelayMs + 4'000;

QCoro::Task<int> statusCmd(const QStringList& args) {
  const Command& cmd = command(QStringLiteral("status"));
  const bool json = args == QStringList{QStringLiteral("--json")};
  if (!args.isEmpty() && !json) co_return usageError(cmd, QStringLiteral("the only option is --json"));
  // Adopting may clean up after a dead tunnel: only with the lock.
  if (!WriteLock::acquire()) co_return co_await statusOfOther(json);
  Vpn& vpn = *co_await controller();
  if (vpn.connected()) {
    // The watch's first tick brings the totals of the running tunnel.
    Deferred<> ticked;
    QObject scope;
    QObject::connect(&vpn, &Vpn::statusChanged, &scope, [ticked]() mutable { ticked.resolve(); });
    try {
      co_await withTimeout([](Deferred<> d) -> QCoro::Task<> { co_await d; }(ticked), 1500, QStringLiteral("status"));
    } catch (const TimeoutError&) {
    }
  }
  const bool proxyOnly = vpn.core().proxyOnly();
  // Where the traffic leaves: asked through the tunnel, as the app does after each connect.
  std::optional<ExitPlace> exit;
  if (vpn.connected()) exit = co_await learnExit(kExitWaitMs);
  if (json) {
    out(toJsonText(statusJson(vpn, proxyOnly, exit), 2));
    co_return kOk;
  }
  out(vpn.connected() ? QStringLiteral("%1 · %2 · %3").arg(vpn.state(), vpn.current() ? shown(*vpn.current()) : QStringLiteral("-"), modeText(proxyOnly))
                      : vpn.state());
  if (vpn.connected()) out(speedLine(vpn));
  if (exit) out(exitLine(*exit));
  co_return kOk;
}

QCoro::Task<int> disconnectCmd(const QStringList& args) {
  const Command& cmd = command(QStringLiteral("disconnect"));
  if (!args.isEmpty()) co_return usageError(cmd, QStringLiteral("takes no arguments"));
  if (!lockFor(cmd.name)) co_return kBusy;
  Vpn& vpn = *co_await controller();
  const bool was = vpn.connected();
  // Not connected: cancel still brings down whatever a broken start left.
  if (was)
    co_await vpn.disconnect();
  else
    co_await vpn.cancel();
  out(was ? QStringLiteral("disconnected") : QStringLiteral("not connected"));
  co_return kOk;
}

// ---------------------------------------------------------------- mode, policy

std::optional<bool> onOff(const QString& a) {
  if (a == QLatin1String("on")) return true;
  if (a == QLatin1String("off")) return false;
  return std::nullopt;
}

QCoro::Task<int> modeCmd(const QStringList& args) {
  const Command& cmd = command(QStringLiteral("mode"));
  if (args.size() > 1) co_return usageError(cmd, QStringLiteral("give proxy or tun, or nothing to see the mode"));
  if (args.isEmpty()) {
    co_await loadTexts();
    const bool proxyOnly = (co_await Prefs::handle())->get(keys::proxyOnly);
    out(proxyOnly ? QStringLiteral("proxy") : QStringLiteral("tun"));
    co_return kOk;
  }
  if (args[0] != QLatin1String("proxy") && args[0] != QLatin1String("tun")) co_return usageError(cmd, QStringLiteral("the modes are proxy and tun"));
  if (!lockFor(cmd.name)) co_return kBusy;
  Vpn& vpn = *co_await controller();
  const bool on = args[0] == QLatin1String("proxy");
  if (vpn.core().proxyOnly() != on) {
    co_await vpn.core().setProxyOnly(on);
    // A running tunnel comes back in the new mode.
    co_await vpn.modeChanged();
  }
  out(QStringLiteral("mode: %1").arg(modeText(on)));
  if (vpn.current() && (vpn.connected() || vpn.state() == ConnectionStatus::kConnecting)) out(vpn.state());
  co_return kOk;
}

QCoro::Task<int> policyCmd(const QStringList& args) {
  const Command& cmd = command(QStringLiteral("policy"));
  if (args.size() > 2) co_return usageError(cmd, QStringLiteral("too many arguments"));
  const Policy* policy = nullptr;
  if (!args.isEmpty()) {
    for (const Policy& p : kPolicies)
      if (p.name == args[0]) policy = &p;
    if (!policy) co_return usageError(cmd, QStringLiteral("the policies are kill-switch, smart and auto-connect"));
  }
  if (args.size() < 2) {
    Prefs* prefs = co_await Prefs::handle();
    for (const Policy& p : kPolicies)
      if (!policy || policy == &p)
        out(QStringLiteral("%1 %2").arg(p.name, prefs->get(p.key) ? QStringLiteral("on") : QStringLiteral("off")));
    co_return kOk;
  }
  const std::optional<bool> on = onOff(args[1]);
  if (!on) co_return usageError(cmd, QStringLiteral("say on or off"));
  if (!lockFor(cmd.name)) co_return kBusy;
  Vpn& vpn = *co_await controller(false);
  if (&policy->key == &keys::killSwitch) co_await vpn.setKillSwitch(*on);
  else if (&policy->key == &keys::smart) co_await vpn.setSmart(*on);
  else co_await vpn.setAutoConnect(*on);
  out(QStringLiteral("%1 %2").arg(policy->name, *on ? QStringLiteral("on") : QStringLiteral("off")));
  co_return kOk;
}

}  // namespace

std::vector<Command> vpnCommands() {
  return {
      {QStringLiteral("servers"), QStringLiteral("[--json]"),
       QStringLiteral("list the servers of the chosen config with their last pings (* marks a chosen server)"), false, serversCmd},
      {QStringLiteral("ping"), QStringLiteral("[--json]"), QStringLiteral("measure every server of the chosen config"), true, pingCmd},
      {QStringLiteral("connect"), QStringLiteral("[NUMBER|LINK] [--stay]"),
       QStringLiteral("connect (the fastest server unless one is given); --stay keeps watching until Ctrl-C"), false, connectCmd},
      {QStringLiteral("status"), QStringLiteral("[--json]"), QStringLiteral("show the connection"), false, statusCmd},
      {QStringLiteral("disconnect"), QString(), QStringLiteral("end the connection"), false, disconnectCmd},
      {QStringLiteral("mode"), QStringLiteral("[proxy|tun]"), QStringLiteral("show or set the connection mode"), false, modeCmd},
      {QStringLiteral("policy"), QStringLiteral("[kill-switch|smart|auto-connect] [on|off]"),
       QStringLiteral("show or set the connection policies"), false, policyCmd},
  };
}

}  // namespace kestro::cli

#include "engine/process_runner.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QHostInfo>
#include <QRandomGenerator>
#include <algorithm>

#include "kit/async.h"
#include "kit/files.h"
#include "kit/prefs.h"
#include "kit/secure_store.h"
#include "kit/settings.h"
#include "l10n/lang.h"
#include "vpn.h"
#include "engine/configs.h"
#include "engine/core_os.h"
#include "engine/diag.h"
#include "engine/service_client.h"
#include "screens/service_dialog.h"
#include "engine/clash.h"
#include "engine/cores.h"
#include "kit/log.h"
#include "engine/pinger.h"

namespace kestro {

namespace {

// A file in the data folder, which is created when missing.
QString dataFile(const QString& name) { return dataDir() + QLatin1Char('/') + name; }

const QString kProxyOnlyKey = QStringLiteral("proxy_only");
constexpr qint64 kLookupMs = 2500;
constexpr qint64 kServiceStartMs = 40'000;  // the service brings a TUN up
constexpr int kGoneChecks = 50;  // 50 × 20 ms for an ended core to release its ports
constexpr qint64 kGonePauseMs = 20;

QString shortHash(const QString& text) {
  return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}

QStringList sorted(const QSet<QString>& set) {
  QStringList list(set.begin(), set.end());
  list.sort();
  return list;
}

// The connection diagnostics behind a start: the attempt's own log file and the traffic
// verification through the running tunnel.
class DiagCheck final : public StartCheck {
 public:
  DiagCheck(ProcessRunner& runner, std::weak_ptr<void> runnerAlive, const Server& server, bool tun)
      : _diag(Diag::start(server, tun)), _runner(std::make_shared<Runner>(runner, std::move(runnerAlive))) {}
  void note(const QString& text) override { _diag->note(text); }
  QCoro::Task<bool> verify(quint16 clashPort, QString secret, std::function<bool()> cancelled,
                           std::optional<QString> dnsServer, qint64 checkForMs) override {
    co_return co_await _diag->verify(_runner, clashPort, std::move(secret), std::move(cancelled), std::move(dnsServer),
                                     std::chrono::milliseconds(checkForMs));
  }
  qint64 downloadTotal() const override { return _diag->downloadTotal(); }

 private:
  // The details are collected after the start returns; by then the runner may be gone.
  struct Runner final : DiagRunner {
    Runner(ProcessRunner& runner, std::weak_ptr<void> alive) : runner(runner), alive(std::move(alive)) {}
    QCoro::Task<int> connectedDelay() override {
      if (alive.expired()) co_return -1;
      co_return co_await runner.connectedDelay();
    }
    ProcessRunner& runner;
    std::weak_ptr<void> alive;
  };
  std::shared_ptr<Diag> _diag;
  std::shared_ptr<Runner> _runner;
};

}  // namespace

QString coreSecret() {
  static const QString alphabet = QStringLiteral("abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789");
  QString s;
  for (int i = 0; i < 12; ++i) s += alphabet[int(QRandomGenerator::system()->bounded(quint32(alphabet.size())))];
  return s;
}

// ---------------------------------------------------------------- the record

Json ProcessRunner::Live::toJson() const {
  return Json{{"tun", tun},
              {"wg", wg},
              {"secret", secret.toStdString()},
              {"front", front.toStdString()},
              {"link", link.toStdString()},
              {"since", QDateTime::fromMSecsSinceEpoch(since).toString(Qt::ISODateWithMs).toStdString()},
              {"xray", xray},
              {"box", box},
              {"keep", keep},
              {"xray_image", xrayImage.toStdString()},
              {"box_image", boxImage.toStdString()}};
}

std::optional<ProcessRunner::Live> ProcessRunner::Live::fromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  Live l;
  l.tun = jsonBool(j, "tun");
  l.wg = jsonBool(j, "wg");
  l.secret = jsonText(j, "secret");
  l.front = jsonText(j, "front");
  l.link = jsonText(j, "link");
  const QDateTime since = QDateTime::fromString(jsonText(j, "since"), Qt::ISODateWithMs);
  if (!since.isValid()) return std::nullopt;
  l.since = since.toMSecsSinceEpoch();
  l.xray = jsonInt(j, "xray");
  l.box = jsonInt(j, "box");
  l.keep = jsonBool(j, "keep");
  l.xrayImage = jsonText(j, "xray_image");
  l.boxImage = jsonText(j, "box_image");
  return l;
}

// ---------------------------------------------------------------- life

ProcessRunner::ProcessRunner(Pinger& pinger, StartCheckFactory checks) : _pinger(pinger), _checks(std::move(checks)) {
  if (!_checks)
    _checks = [alive = std::weak_ptr<void>(_alive)](ProcessRunner& runner, const Server& server, bool tun) {
      return std::make_shared<DiagCheck>(runner, alive, server, tun);
    };
}

ProcessRunner::~ProcessRunner() = default;

QCoro::Task<> ProcessRunner::initialize() {
  makePrivateDir(dataDir());
  _proxyOnly = Prefs::I().flag(kProxyOnlyKey).value_or(false);
  std::optional<Live> record;
  try {
    if (const auto raw = co_await readSecureMigrating(SecureStore::I(), Prefs::I(), kLiveKey)) record = Live::fromJson(parseJson(*raw));
  } catch (...) {
    wlog(QStringLiteral("core: win_live unreadable: ") + errorText(std::current_exception()));
  }
  if (record) {
    record->connected = true;
    auto rec = std::make_shared<Live>(*record);
    if (co_await _stillUp(*rec)) {
      wlog(QStringLiteral("core: adopted the running connection"));
      _live = rec;
    } else {
      wlog(QStringLiteral("core: cleaned up a connection that is gone"));
      co_await _down(rec, false);
      co_await _removeLive();
    }
  } else if (CoreOs::I().proxyIsOurs()) {
    // The app ended between switching the proxy on and saving the record: without this the
    // user would be left with a proxy that leads nowhere.
    wlog(QStringLiteral("core: switched off a proxy left without a connection"));
    CoreOs::I().proxyOff();
  }
  if (!_watchTimer.active()) _watchTimer.start(kWatchMs, [this]() { spawn(watchTick()); }, true);
  _emit();
}

bool ProcessRunner::_ourProcess(qint64 pid, const QString& image) const {
  if (pid <= 0 || image.isEmpty()) return false;
  const auto path = CoreOs::I().imagePath(pid);
  return path && *path == image;
}

QCoro::Task<bool> ProcessRunner::_stillUp(const Live& l) {
  if (l.xray > 0 && !_ourProcess(l.xray, l.xrayImage)) co_return false;
  if (l.box > 0 && !_ourProcess(l.box, l.boxImage)) co_return false;
  if (l.tun) {
    const bool running = co_await ServiceClient::running();
    if (!running) co_return false;
  }
  co_return true;
}

QCoro::Task<> ProcessRunner::_down(LivePtr l, bool keepTun) {
  CoreOs& os = CoreOs::I();
  QList<qint64> ended;
  // Only processes that are still our cores: ids are reused.
  if (l->xray > 0 && (l->startedHere || _ourProcess(l->xray, l->xrayImage))) {
    os.end(l->xray);
    ended.append(l->xray);
  }
  if (l->box > 0) {
    if (l->startedHere || _ourProcess(l->box, l->boxImage)) {
      os.end(l->box);
      ended.append(l->box);
    }
    os.proxyOff();
  }
  if (l->tun && !keepTun && l->serviceAsked) {
    // Best effort: a service that cannot be reached has no tunnel to stop.
    try {
      Json request{{"cmd", "stop"}};
      co_await ServiceClient::call(std::move(request));
    } catch (...) {
      wlog(QStringLiteral("core: stop not confirmed by the connection service: ") + errorText(std::current_exception()));
    }
  }
  // The next start reuses the ports: wait (briefly) until the ended cores have let go.
  for (int i = 0; i < kGoneChecks; ++i) {
    if (std::none_of(ended.begin(), ended.end(), [&os](qint64 pid) { return os.alive(pid); })) break;
    co_await sleepFor(kGonePauseMs);
  }
}

QCoro::Task<> ProcessRunner::_saveLive() {
  if (_live) co_await SecureStore::I().write(kLiveKey, QString::fromUtf8(toJsonBytes(_live->toJson())));
}

QCoro::Task<> ProcessRunner::_removeLive() {
  try {
    co_await SecureStore::I().remove(kLiveKey);
    if (Prefs::I().contains(kLiveKey)) co_await Prefs::I().remove(kLiveKey);
  } catch (...) {
    wlog(QStringLiteral("core: win_live not removed: ") + errorText(std::current_exception()));
  }
}

void ProcessRunner::_setStep(std::optional<QString> text) {
  if (_hooks.onStep) _hooks.onStep(std::move(text));
}

void ProcessRunner::_emit(qint64 downSpeed, qint64 upSpeed) {
  if (!_hooks.onStatus) return;
  if (!_live) {
    _hooks.onStatus(ConnectionStatus::fresh(ConnectionStatus::kDisconnected));
    return;
  }
  if (!_live->connected) {
    _hooks.onStatus(ConnectionStatus::fresh(ConnectionStatus::kConnecting));
    return;
  }
  auto s = std::make_shared<ConnectionStatus>();
  s->state = ConnectionStatus::kConnected;
  s->duration = ConnectionStatus::formatDuration(Clock::I().nowMs() - _live->since);
  s->downSpeed = downSpeed;
  s->upSpeed = upSpeed;
  s->upload = _uploadTotal;
  s->download = _downloadTotal;
  _hooks.onStatus(s);
}

// ---------------------------------------------------------------- start

QString ProcessRunner::fingerprint(const std::optional<WgConfig>& wg, const QSet<QString>& bypass, const QSet<QString>& hosts) {
  return QStringLiteral("r2|") + (wg ? shortHash(wg->text) : QStringLiteral("xray")) + QLatin1Char('|') +
         sorted(bypass).join(QLatin1Char(',')) + QLatin1Char('|') + shortHash(sorted(hosts).join(QLatin1Char(',')));
}

QString ProcessRunner::shorten(const std::optional<QString>& error) {
  const QString text = error.value_or(QString()).trimmed();
  return text.size() > 160 ? text.left(160) + QChar(0x2026) : text;
}

QCoro::Task<> ProcessRunner::start(ServerPtr server, QSet<QString> bypass, bool keep) {
  const int g = ++_gen;
  _busy = true;
  co_await _start(std::move(server), std::move(bypass), keep, g);
}

QCoro::Task<> ProcessRunner::_start(ServerPtr server, QSet<QString> bypass, bool keep, int g) {
  QElapsedTimer stopwatch;
  stopwatch.start();
  const bool tun = !_proxyOnly;
  const std::optional<WgConfig> wg = server->wg;
  const QString kind = wg ? QStringLiteral("WG") : QStringLiteral("xray");
  const QString mode = tun ? QStringLiteral("tun") : QStringLiteral("proxy");
  std::shared_ptr<StartCheck> diag;
  LivePtr fresh;
  auto step = [&](const QString& name, std::optional<QString> progress = std::nullopt) {
    if (_gen != g) throw Cancelled();
    const qint64 ms = stopwatch.elapsed();
    wlog(QStringLiteral("connect %1 %2: %3 at %4 ms").arg(kind, mode, name).arg(ms));
    if (name != QLatin1String("start") && diag) diag->note(QStringLiteral("step: %1 at %2 ms").arg(name).arg(ms));
    if (progress) _setStep(progress);
  };

  std::exception_ptr failure;
  try {
    step(QStringLiteral("start"), t().stepCore());
    QSet<QString> hosts;
    if (_hooks.servers)
      for (const ServerPtr& s : _hooks.servers()) hosts.insert(s->host());
    hosts.insert(server->host());
    hosts.remove(QString());

    diag = _checks(*this, *server, tun);
    _diag = diag;
    const QString front = fingerprint(wg, bypass, hosts);
    const LivePtr prev = _live;
    // The service's TUN core goes on when it already carries exactly this configuration.
    bool reuse = tun && prev && prev->tun && prev->front == front;
    if (reuse) reuse = co_await ServiceClient::running();
    if (prev) co_await _down(prev, reuse);
    step(QStringLiteral("previous down"));

    std::optional<QString> peer;
    if (wg && !reuse) {
      peer = co_await _resolveWg(wg->host);
      step(QStringLiteral("WG peer ") + peer.value_or(QStringLiteral("left to sing-box")));
    }

    fresh = std::make_shared<Live>();
    fresh->tun = tun;
    fresh->wg = wg.has_value();
    fresh->secret = reuse ? prev->secret : coreSecret();
    fresh->since = Clock::I().nowMs();
    fresh->front = front;
    fresh->link = server->link;
    fresh->startedHere = true;
    fresh->serviceAsked = reuse;
    _live = fresh;
    CoreOs& os = CoreOs::I();

    if (!wg) {
      const QString file = dataFile(QStringLiteral("xray.json"));
      writeFileAtomic(file, configs::xrayConfig(*server->url).toUtf8());
      const cores::Launch launch = cores::xrayTunnel(file);
      try {
        fresh->xray = os.start(launch.program, launch.arguments, launch.workDir);
      } catch (const CoreStartError& e) {
        wlog(QStringLiteral("connect: ") + e.message());
        throw CoreError(t().coreFailed());
      }
      const qint64 pid = fresh->xray;
      if (!co_await cores::waitForPort(launch.readyPort, [&os, pid]() { return os.alive(pid); }))
        throw CoreError(t().coreFailed());
      fresh->xrayImage = os.imagePath(pid).value_or(QString());
      step(QStringLiteral("xray ready"), t().stepTunnel());
    }

    configs::SingboxOptions options;
    options.bypass = sorted(bypass);
    options.serverHosts = sorted(hosts);
    options.wgIp = peer;
    if (tun && !reuse) {
      const bool installed = co_await ServiceClient::installed();
      if (!installed) {
        const bool stuck = co_await ServiceClient::listening();
        throw CoreError(stuck ? t().helperStuckTitle() : t().helperTitle());
      }
      fresh->serviceAsked = true;
      // The service adds the clash API with this secret itself.
      Json request{{"cmd", "start"},
                   {"config", configs::singboxConfig(true, wg, options)},
                   {"secret", fresh->secret.toStdString()},
                   {"keep", keep},
                   {"debug", true}};
      const Json answer = co_await ServiceClient::call(std::move(request), kServiceStartMs);
      if (!answer.is_object() || answer.value("ok", Json()) != Json(true)) {
        std::optional<QString> error;
        if (answer.is_object() && answer.value("error", Json()).is_string()) error = jsonText(answer, "error");
        throw CoreError(t().vpnFailed(shorten(error)));
      }
      step(QStringLiteral("TUN up (helper)"));
    } else if (!tun) {
      options.secret = fresh->secret;
      options.clashPort = cores::kClashProxyPort;
      options.logFile = dataFile(QStringLiteral("sing-box.log"));
      const QString file = dataFile(QStringLiteral("proxy.json"));
      writeFileAtomic(file, toJsonBytes(configs::singboxConfig(false, wg, options), 2));
      const cores::Launch launch = cores::singboxProxy(file, dataDir());
      try {
        fresh->box = os.start(launch.program, launch.arguments, launch.workDir);
      } catch (const CoreStartError& e) {
        wlog(QStringLiteral("connect: ") + e.message());
        throw CoreError(t().proxyFailed());
      }
      const qint64 box = fresh->box;
      if (!co_await cores::waitForPort(launch.readyPort, [&os, box]() { return os.alive(box); }))
        throw CoreError(t().proxyFailed());
      fresh->boxImage = os.imagePath(box).value_or(QString());
      os.proxyOn();
      step(QStringLiteral("proxy up"));
    }

    step(QStringLiteral("saving"));
    fresh->keep = keep;
    co_await _saveLive();
    _downloadTotal = 0;
    _uploadTotal = 0;
    _emit();

    step(QStringLiteral("checking"), t().stepCheck());
    std::optional<QString> dns;
    if (wg && tun) dns = settings::dnsProbe();
    const bool passed = co_await diag->verify(clashPort(), fresh->secret, [this, g]() { return _gen != g; }, dns, _checkFor);
    if (_gen != g) throw Cancelled();
    if (!passed) {
      if (wg && diag->downloadTotal() == 0) throw NoTrafficError(t().wgNoAnswer(server->name));
      throw NoTrafficError(t().noTraffic());
    }
    fresh->connected = true;
    step(QStringLiteral("connected"));
    _emit();
    if (_gen == g) {
      _busy = false;
      _setStep(std::nullopt);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Whatever broke after a cancel or a newer start was caused by it.
  if (_gen != g) failure = std::make_exception_ptr(Cancelled());

  bool cancelled = false;
  try {
    std::rethrow_exception(failure);
  } catch (const Cancelled&) {
    cancelled = true;
  } catch (...) {
  }
  if (diag) diag->note(cancelled ? QStringLiteral("cancelled by the user") : QStringLiteral("start failed: ") + errorText(failure));
  if (fresh && _live == fresh) {
    _live.reset();
    co_await _down(fresh, false);
    co_await _removeLive();
    _emit();
  }
  if (_gen == g) {
    _busy = false;
    _setStep(std::nullopt);
  }
  std::rethrow_exception(failure);
}

QCoro::Task<std::optional<QString>> ProcessRunner::_resolveWg(QString host) {
  if (!QHostAddress(host).isNull()) co_return host;
  const QString key = QStringLiteral("wg_ip_") + host;
  try {
    Deferred<QHostInfo> looked;
    QObject context;
    QHostInfo::lookupHost(host, &context, [looked](const QHostInfo& info) mutable { looked.resolve(info); });
    const QHostInfo info = co_await withTimeout([](Deferred<QHostInfo> d) -> QCoro::Task<QHostInfo> { co_return co_await d; }(looked),
                                                kLookupMs, QStringLiteral("WG lookup"));
    if (info.error() != QHostInfo::NoError) throw KestroError(info.errorString());
    for (const QHostAddress& a : info.addresses()) {
      if (a.protocol() != QAbstractSocket::IPv4Protocol || a.isLoopback()) continue;
      const QString text = a.toString();
      if (text == QLatin1String("0.0.0.0") || text.startsWith(QLatin1String("10.10.34."))) continue;
      spawnQuiet(Prefs::I().setText(key, text));
      co_return text;
    }
  } catch (const TimeoutError&) {
    wlog(QStringLiteral("WG lookup %1: TimeoutError").arg(host));
  } catch (...) {
    wlog(QStringLiteral("WG lookup %1: LookupError").arg(host));
  }
  co_return Prefs::I().text(key);
}

// ---------------------------------------------------------------- stop, cancel, watch

QCoro::Task<> ProcessRunner::stop(bool reconnecting) {
  _busy = true;
  std::exception_ptr failure;
  try {
    const LivePtr l = std::exchange(_live, nullptr);
    if (l) co_await _down(l, reconnecting && l->keep && l->tun);
    if (!reconnecting) co_await _removeLive();
    _emit();
  } catch (...) {
    failure = std::current_exception();
  }
  _busy = false;
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> ProcessRunner::cancel() {
  ++_gen;
  _setStep(std::nullopt);
  std::exception_ptr failure;
  try {
    const LivePtr l = std::exchange(_live, nullptr);
    if (l) co_await _down(l, false);
    co_await _removeLive();
    _emit();
  } catch (...) {
    failure = std::current_exception();
  }
  _busy = false;
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> ProcessRunner::watchTick() {
  if (!_live || _busy || _watching) co_return;
  // The runner may be destroyed while a tick waits (a command-line run ends).
  const std::weak_ptr<void> alive = _alive;
  _watching = true;
  ++_ticks;
  const LivePtr l = _live;
  CoreOs& os = CoreOs::I();
  bool dead = (l->xray > 0 && !os.alive(l->xray)) || (l->box > 0 && !os.alive(l->box));
  if (!dead && l->tun && _ticks % 5 == 0) {
    const bool running = co_await ServiceClient::running();
    dead = !running;
    if (alive.expired()) co_return;
  }
  if (!dead) {
    std::optional<cores::Traffic> traffic;
    try {
      traffic = cores::parseTraffic(co_await clashGet(QString::fromLatin1(cores::kConnectionsPath)));
    } catch (...) {
    }
    if (alive.expired()) co_return;
    if (_live == l) {
      if (traffic) {
        const qint64 down = std::max<qint64>(0, traffic->downloadTotal - _downloadTotal);
        const qint64 up = std::max<qint64>(0, traffic->uploadTotal - _uploadTotal);
        _downloadTotal = traffic->downloadTotal;
        _uploadTotal = traffic->uploadTotal;
        _emit(down, up);
      } else {
        _emit();
      }
    }
  } else if (_live == l) {
    wlog(QStringLiteral("core: a core has ended; disconnected"));
    _live.reset();
    const bool keepTun = l->keep && l->tun;
    co_await _down(l, keepTun);
    if (!keepTun) co_await _removeLive();
    if (alive.expired()) co_return;
    _emit();
  }
  _watching = false;
}

// ---------------------------------------------------------------- measurements

quint16 ProcessRunner::clashPort() const { return _live && _live->tun ? cores::kClashTunPort : cores::kClashProxyPort; }

QCoro::Task<Json> ProcessRunner::clashGet(QString path, qint64 timeoutMs) {
  if (!_live) throw CoreError(QStringLiteral("not connected"));
  co_return co_await cores::clashGet(clashPort(), _live->secret, path, timeoutMs);
}

QCoro::Task<bool> ProcessRunner::requestPermission() { co_return true; }

QCoro::Task<int> ProcessRunner::connectedDelay() {
  if (!_live) co_return -1;
  if (!_live->wg) co_return co_await _pinger.measure();
  co_return co_await cores::clashDelay(clashPort(), _live->secret, 6000);
}

QCoro::Task<int> ProcessRunner::delay(ServerPtr server, QList<ServerPtr> servers) {
  if (!server->isWireguard()) co_return co_await _pinger.xray(server, servers);
  if (!_live || !_live->wg) co_return co_await _pinger.wireguard(*server->wg);
  if (_live->link == server->link) co_return co_await connectedDelay();
  co_return server->ping.value_or(-1);
}

QCoro::Task<> ProcessRunner::setProxyOnly(bool on) {
  _proxyOnly = on;
  co_await Prefs::I().setFlag(kProxyOnlyKey, on);
}

void registerCoreRunner(StartCheckFactory checks) {
  Vpn::setCoreFactory([checks]() { return std::make_unique<ProcessRunner>(CorePinger::I(), checks); });
  // The service dialog's "proxy only" changes the running runner's mode, not just the preference.
  ServiceDialog::I().setProxyOnlyHook([](bool on) -> QCoro::Task<> { co_await Vpn::I().core().setProxyOnly(on); });
}

}  // namespace kestro

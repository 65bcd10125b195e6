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
#include "kit/log.h"
#include "l10n/lang.h"
#include "engine/clash.h"
#include "engine/core_checks.h"

namespace kestro {

namespace {

// A file in the data folder, which is created when missing.
QString dataFile(const QString& name) { return dataDir() + QLatin1Char('/') + name; }

// Time limit for resolving a WireGuard host; after it _resolveWg falls back to the address
// remembered from an earlier lookup.
constexpr qint64 kLookupMs = 2500;
constexpr qint64 kServiceStartMs = 40'000;  // the service brings a TUN up
constexpr int kGoneChecks = 50;  // 50 × 20 ms for an ended core to release its ports
constexpr qint64 kGonePauseMs = 20;

// Keeps 16 hex digits, 64 bits, of the SHA-256. That is enough to notice a changed text, and the
// stored fingerprint does not contain the WireGuard configuration itself.
QString shortHash(const QString& text) {
  return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}

// QSet has no defined iteration order. Sorting gives equal sets equal text, without which
// fingerprints of the same settings would differ between runs.
QStringList sorted(const QSet<QString>& set) {
  QStringList list(set.begin(), set.end());
  list.sort();
  return list;
}

// The connection diagnostics behind a start: the attempt's own log file and the traffic
// verification through the running tunnel.
class DiagCheck final : public StartCheck {
 public:
  // Diag::start runs during construction, so the attempt's log exists before the first step that
  // is noted in it.
  DiagCheck(ProcessRunner& runner, std::weak_ptr<void> runnerAlive, const Server& server, bool tun, Diag::Deps deps)
      : _diag(Diag::start(server, tun, std::move(deps))), _runner(std::make_shared<Runner>(runner, std::move(runnerAlive))) {}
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
      // The reference below may dangle once the runner is destroyed, so the token is tested before
      // it is touched. The answer is then -1, the same as connectedDelay() gives without a
      // connection.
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

// bounded(56) yields an index from 0 to 55 with equal chance, about 5.8 bits per character and
// close to 70 bits for the whole secret.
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

// Rejects the record only when it is no object or its time does not parse. Fields that are not
// stored keep their defaults, and _down relies on that: startedHere stays false, so a process must
// match its image before it is ended, and serviceAsked stays true, so a recorded TUN is stopped at
// the service.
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

ProcessRunner::ProcessRunner() : ProcessRunner(Deps{}) {}

// The default factory holds a weak reference to _alive and a copy of the diagnostics settings
// instead of `this`; the runner is passed in on each call. It is set in the body because _alive is
// declared after _d and exists only by then.
ProcessRunner::ProcessRunner(Deps deps) : _d(std::move(deps)) {
  if (!_d.checks)
    _d.checks = [alive = std::weak_ptr<void>(_alive), diag = _d.diag](ProcessRunner& runner, const Server& server, bool tun) {
      return std::make_shared<DiagCheck>(runner, alive, server, tun, diag);
    };
}

ProcessRunner::~ProcessRunner() = default;

ProcessRunner& ProcessRunner::I() {
  static ProcessRunner* runner = new ProcessRunner;  // never freed
  return *runner;
}

// Three outcomes: a record whose cores still run is adopted, a stale one is brought down and
// removed, and without a usable record a leftover system proxy is switched off. A record that
// cannot be read counts as none.
QCoro::Task<> ProcessRunner::initialize() {
  makePrivateDir(dataDir());
  _proxyOnly = _d.prefs.get(keys::proxyOnly);
  std::optional<Live> record;
  try {
    if (const auto raw = co_await readSecureMigrating(_d.secure, _d.prefs, keys::liveRecord)) record = Live::fromJson(parseJson(*raw));
  } catch (...) {
    wlog(QStringLiteral("core: win_live unreadable: ") + errorText(std::current_exception()));
  }
  if (record) {
    // `connected` is not stored, so it is set by hand here; otherwise _emit would report an
    // adopted connection as still connecting.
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
  } else if (_d.os.proxyIsOurs()) {
    // The app ended between switching the proxy on and saving the record: without this the
    // user would be left with a proxy that leads nowhere.
    wlog(QStringLiteral("core: switched off a proxy left without a connection"));
    _d.os.proxyOff();
  }
  // The check keeps a second initialize() from starting the timer again.
  if (!_watchTimer.active()) _watchTimer.start(kWatchMs, [this]() { spawn(watchTick()); }, true);
  _emit();
}

// An empty image means the path could not be read at launch. Such a process is never taken for
// ours after a restart, even if its id still exists.
bool ProcessRunner::_ourProcess(qint64 pid, const QString& image) const {
  if (pid <= 0 || image.isEmpty()) return false;
  const auto path = _d.os.imagePath(pid);
  return path && *path == image;
}

// An id of 0 means that core was not part of the connection and is skipped. A WireGuard server in
// TUN mode has neither an Xray nor a box process, so only the service's answer decides there.
QCoro::Task<bool> ProcessRunner::_stillUp(const Live& l) {
  if (l.xray > 0 && !_ourProcess(l.xray, l.xrayImage)) co_return false;
  if (l.box > 0 && !_ourProcess(l.box, l.boxImage)) co_return false;
  if (l.tun) {
    const bool running = co_await _d.service.running();
    if (!running) co_return false;
  }
  co_return true;
}

// Works on the record it is given and touches neither _live nor the stored copy; callers detach or
// remove those themselves. keepTun spares only the service's TUN, while the app's own cores end in
// either case.
QCoro::Task<> ProcessRunner::_down(LivePtr l, bool keepTun) {
  CoreOs& os = _d.os;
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
    // Outside the process check on purpose: if the recorded core is already gone, the system proxy
    // must still be switched off.
    os.proxyOff();
  }
  if (l->tun && !keepTun && l->serviceAsked) co_await _stopService();
  // The next start reuses the ports: wait (briefly) until the ended cores have let go.
  for (int i = 0; i < kGoneChecks; ++i) {
    if (std::none_of(ended.begin(), ended.end(), [&os](qint64 pid) { return os.alive(pid); })) break;
    co_await sleepFor(kGonePauseMs, _d.clock);
  }
}

QCoro::Task<> ProcessRunner::_stopService() {
  _keptTun = false;
  // Best effort: a service that cannot be reached has no tunnel to stop.
  try {
    Json request{{"cmd", "stop"}};
    co_await _d.service.call(std::move(request));
  } catch (...) {
    wlog(QStringLiteral("core: stop not confirmed by the connection service: ") + errorText(std::current_exception()));
  }
}

// A TUN the kill switch kept for a reconnect routes everything to an Xray that is gone: every
// path that does not hand the service a new configuration takes it down.
QCoro::Task<> ProcessRunner::_dropKeptTun() {
  if (!_keptTun) co_return;
  wlog(QStringLiteral("core: the TUN kept for a reconnect goes"));
  co_await _stopService();
}

QCoro::Task<> ProcessRunner::_saveLive() {
  // A failed write is not caught here, so it fails the start that called it. A connection whose
  // record cannot be stored is brought down by _abandon.
  if (_live) co_await _d.secure.write(keys::liveRecord, QString::fromUtf8(toJsonBytes(_live->toJson())));
}

QCoro::Task<> ProcessRunner::_removeLive() {
  // Unlike saving, a failed removal is only logged, so stop and cancel still finish. initialize()
  // judges a record left behind on the next run.
  try {
    co_await removeSecure(_d.secure, _d.prefs, keys::liveRecord);
  } catch (...) {
    wlog(QStringLiteral("core: win_live not removed: ") + errorText(std::current_exception()));
  }
}

void ProcessRunner::_setStep(std::optional<QString> text) {
  if (_hooks.onStep) _hooks.onStep(std::move(text));
}

// The state follows from _live alone: no record is disconnected, a record without `connected` is
// connecting. The speeds matter only in the third case and are the bytes counted since the
// previous tick.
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
  s->duration = ConnectionStatus::formatDuration(_d.clock.nowMs() - _live->since);
  s->downSpeed = downSpeed;
  s->upSpeed = upSpeed;
  s->upload = _uploadTotal;
  s->download = _downloadTotal;
  _hooks.onStatus(s);
}

// ---------------------------------------------------------------- start

QString ProcessRunner::fingerprint(const std::optional<WgConfig>& wg, const QSet<QString>& bypass, const QSet<QString>& hosts) {
  // An Xray server with bypass {b, a} gives "r2|xray|a,b|" and 16 hex digits. Which Xray server is
  // in use does not show beyond the host set, so switching between two listed servers leaves the
  // text unchanged and the TUN core can stay up while only Xray is replaced.
  return QStringLiteral("r2|") + (wg ? shortHash(wg->text) : QStringLiteral("xray")) + QLatin1Char('|') +
         sorted(bypass).join(QLatin1Char(',')) + QLatin1Char('|') + shortHash(sorted(hosts).join(QLatin1Char(',')));
}

QString ProcessRunner::shorten(const std::optional<QString>& error) {
  const QString text = error.value_or(QString()).trimmed();
  return text.size() > 160 ? text.left(160) + QChar(0x2026) : text;
}

QCoro::Task<> ProcessRunner::start(ServerPtr server, QSet<QString> bypass, bool keep) {
  // Raising the number makes an older attempt throw Cancelled at its next _step. _busy keeps
  // watchTick away from half-started cores until the attempt that is still current clears it.
  const int g = ++_gen;
  _busy = true;
  co_await _start(std::move(server), std::move(bypass), keep, g);
}

// What one start carries from step to step.
struct ProcessRunner::Attempt {
  ServerPtr server;
  std::optional<WgConfig> wg;
  bool tun = false;
  // The value of _gen this attempt was started with; a difference means it has been overtaken.
  int gen = 0;
  QElapsedTimer stopwatch;
  std::shared_ptr<StartCheck> diag;
  LivePtr prev;     // what ran before this start
  LivePtr fresh;    // the record of this start, once made
  bool reuse = false;  // the service's TUN core goes on as it is
  QString kind() const { return wg ? QStringLiteral("WG") : QStringLiteral("xray"); }
  QString mode() const { return tun ? QStringLiteral("tun") : QStringLiteral("proxy"); }
};

// Logs a step of a start; a start superseded by a newer one (or a cancel) ends here.
void ProcessRunner::_step(const Attempt& a, const QString& name, std::optional<QString> progress) {
  if (_gen != a.gen) throw Cancelled();
  const qint64 ms = a.stopwatch.elapsed();
  wlog(QStringLiteral("connect %1 %2: %3 at %4 ms").arg(a.kind(), a.mode(), name).arg(ms));
  if (a.diag) a.diag->note(QStringLiteral("step: %1 at %2 ms").arg(name).arg(ms));
  // Without a progress text the one already shown stays. Passing nullopt to _setStep is how
  // _verify, _abandon and cancel report that the start is over.
  if (progress) _setStep(progress);
}

QCoro::Task<> ProcessRunner::_start(ServerPtr server, QSet<QString> bypass, bool keep, int g) {
  Attempt a;
  a.stopwatch.start();
  a.server = server;
  a.wg = server->wg;
  a.tun = !_proxyOnly;
  a.gen = g;
  std::exception_ptr failure;
  try {
    _step(a, QStringLiteral("start"), t().stepCore());
    const configs::SingboxOptions options = co_await _replacePrevious(a, bypass);
    co_await _checkCores(a);
    if (!a.tun && !a.wg) {
      co_await _startXrayAndProxy(a, options);
    } else if (!a.tun) {
      co_await _dropKeptTun();
      co_await _startProxy(a, options);
    } else {
      if (!a.wg) co_await _startXray(a);
      if (!a.reuse) co_await _startTun(a, options, keep);
    }

    _step(a, QStringLiteral("saving"));
    a.fresh->keep = keep;
    co_await _saveLive();
    _downloadTotal = 0;
    _uploadTotal = 0;
    _emit();
    co_await _verify(a);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_await _abandon(a, failure);
}

// Brings down what ran before (keeping the service's TUN core when it already carries exactly
// this configuration), makes the new record and the options of sing-box.
QCoro::Task<configs::SingboxOptions> ProcessRunner::_replacePrevious(Attempt& a, const QSet<QString>& bypass) {
  // The hosts of all known servers go in, not just this one's, so that the fingerprint survives a
  // switch of server. The chosen server is added separately because the list may lack it.
  QSet<QString> hosts;
  if (_hooks.servers)
    for (const ServerPtr& s : _hooks.servers()) hosts.insert(s->host());
  hosts.insert(a.server->host());
  hosts.remove(QString());

  a.diag = _d.checks(*this, *a.server, a.tun);
  _diag = a.diag;
  const QString front = fingerprint(a.wg, bypass, hosts);
  a.prev = _live;
  // Decided before _down, which needs the answer to spare the TUN. After stop(true) there is no
  // _live, so a kept TUN is not reused here but gets a new configuration in _startTun.
  a.reuse = a.tun && a.prev && a.prev->tun && a.prev->front == front;
  if (a.reuse) a.reuse = co_await _d.service.running();
  if (a.prev) co_await _down(a.prev, a.reuse);
  // This check comes after the wait in _down, so an overtaken attempt ends before it can put its
  // own record over _live.
  _step(a, QStringLiteral("previous down"));

  configs::SingboxOptions options;
  options.bypass = sorted(bypass);
  options.serverHosts = sorted(hosts);
  if (a.wg && !a.reuse) {
    options.wgIp = co_await _resolveWg(a.wg->host);
    _step(a, QStringLiteral("WG peer ") + options.wgIp.value_or(QStringLiteral("left to sing-box")));
  }

  auto fresh = std::make_shared<Live>();
  fresh->tun = a.tun;
  fresh->wg = a.wg.has_value();
  // A reused sing-box still runs with the secret it was started with, so the new record must carry
  // that one for clash API calls to be accepted.
  fresh->secret = a.reuse ? a.prev->secret : coreSecret();
  fresh->since = _d.clock.nowMs();
  fresh->front = front;
  fresh->link = a.server->link;
  fresh->startedHere = true;
  // A reused TUN belongs to this record at once, and a failed start must stop it. Otherwise this
  // stays false until _startTun is about to ask the service.
  fresh->serviceAsked = a.reuse;
  a.fresh = fresh;
  _live = fresh;
  co_return options;
}

// A check that failed ends the start with its text; the log and the diagnostics get its cause.
[[noreturn]] void ProcessRunner::_raise(const checks::Finding& finding) {
  wlog(QStringLiteral("connect: ") + finding.cause);
  throw CoreError(finding.message(), finding.cause);
}

// Whatever else listens on a core's ports would take the tunnel's traffic, or look like a
// ready core.
QCoro::Task<> ProcessRunner::_portsFree(const cores::Launch& launch) {
  for (quint16 port : launch.ports) {
    const std::optional<checks::PortHolder> holder = co_await checks::heldAfterWait(_d.os, port, _d.clock);
    if (holder) _raise(checks::portTaken(port, *holder));
  }
}

void ProcessRunner::_spawn(const cores::Launch& launch, const QString& failText, qint64& pid) {
  try {
    pid = _d.os.start(launch.program, launch.arguments, launch.workDir);
  } catch (const CoreStartError& e) {
    wlog(QStringLiteral("connect: ") + e.message());
    throw CoreError(failText, QStringLiteral("%1 did not start: %2").arg(launch.program, e.message()));
  }
}

// The configuration holds the server's password or WireGuard key: once the core listens it has
// read it, and the file goes, also when the start failed.
QCoro::Task<> ProcessRunner::_ready(Started core, QString failText, qint64 pid, QString& image) {
  const bool ready = co_await cores::waitForPort(core.launch.readyPort, [this, pid]() { return _d.os.alive(pid); }, _d.clock);
  QFile::remove(core.configFile);
  if (!ready) {
    const quint16 port = core.launch.readyPort;
    const QString why = _d.os.alive(pid) ? QStringLiteral("did not accept on 127.0.0.1:%1 in time").arg(port)
                                         : QStringLiteral("ended before it accepted on 127.0.0.1:%1").arg(port);
    throw CoreError(failText, QStringLiteral("%1 (process %2) %3").arg(core.launch.program).arg(pid).arg(why));
  }
  image = _d.os.imagePath(pid).value_or(QString());
}

QCoro::Task<ProcessRunner::Started> ProcessRunner::_spawnXray(Attempt& a) {
  const QString file = dataFile(QStringLiteral("xray.json"));
  Started xray{cores::xrayTunnel(file), file};
  co_await _portsFree(xray.launch);
  writeFileAtomic(file, configs::xrayConfig(*a.server->url).toUtf8());
  try {
    _spawn(xray.launch, t().coreFailed(), a.fresh->xray);
  } catch (...) {
    QFile::remove(file);
    throw;
  }
  co_return xray;
}

QCoro::Task<> ProcessRunner::_xrayReady(Attempt& a, Started xray) {
  // Awaited arguments are locals: g++ 12 destroys temporaries of a co_await expression twice.
  const QString failText = t().coreFailed();
  co_await _ready(std::move(xray), failText, a.fresh->xray, a.fresh->xrayImage);
  _step(a, QStringLiteral("xray ready"), t().stepTunnel());
}

QCoro::Task<> ProcessRunner::_startXray(Attempt& a) {
  const Started xray = co_await _spawnXray(a);
  co_await _xrayReady(a, xray);
}

// Everything this start needs from the core folder, before anything starts: a core that is
// missing, cannot run or is too old for what we write is named with where it was looked for.
QCoro::Task<> ProcessRunner::_checkCores(const Attempt& a) {
  if (!a.wg) co_await _checkCore(cores::Core::xray, true);
  // The connection service runs its own copy of the app's sing-box: in full-VPN mode only an
  // old one is refused here.
  co_await _checkCore(cores::Core::singbox, !a.tun);
}

QCoro::Task<> ProcessRunner::_checkCore(cores::Core core, bool needed) {
  const checks::Finding file = checks::coreFile(core);
  if (file.failed()) {
    if (needed) _raise(file);
    co_return;
  }
  const std::optional<QString> old = co_await cores::tooOld(_d.os, core, cores::corePath(core), _d.clock);
  if (old) _raise(checks::coreTooOld(core, *old));
}

QCoro::Task<> ProcessRunner::_startTun(Attempt& a, const configs::SingboxOptions& options, bool keep) {
  const bool installed = co_await _d.service.installed();
  if (!installed) {
    const bool stuck = co_await _d.service.listening();
    const QString socket = _d.service.socketPath();
    throw CoreError(stuck ? t().helperStuckTitle() : t().helperTitle(),
                    stuck ? QStringLiteral("%1 accepts but \"status\" got no answer").arg(socket)
                          : QStringLiteral("nothing accepts on %1").arg(socket));
  }
  // From here the service's TUN is this start's: bringing it down stops it.
  a.fresh->serviceAsked = true;
  _keptTun = false;
  // The service adds the clash API with this secret itself.
  Json request{{"cmd", "start"},
               {"config", configs::singboxConfig(true, a.wg, options)},
               {"secret", a.fresh->secret.toStdString()},
               {"keep", keep},
               {"debug", true}};
  const Json answer = co_await _d.service.call(std::move(request), kServiceStartMs);
  if (!answer.is_object() || answer.value("ok", Json()) != Json(true)) {
    std::optional<QString> error;
    if (answer.is_object() && answer.value("error", Json()).is_string()) error = jsonText(answer, "error");
    throw CoreError(t().vpnFailed(shorten(error)));
  }
  _step(a, QStringLiteral("TUN up (helper)"));
}

QCoro::Task<ProcessRunner::Started> ProcessRunner::_spawnProxy(Attempt& a, configs::SingboxOptions options) {
  const QString file = dataFile(QStringLiteral("proxy.json"));
  Started box{cores::singboxProxy(file, dataDir()), file};
  co_await _portsFree(box.launch);
  options.secret = a.fresh->secret;
  options.clashPort = cores::kClashProxyPort;
  options.logFile = dataFile(QStringLiteral("sing-box.log"));
  // The core creates its log readable by all; made here first, it stays the user's only.
  createPrivateFile(*options.logFile);
  writeFileAtomic(file, toJsonBytes(configs::singboxConfig(false, a.wg, options), 2));
  try {
    _spawn(box.launch, t().proxyFailed(), a.fresh->box);
  } catch (...) {
    QFile::remove(file);
    throw;
  }
  co_return box;
}

QCoro::Task<> ProcessRunner::_proxyReady(Attempt& a, Started box) {
  const QString failText = t().proxyFailed();
  co_await _ready(std::move(box), failText, a.fresh->box, a.fresh->boxImage);
  _d.os.proxyOn();
  _step(a, QStringLiteral("proxy up"));
}

QCoro::Task<> ProcessRunner::_startProxy(Attempt& a, configs::SingboxOptions options) {
  const Started box = co_await _spawnProxy(a, std::move(options));
  co_await _proxyReady(a, box);
}

// sing-box reaches Xray only once traffic flows, so both start at once; each is still judged
// in the old order, Xray first, so that a start fails with the same text as before.
QCoro::Task<> ProcessRunner::_startXrayAndProxy(Attempt& a, configs::SingboxOptions options) {
  const Started xray = co_await _spawnXray(a);
  std::optional<Started> box;
  std::exception_ptr boxFailure;
  try {
    box = co_await _spawnProxy(a, std::move(options));
  } catch (...) {
    boxFailure = std::current_exception();
  }
  try {
    co_await _xrayReady(a, xray);
  } catch (...) {
    if (box) QFile::remove(box->configFile);
    throw;
  }
  co_await _dropKeptTun();
  if (boxFailure) std::rethrow_exception(boxFailure);
  co_await _proxyReady(a, *box);
}

// Proves that traffic passes; CONNECTED once it does.
QCoro::Task<> ProcessRunner::_verify(Attempt& a) {
  _step(a, QStringLiteral("checking"), t().stepCheck());
  std::optional<QString> dns;
  if (a.wg && a.tun) dns = settings::dnsProbe();
  // Copied so that the callback does not depend on the lifetime of the attempt.
  const int g = a.gen;
  const bool passed =
      co_await a.diag->verify(clashPort(), a.fresh->secret, [this, g]() { return _gen != g; }, dns, _checkFor);
  // verify also returns false when cancelled, so the generation is compared first; otherwise a
  // cancel would be reported as missing traffic.
  if (_gen != g) throw Cancelled();
  if (!passed) {
    // Exactly 0 bytes means nothing came back, so the message names the WireGuard server as not
    // answering. The unknown value -1 falls through to the general message.
    if (a.wg && a.diag->downloadTotal() == 0) throw NoTrafficError(t().wgNoAnswer(a.server->name));
    throw NoTrafficError(t().noTraffic());
  }
  a.fresh->connected = true;
  _step(a, QStringLiteral("connected"));
  _emit();
  // Tested again because the status hook in _emit can itself cancel or begin a new start, and then
  // _busy and the progress text belong to that.
  if (_gen == g) {
    _busy = false;
    _setStep(std::nullopt);
  }
}

// A start that failed or was superseded: its cores come down and its record goes. Whatever
// broke after a cancel or a newer start was caused by it, and reports as Cancelled.
QCoro::Task<> ProcessRunner::_abandon(Attempt& a, std::exception_ptr& failure) {
  if (_gen != a.gen) failure = std::make_exception_ptr(Cancelled());
  bool cancelled = false;
  try {
    std::rethrow_exception(failure);
  } catch (const Cancelled&) {
    cancelled = true;
  } catch (...) {
  }
  if (a.diag) {
    a.diag->note(cancelled ? QStringLiteral("cancelled by the user") : QStringLiteral("start failed: ") + errorText(failure));
    try {
      std::rethrow_exception(failure);
    } catch (const CoreError& e) {
      if (!cancelled && !e.cause().isEmpty()) a.diag->note(QStringLiteral("cause: ") + e.cause());
    } catch (...) {
    }
  }
  if (a.fresh && _live == a.fresh) {
    _live.reset();
    co_await _down(a.fresh, false);
    co_await _dropKeptTun();
    co_await _removeLive();
    _emit();
  }
  if (_gen == a.gen) {
    _busy = false;
    _setStep(std::nullopt);
  }
  std::rethrow_exception(failure);
}

QCoro::Task<std::optional<QString>> ProcessRunner::_resolveWg(QString host) {
  // A host that is already an IP address needs no lookup and is not remembered.
  if (!QHostAddress(host).isNull()) co_return host;
  const PrefKey<QString> key = keys::wgAddress(host);
  try {
    const QHostInfo info = co_await withTimeout<QHostInfo>(kLookupMs, QStringLiteral("WG lookup"), [&host](QObject* guard, Deferred<QHostInfo> done) {
      QHostInfo::lookupHost(host, guard, [done](const QHostInfo& info) mutable { done.resolve(info); });
    }, _d.clock);
    if (info.error() != QHostInfo::NoError) throw KestroError(info.errorString());
    for (const QHostAddress& a : info.addresses()) {
      if (a.protocol() != QAbstractSocket::IPv4Protocol || a.isLoopback()) continue;
      const QString text = a.toString();
      if (text == QLatin1String("0.0.0.0") || text.startsWith(QLatin1String("10.10.34."))) continue;
      // Remembered for later lookups without making the start wait for the write.
      spawnQuiet(_d.prefs.set(key, text));
      co_return text;
    }
  } catch (const TimeoutError&) {
    wlog(QStringLiteral("WG lookup %1: TimeoutError").arg(host));
  } catch (...) {
    wlog(QStringLiteral("WG lookup %1: LookupError").arg(host));
  }
  // Reached after a timeout, an error or a list without a usable address. With nothing remembered
  // for this host the result is empty, and sing-box is left to resolve the name.
  co_return _d.prefs.find(key);
}

// ---------------------------------------------------------------- stop, cancel, watch

QCoro::Task<> ProcessRunner::stop(bool reconnecting) {
  _busy = true;
  std::exception_ptr failure;
  try {
    // Detached before any wait, so a watch tick still under way sees that _live is no longer its
    // record and drops its result.
    const LivePtr l = std::exchange(_live, nullptr);
    const bool keepTun = reconnecting && l && l->keep && l->tun;
    if (l) co_await _down(l, keepTun);
    if (keepTun) _keptTun = true;
    // On a reconnect the stored record stays. If the app ends before the next start, initialize()
    // still has something to clean up from, including a kept TUN.
    if (!reconnecting) {
      co_await _dropKeptTun();
      co_await _removeLive();
    }
    _emit();
  } catch (...) {
    failure = std::current_exception();
  }
  _busy = false;
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> ProcessRunner::cancel() {
  // Raised before anything is brought down, so the running attempt stops at its next step. Unlike
  // stop(), a cancel never keeps the TUN.
  ++_gen;
  _setStep(std::nullopt);
  std::exception_ptr failure;
  try {
    const LivePtr l = std::exchange(_live, nullptr);
    if (l) co_await _down(l, false);
    co_await _dropKeptTun();
    co_await _removeLive();
    _emit();
  } catch (...) {
    failure = std::current_exception();
  }
  _busy = false;
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> ProcessRunner::watchTick() {
  // One tick can outlast the one-second timer, since it may wait for the service and for the clash
  // API; _watching keeps ticks from overlapping.
  if (!_live || _busy || _watching) co_return;
  // The runner may be destroyed while a tick waits (a command-line run ends).
  const std::weak_ptr<void> alive = _alive;
  _watching = true;
  ++_ticks;
  const LivePtr l = _live;
  CoreOs& os = _d.os;
  bool dead = (l->xray > 0 && !os.alive(l->xray)) || (l->box > 0 && !os.alive(l->box));
  // Process ids are checked on each tick, the service only on every fifth, about every 5 s,
  // because that takes a call to it.
  if (!dead && l->tun && _ticks % 5 == 0) {
    const bool running = co_await _d.service.running();
    dead = !running;
    if (alive.expired()) co_return;
  }
  if (!dead) {
    std::optional<cores::Traffic> traffic;
    try {
      traffic = cores::parseTraffic(co_await clashGet(QString::fromLatin1(cores::kConnectionsPath)));
    } catch (...) {
    }
    // After a wait the runner may be gone, so this test must come before any member is used again.
    if (alive.expired()) co_return;
    if (_live == l) {
      if (traffic) {
        // A total going from 5000 to 6200 gives 1200 for this tick. If the counter restarts and
        // falls to 300, the result is 0 instead of a negative speed.
        const qint64 down = std::max<qint64>(0, traffic->downloadTotal - _downloadTotal);
        const qint64 up = std::max<qint64>(0, traffic->uploadTotal - _uploadTotal);
        _downloadTotal = traffic->downloadTotal;
        _uploadTotal = traffic->uploadTotal;
        _emit(down, up);
      } else {
        // A failed query does not count as a dead core; the connection is reported on with zero
        // speeds.
        _emit();
      }
    }
  } else if (_live == l) {
    wlog(QStringLiteral("core: a core has ended; disconnected"));
    _live.reset();
    // With the kill switch the TUN stays up so that traffic does not pass outside it, and the
    // stored record stays with it for a later cleanup.
    const bool keepTun = l->keep && l->tun;
    co_await _down(l, keepTun);
    if (keepTun) _keptTun = true;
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
  co_return co_await cores::clashGet(clashPort(), _live->secret, path, timeoutMs, _d.clock);
}

QCoro::Task<bool> ProcessRunner::requestPermission() { co_return true; }

QCoro::Task<int> ProcessRunner::connectedDelay() {
  if (!_live) co_return -1;
  // Xray connections are timed by the pinger, WireGuard ones through the running sing-box with a
  // limit of 6000 ms.
  if (!_live->wg) co_return co_await _d.pinger.measure();
  co_return co_await cores::clashDelay(clashPort(), _live->secret, 6000, _d.clock);
}

// A WireGuard server is measured directly only while no WireGuard connection is up. If it is the
// connected one, the tunnel is timed; for any other the last known value is returned, or -1.
QCoro::Task<int> ProcessRunner::delay(ServerPtr server, QList<ServerPtr> servers) {
  if (!server->isWireguard()) co_return co_await _d.pinger.xray(server, servers);
  if (!_live || !_live->wg) co_return co_await _d.pinger.wireguard(*server->wg);
  if (_live->link == server->link) co_return co_await connectedDelay();
  co_return server->ping.value_or(-1);
}

QCoro::Task<> ProcessRunner::setProxyOnly(bool on) {
  // Takes effect at the next start, which copies the flag into its attempt; a running connection
  // keeps its mode.
  _proxyOnly = on;
  co_await _d.prefs.set(keys::proxyOnly, on);
}

}  // namespace kestro

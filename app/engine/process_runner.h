#pragma once
// The core runner: brings one server up and down. A proxy server runs in Xray; in proxy-only
// mode the app's own sing-box serves a mixed proxy on 127.0.0.1:10870 behind the system proxy
// switch. After a start it proves that traffic passes, persists what it started (so that a
// restarted app can adopt or clean it up) and watches the cores every second.
#include <QDateTime>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "kit/clock.h"
#include "kit/prefs.h"
#include "kit/secure_store.h"
#include "engine/configs.h"
#include "engine/core_os.h"
#include "engine/core_runner.h"
#include "engine/cores.h"
#include "engine/diag.h"
#include "engine/pinger.h"
#include "engine/service_client.h"

namespace kestro {

namespace checks {
struct Finding;
}
class ProcessRunner;

// The diagnostics log and traffic verification of one start.
class StartCheck {
 public:
  virtual ~StartCheck() = default;
  // Appends one line to the attempt's log.
  virtual void note(const QString& text) = 0;
  // True when traffic passes; false when it does not within checkForMs or when `cancelled`.
  virtual QCoro::Task<bool> verify(quint16 clashPort, QString secret, std::function<bool()> cancelled,
                                   std::optional<QString> dnsServer, qint64 checkForMs) = 0;
  // Bytes downloaded as sing-box reported them after the verification; -1 while unknown.
  virtual qint64 downloadTotal() const = 0;
};
// Makes the check of a start of `server` (tun: full-VPN mode).
using StartCheckFactory = std::function<std::shared_ptr<StartCheck>(ProcessRunner& runner, const Server& server, bool tun)>;

// 12 characters from a 56-character alphabet without look-alikes, from the system's secure
// random source: the clash API secret.
QString coreSecret();

class ProcessRunner final : public CoreRunner {
 public:
  // The record of the connection that is up or being brought up.
  struct Live {
    bool tun = false;
    bool wg = false;
    QString secret;
    QString front;  // fingerprint of what the TUN core was configured with
    QString link;
    qint64 since = 0;  // ms since the epoch
    qint64 xray = 0;
    qint64 box = 0;
    bool keep = false;
    bool connected = false;  // not persisted
    // Its cores were started by this runner (not persisted): they are ended even before their
    // image is known, e.g. when one never became ready.
    bool startedHere = false;
    // The connection service was asked for this TUN (not persisted): a start that failed before
    // asking has nothing to stop there, and a stuck service would only cost the user 25 s.
    bool serviceAsked = true;
    // Image paths of xray and box when they were started: a process id alone may belong to
    // another program after a reboot.
    QString xrayImage, boxImage;

    Json toJson() const;
    static std::optional<Live> fromJson(const Json& j);
  };
  using LivePtr = std::shared_ptr<Live>;

  static constexpr qint64 kWatchMs = 1000;

  struct Deps {
    Pinger& pinger = CorePinger::I();
    CoreOs& os = CoreOs::I();
    ServiceClient& service = ServiceClient::I();
    Prefs& prefs = Prefs::I();
    SecureStore& secure = SecureStore::I();
    Clock& clock = Clock::I();
    // What the connection diagnostics of each start use.
    Diag::Deps diag;
    // The check of each start; none: the connection diagnostics.
    StartCheckFactory checks;
  };

  ProcessRunner();
  explicit ProcessRunner(Deps deps);
  ~ProcessRunner() override;
  // The process runner, created on first use and never freed.
  static ProcessRunner& I();

  void attach(Hooks hooks) override { _hooks = std::move(hooks); }
  void setCheckFor(qint64 ms) override { _checkFor = ms; }
  QCoro::Task<> initialize() override;
  QCoro::Task<> start(ServerPtr server, QSet<QString> bypass, bool keep) override;
  QCoro::Task<> stop(bool reconnecting = false) override;
  QCoro::Task<> cancel() override;
  QCoro::Task<bool> requestPermission() override;
  QCoro::Task<int> connectedDelay() override;
  QCoro::Task<int> delay(ServerPtr server, QList<ServerPtr> servers) override;
  QCoro::Task<> setProxyOnly(bool on) override;
  bool proxyOnly() const override { return _proxyOnly; }

  // GET from the running sing-box's clash API; fails with CoreError "not connected" without
  // a connection.
  QCoro::Task<Json> clashGet(QString path, qint64 timeoutMs = 2000);
  quint16 clashPort() const;

  // "r2|xray or hash of the WireGuard text|sorted bypass|hash of the sorted server hosts".
  static QString fingerprint(const std::optional<WgConfig>& wg, const QSet<QString>& bypass, const QSet<QString>& hosts);
  // A service error made fit to show: trimmed, at most 160 characters and "…".
  static QString shorten(const std::optional<QString>& error);

  LivePtr live() const { return _live; }
  bool busy() const { return _busy; }
  // Whether a TUN the kill switch kept is up without a connection of its own.
  bool keptTun() const { return _keptTun; }
  // One tick of the watch (the timer calls it every second).
  QCoro::Task<> watchTick();

 private:
  struct Attempt;
  QCoro::Task<> _start(ServerPtr server, QSet<QString> bypass, bool keep, int g);
  QCoro::Task<configs::SingboxOptions> _replacePrevious(Attempt& a, const QSet<QString>& bypass);
  // A core that was started, and the configuration file it reads.
  struct Started {
    cores::Launch launch;
    QString configFile;
  };
  QCoro::Task<> _startXray(Attempt& a);
  QCoro::Task<> _checkCores(const Attempt& a);
  QCoro::Task<> _checkCore(cores::Core core, bool needed);
  [[noreturn]] void _raise(const checks::Finding& finding);
  // CoreError naming the port and its program when one of the core's fixed ports is taken.
  QCoro::Task<> _portsFree(const cores::Launch& launch);
  QCoro::Task<> _startTun(Attempt& a, const configs::SingboxOptions& options, bool keep);
  QCoro::Task<> _startProxy(Attempt& a, configs::SingboxOptions options);
  QCoro::Task<> _startXrayAndProxy(Attempt& a, configs::SingboxOptions options);
  QCoro::Task<Started> _spawnXray(Attempt& a);
  QCoro::Task<> _xrayReady(Attempt& a, Started xray);
  QCoro::Task<Started> _spawnProxy(Attempt& a, configs::SingboxOptions options);
  QCoro::Task<> _proxyReady(Attempt& a, Started box);
  QCoro::Task<> _verify(Attempt& a);
  QCoro::Task<> _abandon(Attempt& a, std::exception_ptr& failure);
  // Starts one core; CoreError(failText) when it cannot run. Its id lands in `pid` at once, so
  // that a failure after that still ends it.
  void _spawn(const cores::Launch& launch, const QString& failText, qint64& pid);
  // Waits for the port of a started core; CoreError(failText) when it does not come up. Then
  // its configuration file goes: the core has read it.
  QCoro::Task<> _ready(Started core, QString failText, qint64 pid, QString& image);
  void _step(const Attempt& a, const QString& name, std::optional<QString> progress = std::nullopt);
  QCoro::Task<bool> _stillUp(const Live& live);
  QCoro::Task<> _down(LivePtr live, bool keepTun);
  QCoro::Task<> _stopService();
  QCoro::Task<> _dropKeptTun();
  QCoro::Task<> _saveLive();
  QCoro::Task<> _removeLive();
  QCoro::Task<std::optional<QString>> _resolveWg(QString host);
  void _emit(qint64 downSpeed = 0, qint64 upSpeed = 0);
  void _setStep(std::optional<QString> text);
  bool _ourProcess(qint64 pid, const QString& image) const;

  Deps _d;
  Hooks _hooks;
  LivePtr _live;
  Timer _watchTimer{_d.clock};
  qint64 _downloadTotal = 0;
  qint64 _uploadTotal = 0;
  qint64 _ticks = 0;
  bool _busy = false;
  bool _watching = false;
  int _gen = 0;
  std::shared_ptr<StartCheck> _diag;
  qint64 _checkFor = 15'000;
  bool _proxyOnly = false;
  // The service's TUN was kept up by the kill switch and belongs to no connection now.
  bool _keptTun = false;
  // Expires with the runner, for work that outlives a start.
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

}  // namespace kestro

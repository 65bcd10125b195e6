#pragma once
// The connection controller: the servers of the selected service, the user's choice, the
// status every screen shows and the connection policies (auto-connect, kill switch, smart
// switch, bypass list). It starts and stops servers only through the core runner.
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "kit/async.h"
#include "kit/clock.h"
#include "kit/json.h"
#include "kit/prefs.h"
#include "kit/secure_store.h"
#include "engine/core_runner.h"
#include "engine/process_runner.h"
#include "servers.h"

namespace kestro {

class Vpn : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString state READ state NOTIFY statusChanged)
  Q_PROPERTY(QString duration READ duration NOTIFY statusChanged)
  Q_PROPERTY(qint64 upSpeed READ upSpeed NOTIFY statusChanged)
  Q_PROPERTY(qint64 downSpeed READ downSpeed NOTIFY statusChanged)
  Q_PROPERTY(qint64 upload READ upload NOTIFY statusChanged)
  Q_PROPERTY(qint64 download READ download NOTIFY statusChanged)
  Q_PROPERTY(QVariantList servers READ serverRows NOTIFY serversChanged)
  Q_PROPERTY(QString serverLink READ serverLinkText NOTIFY serverLinkChanged)
  Q_PROPERTY(bool testing READ testing NOTIFY testingChanged)
  Q_PROPERTY(QString notice READ noticeText NOTIFY noticeChanged)
  Q_PROPERTY(QString step READ stepText NOTIFY stepChanged)
  Q_PROPERTY(bool killSwitch READ killSwitch NOTIFY killSwitchChanged)
  Q_PROPERTY(bool smart READ smart NOTIFY smartChanged)
  Q_PROPERTY(bool autoConnect READ autoConnect NOTIFY autoConnectChanged)
  Q_PROPERTY(int bypassRev READ bypassRev NOTIFY bypassRevChanged)
  Q_PROPERTY(bool ready READ ready NOTIFY readyChanged)

 public:
  struct Deps {
    CoreRunner& core = ProcessRunner::I();
    Prefs& prefs = Prefs::I();
    SecureStore& secure = SecureStore::I();
    Clock& clock = Clock::I();
  };
  struct Ping {
    int ms;
    qint64 at;
  };

  Vpn();
  explicit Vpn(Deps deps, QObject* parent = nullptr);
  ~Vpn() override;

  // The process controller, created on first use and never freed.
  static Vpn& I();

  // Called by the health check after the second failure in a row (at most every 180 s). Set
  // by the home shell to a refresh of the services, cleared when the shell goes away.
  std::function<void()> onStalled;

  // --- observables
  StatusPtr status() const { return _status; }
  QString state() const { return _status->state; }
  QString duration() const { return _status->duration; }
  qint64 upSpeed() const { return _status->upSpeed; }
  qint64 downSpeed() const { return _status->downSpeed; }
  qint64 upload() const { return _status->upload; }
  qint64 download() const { return _status->download; }
  // Servers of the selected service, in service order. A new list object on every publish.
  std::shared_ptr<const QList<ServerPtr>> servers() const { return _servers; }
  QVariantList serverRows() const;
  const std::optional<QString>& serverLink() const { return _serverLink; }
  QString serverLinkText() const { return _serverLink.value_or(QString()); }
  bool testing() const { return _testing; }
  const std::optional<QString>& notice() const { return _notice; }
  QString noticeText() const { return _notice.value_or(QString()); }
  const std::optional<QString>& step() const { return _step; }
  QString stepText() const { return _step.value_or(QString()); }
  bool killSwitch() const { return _killSwitch; }
  bool smart() const { return _smart; }
  bool autoConnect() const { return _autoConnect; }
  int bypassRev() const { return _bypassRev; }
  bool ready() const { return _readyShown; }

  // --- plain state
  const QHash<QString, Ping>& pings() const { return _pings; }
  ServerPtr current() const { return _current; }
  const QSet<QString>& bypass() const { return _bypass; }
  CoreRunner& core() { return _d.core; }

  // --- operations
  // Runs once; a failed run lets the next call try again.
  QCoro::Task<> init();
  // None when connected, "" when a later action superseded this attempt, else the text to show.
  QCoro::Task<std::optional<QString>> connect();
  QCoro::Task<> disconnect();
  QCoro::Task<> cancel();
  QCoro::Task<> switchTo(std::optional<QString> link);
  // Builds the servers of a service record (none: no service).
  void setService(const std::optional<Json>& service);
  QCoro::Task<> choose(std::optional<QString> link);
  QCoro::Task<> linkRenewed(qint64 serviceId);
  QCoro::Task<> serviceChanged();
  QCoro::Task<> bypassChanged();
  QCoro::Task<> modeChanged();
  QCoro::Task<> saveBypass(QSet<QString> entries);
  QCoro::Task<> setKillSwitch(bool on);
  QCoro::Task<> setSmart(bool on);
  QCoro::Task<> setAutoConnect(bool on);
  QCoro::Task<> signOut();
  // Measures every proxy server, in up to two passes.
  QCoro::Task<> testAll();
  // The server with the smallest ping; "2.5x" servers only when no other answered.
  ServerPtr fastest() const;
  bool connected() const { return _status->state == ConnectionStatus::kConnected; }

  // The servers for a service record, with the last pings restored.
  QList<ServerPtr> buildServers(const Json& service) const;

 signals:
  void statusChanged();
  void serversChanged();
  void serverLinkChanged();
  void testingChanged();
  void noticeChanged();
  void stepChanged();
  void killSwitchChanged();
  void smartChanged();
  void autoConnectChanged();
  void bypassRevChanged();
  void readyChanged();
  void currentChanged();
  // A WireGuard server connected (the exit-country learner follows it).
  void wgConnected(const QString& link);

 private:
  struct Once;
  struct Race;

  QCoro::Task<> _init();
  QCoro::Task<std::optional<QString>> _connect(int attempt);
  QCoro::Task<std::optional<QString>> _start(ServerPtr server, qint64 checkForMs = 15000);
  QCoro::Task<ServerPtr> _pickFast();
  QCoro::Task<> _raceWorker(std::shared_ptr<Race> race);
  QCoro::Task<> _testWorker(std::shared_ptr<QList<ServerPtr>> queue, qint64 timeoutMs);
  QCoro::Task<> _ping(ServerPtr server, qint64 timeoutMs);
  QCoro::Task<> _check();
  QCoro::Task<> _runCheck();
  void _onStatus(StatusPtr status);
  void _adopt();
  QCoro::Task<> _reconnect(QString message, ServerPtr server);
  QCoro::Task<std::optional<QString>> _failOver(int attempt, ServerPtr first, std::optional<QString> result);

  void setStatus(StatusPtr s);
  void publishServers(QList<ServerPtr> list);
  void setServerLink(std::optional<QString> link);
  void setTesting(bool on);
  void setNotice(std::optional<QString> text);
  void clearNoticeAfter(qint64 ms);
  void setStep(std::optional<QString> text);
  void setCurrent(ServerPtr s);
  void startCheckTimer();
  ServerPtr findLink(const std::optional<QString>& link) const;
  bool allWireguard() const;

  Deps _d;
  StatusPtr _status = ConnectionStatus::fresh(ConnectionStatus::kDisconnected);
  std::shared_ptr<const QList<ServerPtr>> _servers = std::make_shared<const QList<ServerPtr>>();
  std::optional<QString> _serverLink;
  bool _testing = false;
  std::optional<QString> _notice;
  std::optional<QString> _step;
  bool _killSwitch = false;
  bool _smart = true;
  bool _autoConnect = false;
  QHash<QString, Ping> _pings;
  ServerPtr _current;
  bool _ready = false;
  bool _want = false;
  bool _switching = false;
  bool _stopped = false;
  std::optional<QString> _liveLink;
  QSet<QString> _bypass;
  int _bypassRev = 0;
  Timer _checkTimer{_d.clock};
  std::optional<Deferred<>> _firstStatus;
  bool _readyShown = false;  // the observable `ready`; `_ready` is set before the first status is awaited
  std::shared_ptr<Once> _initOnce;
  int _fails = 0;
  std::optional<qint64> _refreshedAt;
  int _attempt = 0;
  bool _noTraffic = false;

  bool _checking = false;  // a health check is running; the next tick skips
  Timer _noticeTimer{_d.clock};
};

}  // namespace kestro

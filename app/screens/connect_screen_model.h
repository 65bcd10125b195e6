#pragma once
// The connect screen: the big button that connects and disconnects, the status with timer and
// speeds, the data left, warnings about services that ran out, the quick toggles and the row
// of the server that will be used. It drives the controller and owns nothing of the connection
// but a busy flag for its button.
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "desktop.h"
#include "kit/clock.h"
#include "kit/json.h"
#include "kit/prefs.h"
#include "screens/service_dialog.h"
#include "exit_info.h"
#include "update.h"
#include "vpn.h"

namespace kestro {

class Banners;

// The services the screen reads: all of them, the one chosen for connecting, a refresh, and
// change notices. Members left empty read the process services (Services).
struct ScreenServices {
  std::function<QList<Json>()> list;
  // The record chosen for connecting; none without one.
  std::function<std::optional<Json>()> current;
  // Fetches the list anew; bounded by the caller.
  std::function<QCoro::Task<>()> refresh;
  // Calls `changed` after every change of the list or the choice; returns what stops it.
  std::function<std::function<void()>(std::function<void()> changed)> listen;
};

class ConnectScreenModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by Screens")
  Q_PROPERTY(bool connected READ connected NOTIFY changed)
  Q_PROPERTY(bool connecting READ connecting NOTIFY changed)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(QString detailText READ detailText NOTIFY changed)
  Q_PROPERTY(QString downText READ downText NOTIFY changed)
  Q_PROPERTY(QString upText READ upText NOTIFY changed)
  Q_PROPERTY(bool showExit READ showExit NOTIFY changed)
  Q_PROPERTY(QString exitFlag READ exitFlag NOTIFY changed)
  Q_PROPERTY(QString exitText READ exitText NOTIFY changed)
  Q_PROPERTY(QString globeCountry READ globeCountry NOTIFY changed)
  Q_PROPERTY(QString globeLabel READ globeLabel NOTIFY changed)
  // One map per warning line: text, action (its label).
  Q_PROPERTY(QVariantList warnings READ warnings NOTIFY changed)
  // The card shown without an active or finished service; empty: no card.
  Q_PROPERTY(QString noServiceText READ noServiceText NOTIFY changed)
  Q_PROPERTY(bool noServiceBuy READ noServiceBuy NOTIFY changed)
  Q_PROPERTY(bool hasData READ hasData NOTIFY changed)
  Q_PROPERTY(QString dataText READ dataText NOTIFY changed)
  // left / total in 0…1; -1 when the total is not known.
  Q_PROPERTY(double dataFraction READ dataFraction NOTIFY changed)
  Q_PROPERTY(bool dataLow READ dataLow NOTIFY changed)
  Q_PROPERTY(bool hasActive READ hasActive NOTIFY changed)
  // The current-server row.
  Q_PROPERTY(QString rowCategory READ rowCategory NOTIFY changed)
  Q_PROPERTY(QString rowFlag READ rowFlag NOTIFY changed)
  Q_PROPERTY(QString rowName READ rowName NOTIFY changed)
  Q_PROPERTY(QString rowSub READ rowSub NOTIFY changed)
  Q_PROPERTY(bool rowPingShown READ rowPingShown NOTIFY changed)
  Q_PROPERTY(QVariant rowPing READ rowPing NOTIFY changed)
  // Quick toggles.
  Q_PROPERTY(bool bypassOn READ bypassOn NOTIFY changed)
  Q_PROPERTY(QString bypassHelp READ bypassHelp NOTIFY changed)
  // The product's website, as the link at the bottom shows it.
  Q_PROPERTY(QString website READ website CONSTANT)
  Q_PROPERTY(ServiceDialog* serviceDialog READ serviceDialog CONSTANT)

 public:
  static constexpr qint64 kRefreshEveryMs = 12'000;
  static constexpr qint64 kRefreshLimitMs = 15'000;
  static constexpr qint64 kAfterConnectMs = 3'000;

  struct Deps {
    Vpn& vpn = Vpn::I();
    Clock& clock = Clock::I();
    Prefs& prefs = Prefs::I();
    // Where the tray's toggle and connectIfIdle are installed; none: the process's.
    Desktop* desktop = nullptr;
    // The closed service banners; none: the process set.
    Banners* banners = nullptr;
    // Whether the start-up connect was considered in this run; none: the process flag.
    bool* autoDone = nullptr;
    ScreenServices services;
    // The connection-service dialog the view shows; none: the process dialog.
    ServiceDialog* dialog = nullptr;
    // Raises it; true when the caller should connect again. None: the dialog's helperMissing.
    std::function<QCoro::Task<bool>(QObject* screen, bool stuck)> helperMissing;
    // Whether this run follows a self-update; empty: it never does.
    std::function<QCoro::Task<std::optional<AfterUpdate>>()> afterUpdate;
    // The exit of the running tunnel once learned; empty: never learned.
    std::function<std::optional<ExitPlace>()> exit;
    // Opens the renewal of a service; empty: the buy tab instead.
    std::function<void(const Json& service)> renew;
    // Opens the apps screen; empty until it exists.
    std::function<void()> openApps;
    // Opens the servers sheet; empty until it exists.
    std::function<void()> openServers;
    // Shows a short message; none: Feedback.
    std::function<void(const QString&)> toast;
  };

  explicit ConnectScreenModel(QObject* parent = nullptr);
  ConnectScreenModel(Deps deps, QObject* parent = nullptr);
  ~ConnectScreenModel() override;

  // The process flag of the start-up connect.
  static bool& processAutoDone();

  bool connected() const;
  bool connecting() const;
  bool busy() const { return _busy; }
  QString statusText() const;
  QString detailText() const;
  QString downText() const;
  QString upText() const;
  bool showExit() const;
  QString exitFlag() const;
  QString exitText() const;
  QString globeCountry() const;
  QString globeLabel() const;
  QVariantList warnings() const;
  QString noServiceText() const;
  bool noServiceBuy() const;
  bool hasData() const;
  QString dataText() const;
  double dataFraction() const;
  bool dataLow() const;
  bool hasActive() const;
  QString rowCategory() const;
  QString rowFlag() const;
  QString rowName() const;
  QString rowSub() const;
  bool rowPingShown() const;
  QVariant rowPing() const;
  bool bypassOn() const { return !_d.vpn.bypass().isEmpty(); }
  QString bypassHelp() const;
  QString website() const;
  ServiceDialog* serviceDialog() const { return _d.dialog; }

  // Opening: listeners, hooks, init then the start-up connect, the refresh timer (once).
  Q_INVOKABLE void start();
  // The screen is gone: listeners and timer stop, pending work no longer acts on it.
  Q_INVOKABLE void hide();
  // The globe button, the tray and the start-up connect.
  Q_INVOKABLE void press() { spawn(toggle()); }
  Q_INVOKABLE void pullRefresh() { spawnQuiet(refresh(false)); }
  Q_INVOKABLE void pingAll() { spawnQuiet(_d.vpn.testAll()); }
  Q_INVOKABLE void warningAction(int index);
  Q_INVOKABLE void dismissWarning(int index);
  Q_INVOKABLE void toggleKillSwitch();
  Q_INVOKABLE void toggleSmart();
  Q_INVOKABLE void toggleAutoConnect();
  Q_INVOKABLE void openApps();
  Q_INVOKABLE void openServers();
  Q_INVOKABLE void openWebsite();
  // The exit information changed.
  Q_INVOKABLE void exitChanged() { emit changed(); }

  // The steps, for tests to await.
  QCoro::Task<> toggle();
  QCoro::Task<> refresh(bool quiet = true);
  QCoro::Task<> autoConnect();
  void useServices();
  // Starts the button's connect when neither connected nor connecting.
  void connectIfIdle();

 signals:
  void changed();
  // The home shell goes to its buy tab / to a tab.
  void buyRequested();
  void tabRequested(int index);

 private:
  struct Warning {
    Json service;
    bool finished;
  };
  QList<Warning> _warnings() const;
  bool _closed(const Warning& w) const;
  void _close(const QList<Warning>& which);
  QList<Json> _list() const;
  QList<Json> _active() const;
  std::optional<Json> _current() const;
  std::optional<Json> _dataService() const;
  ServerPtr _rowServer() const;
  std::optional<Json> _rowService(const ServerPtr& server) const;
  std::optional<qint64> _firstId() const;
  QString _displayName(const ServerPtr& server) const;
  QString _serverFlag() const;
  void toast(const QString& text);
  bool alive() const { return _shown; }

  Deps _d;
  bool _busy = false;
  int _tap = 0;
  bool _started = false;
  bool _shown = true;
  Timer _timer;
  std::function<void()> _unlisten;
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

}  // namespace kestro

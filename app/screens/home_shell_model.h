#pragma once
// The frame of the signed-in app: four tabs, the buy item, and the background duties that keep
// the account fresh while the shell is shown (refreshes on start, focus, resume, a timer and tab
// changes; the sign-out; configuration files handed to the app; the ways out to buy).
//
// The account side (services, account, sync, notices, updater, the backend's web link) is
// reached through Deps; each is left empty until the part that does it exists, and an empty
// one is work with nothing to do.
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "kit/clock.h"
#include "local_services.h"
#include "notices.h"
#include "promo_banner.h"
#include "vpn.h"

namespace kestro {

class HomeShellModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by Screens")
  Q_PROPERTY(int tab READ tab NOTIFY tabChanged)
  // The banner row above the tabs and the notices' dialogs.
  Q_PROPERTY(PromoBanner* banner READ banner CONSTANT)
  Q_PROPERTY(NoticeQueue* notices READ notices CONSTANT)

 public:
  enum Tab { Connect = 0, Servers = 1, Services = 2, Account = 3 };
  Q_ENUM(Tab)

  static constexpr qint64 kTimerMs = 720'000;
  static constexpr qint64 kSecondTryAfterMs = 6'000;
  static constexpr qint64 kSignOutMs = 8'000;

  struct Deps {
    Clock& clock = Clock::I();
    LocalServices& local = LocalServices::I();
    Vpn& vpn = Vpn::I();
    // Refreshes the services (joining one that runs); yields how many there are.
    std::function<QCoro::Task<int>()> refreshServices;
    // Refreshes the account; fails with ApiError when the backend answers with an error.
    std::function<QCoro::Task<>()> refreshAccount;
    // Forget the cached services and account.
    std::function<QCoro::Task<>()> clearServices;
    std::function<QCoro::Task<>()> clearAccount;
    // The local configs changed; select: the id of the record to select.
    std::function<void(qint64 select)> localChanged;
    // Whether a token is held, and dropping it (which raises the sign-out).
    std::function<bool()> tokenHeld;
    std::function<void()> clearToken;
    // Account sync: start the long poll, reset it when the shell goes, and its message hook.
    std::function<void()> syncStart;
    std::function<void()> syncReset;
    std::function<void(std::function<void(QString)>)> setSyncMessageHook;
    // Notices (the first-run rule on start, the check on resume) and the update check.
    std::function<void()> noticesStart;
    std::function<void()> noticesCheck;
    std::function<void()> updaterCheck;
    // The servers screen's category tab.
    std::function<void(QString)> setServersTab;
    // The paths handed to the app before the shell listened; empty: none.
    std::function<QStringList()> takeFiles;
    // Reads a handed file within the import's limits; none: FileOpen::read.
    std::function<QByteArray(const QString&)> readFile;
    // The backend's personal link to a page of the web site; fails when there is none.
    std::function<QCoro::Task<QString>(QString page, std::optional<qint64> amount)> webLink;
    // The host of the web site (the remembered backend host, else the primary one).
    std::function<QString()> webHost;
    // Opens a URL in the system's handler; false when nothing took it. none: QDesktopServices.
    std::function<bool(const QUrl&)> openUrl;
    // Shows a short message; none: Feedback.
    std::function<void(const QString&)> toast;
    // The promotional banner and the notices' dialogs; none: the process ones.
    PromoBanner* banner = nullptr;
    NoticeQueue* notices = nullptr;
  };

  explicit HomeShellModel(QObject* parent = nullptr);
  HomeShellModel(Deps deps, QObject* parent = nullptr);
  ~HomeShellModel() override;

  int tab() const { return _tab; }
  PromoBanner* banner() const { return _d.banner; }
  NoticeQueue* notices() const { return _d.notices; }

  // Starts the shell's duties (once).
  Q_INVOKABLE void start();
  // The first frame is on screen.
  Q_INVOKABLE void firstFrame();
  // The view is gone or replaced; background work stops acting.
  Q_INVOKABLE void hide();
  // A tap on a navigation item (Buy is not a tab: see openBuy).
  Q_INVOKABLE void selectTab(int index);
  // The window got the focus / the app resumed.
  Q_INVOKABLE void focused();
  Q_INVOKABLE void resumed();
  // Shows the buy sheet.
  Q_INVOKABLE void openBuy();
  // The buy sheet's two ways.
  Q_INVOKABLE void buyOnSite() { openSite(QStringLiteral("buy")); }
  Q_INVOKABLE void buyInBot() { openBot(); }
  // The Telegram bot in the Telegram app, else on the web.
  Q_INVOKABLE void openBot();
  // A page of the web site for the signed-in user.
  void openSite(const QString& page, std::optional<qint64> amount = std::nullopt);
  // The backend ended the sign-in (the sign-out counter moved). Acts once.
  Q_INVOKABLE void signedOut();
  // A configuration file handed to the app.
  Q_INVOKABLE void importFile(const QString& path);

  // What the steps above start, for tests to await.
  QCoro::Task<> backgroundRefresh();
  QCoro::Task<> signOutFlow();
  QCoro::Task<> importFlow(QString path);
  QCoro::Task<> openSiteFlow(QString page, std::optional<qint64> amount);

 signals:
  void tabChanged();
  void buyRequested();
  // The stack goes to the sign-in screen.
  void signInNeeded();

 private:
  void setTab(int index);
  // Services and account refreshes in the background with their limits; failures ignored.
  void refreshBoth(qint64 servicesMs, qint64 accountMs);
  void refreshServicesQuietly(qint64 ms);
  QCoro::Task<int> _services(qint64 ms);
  QCoro::Task<> _account(qint64 ms);
  void toast(const QString& text);

  Deps _d;
  int _tab = 0;
  bool _started = false;
  bool _shown = true;
  bool _signOutHandled = false;
  Timer _timer;
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

}  // namespace kestro

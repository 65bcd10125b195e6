#pragma once
// The account tab: who is signed in and which accounts are linked, the theme, the two desktop
// settings (start at log-in, proxy-only mode), the wallet and its top-up sheet, buying, the ways
// to reach the product's people, signing out, and the hidden copy of the support report.
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "account.h"
#include "api.h"
#include "kit/clock.h"
#include "vpn.h"

namespace kestro {

// The wallet's top-up sheet: a preset or a typed amount, then the site's top-up page.
class WalletSheetModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by AccountModel")
  Q_PROPERTY(QString balanceText READ balanceText NOTIFY changed)
  // One map per preset: amount (text), picked (highlighted).
  Q_PROPERTY(QVariantList presets READ presets NOTIFY changed)
  Q_PROPERTY(QString custom READ custom WRITE setCustom NOTIFY customChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)

 public:
  static constexpr std::array<qint64, 4> kPresets{100'000, 200'000, 500'000, 1'000'000};
  // The largest amount a JSON number carries exactly everywhere (the site reads it in a browser).
  static constexpr qint64 kMaxAmount = 9'007'199'254'740'991;
  static constexpr qint64 kRefreshMs = 10'000;

  struct Deps {
    Account& account = Account::I();
    Clock& clock = Clock::I();
    // Refreshes the account within a limit; none: Account::refresh.
    std::function<QCoro::Task<>(qint64 timeoutMs)> refresh;
    // The site's page for the signed-in user (the home shell's openSite).
    std::function<QCoro::Task<>(QString page, std::optional<qint64> amount)> openSite;
    std::function<void()> openBot;
  };

  explicit WalletSheetModel(QObject* parent = nullptr);
  WalletSheetModel(Deps deps, QObject* parent = nullptr);

  QString balanceText() const;
  QVariantList presets() const;
  QString custom() const { return _custom; }
  // Typing clears the error.
  void setCustom(const QString& text);
  bool busy() const { return _busy; }
  QString error() const { return _error; }
  std::optional<qint64> picked() const { return _picked; }

  // What the custom field reads as: Persian and Arabic-Indic digits count, everything else
  // that is not a digit is dropped. None without digits or below 1; `tooLarge` when the
  // digits make more than kMaxAmount.
  static std::optional<qint64> typedAmount(const QString& text, bool* tooLarge = nullptr);

  // The sheet opens: a fresh sheet, and the account refreshed (failures ignored).
  Q_INVOKABLE void opened();
  Q_INVOKABLE void closed();
  Q_INVOKABLE void pick(int index);
  Q_INVOKABLE void topUp() { spawn(topUpFlow()); }
  Q_INVOKABLE void topUpInBot();

  QCoro::Task<> topUpFlow();

 signals:
  void changed();
  void customChanged();
  void closeRequested();

 private:
  void setError(const QString& text);

  Deps _d;
  std::optional<qint64> _picked;
  QString _custom;
  bool _busy = false;
  bool _open = false;
  QString _error;
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

class AccountModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by Screens")
  Q_PROPERTY(bool hasRecord READ hasRecord NOTIFY changed)
  Q_PROPERTY(QString avatar READ avatar NOTIFY changed)
  Q_PROPERTY(QString name READ name NOTIFY changed)
  Q_PROPERTY(QString detail READ detail NOTIFY changed)
  Q_PROPERTY(bool telegramLinked READ telegramLinked NOTIFY changed)
  Q_PROPERTY(QString telegramStatus READ telegramStatus NOTIFY changed)
  Q_PROPERTY(bool siteLinked READ siteLinked NOTIFY changed)
  Q_PROPERTY(QString balanceText READ balanceText NOTIFY changed)
  Q_PROPERTY(bool autostart READ autostart NOTIFY changed)
  Q_PROPERTY(bool proxyOnly READ proxyOnly NOTIFY changed)
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
  Q_PROPERTY(bool signingOut READ signingOut NOTIFY changed)
  Q_PROPERTY(QString aboutText READ aboutText NOTIFY changed)
  // The site's domain, as the contact rows show it.
  Q_PROPERTY(QString siteDomain READ siteDomain CONSTANT)
  // One map per contact row: badge, title, sub.
  Q_PROPERTY(QVariantList contacts READ contacts NOTIFY changed)
  Q_PROPERTY(WalletSheetModel* wallet READ wallet CONSTANT)

 public:
  static constexpr const char* kChannel = "kestroofficial";

  struct Deps {
    Account& account = Account::I();
    Api& api = Api::I();
    Vpn& vpn = Vpn::I();
    Clock& clock = Clock::I();
    // Refreshes the account within a limit; none: Account::refresh.
    std::function<QCoro::Task<>(qint64 timeoutMs)> refresh;
    // The home shell's ways out: the buy sheet, the bot, a page of the site.
    std::function<void()> openBuy;
    std::function<void()> openBot;
    std::function<QCoro::Task<>(QString page, std::optional<qint64> amount)> openSite;
    // Whether the desktop starts the app at log-in now, and changing that (the entry and the
    // stored choice). None: the desktop's entry and Desktop::setAutostart.
    std::function<bool()> autostartOn;
    std::function<QCoro::Task<>(bool on)> setAutostart;
    // Opens a link with its scheme's handler; none: QDesktopServices.
    std::function<bool(const QUrl&)> openUrl;
    // The host of the web site; none: Net's.
    std::function<QString()> webHost;
    // Puts a text on the clipboard; none: the system clipboard.
    std::function<void(const QString&)> copy;
    // Shows a short message; none: Feedback.
    std::function<void(const QString&)> toast;
    // The app's version name; empty: the build's.
    QString version;
  };

  explicit AccountModel(QObject* parent = nullptr);
  AccountModel(Deps deps, QObject* parent = nullptr);
  ~AccountModel() override;

  bool hasRecord() const { return _d.account.me().has_value(); }
  QString avatar() const;
  QString name() const;
  QString detail() const;
  bool telegramLinked() const;
  QString telegramStatus() const;
  bool siteLinked() const;
  QString balanceText() const;
  bool autostart() const { return _autostart; }
  bool proxyOnly() const { return _proxyOnly; }
  bool refreshing() const { return _refreshing; }
  bool signingOut() const { return _signingOut; }
  QString aboutText() const;
  QString siteDomain() const;
  QVariantList contacts() const;
  WalletSheetModel* wallet() { return &_wallet; }

  // What the report's second line says of a server.
  static QString reportServer(const ServerPtr& server);

  // The screen is gone; nothing acts on it any more.
  Q_INVOKABLE void hide();
  Q_INVOKABLE void refresh() { spawnQuiet(refreshFlow()); }
  // Telegram's "Connect": the dialog, when a record exists; its "Connect" opens the sign-in.
  Q_INVOKABLE void askLinkTelegram();
  Q_INVOKABLE void linkTelegram();
  Q_INVOKABLE void openWebsiteAccount();
  Q_INVOKABLE void toggleAutostart() { spawn(setAutostart(!_autostart)); }
  Q_INVOKABLE void toggleProxyOnly() { spawn(setProxyOnly(!_proxyOnly)); }
  Q_INVOKABLE void openWallet();
  Q_INVOKABLE void openBuy();
  Q_INVOKABLE void contact(int index);
  Q_INVOKABLE void askSignOut() { emit signOutAsked(); }
  Q_INVOKABLE void signOut() { spawn(signOutFlow()); }
  // The about line's long press: asks before anything is copied.
  Q_INVOKABLE void askReport() { emit reportAsked(); }
  Q_INVOKABLE void copyReport();

  QCoro::Task<> refreshFlow();
  QCoro::Task<> setAutostart(bool on);
  QCoro::Task<> setProxyOnly(bool on);
  QCoro::Task<> signOutFlow();

 signals:
  void changed();
  void linkTelegramAsked();
  // The sign-in screen goes on top, in its Telegram link mode.
  void signInRequested();
  void walletRequested();
  void signOutAsked();
  void reportAsked();

 private:
  bool open(const QUrl& url);
  void toast(const QString& text);
  QString webHost() const;

  Deps _d;
  WalletSheetModel _wallet;
  bool _autostart = false;
  bool _proxyOnly = false;
  bool _refreshing = false;
  bool _signingOut = false;
  bool _shown = true;
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

}  // namespace kestro

#pragma once
// The sign-in screen: Telegram (the bot's confirmation, polled; the phone's QR code), Google
// through the browser and its kestro://auth link, e-mail with password, each with the two-step
// code when the backend asks for it, and the way to the configs screen without an account.
//
// The calls to the backend go through `SignIn` and `TelegramWait`; the Deps' functions for
// them are left empty except where a tool (the screenshots) answers in their place.
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "api.h"
#include "desktop.h"
#include "kit/clock.h"
#include "promo_banner.h"
#include "sign_in.h"
#include "vpn.h"

namespace kestro {

class LoginModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by Screens")
  // The promotional banner above the screen.
  Q_PROPERTY(kestro::PromoBanner* banner READ banner CONSTANT)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool waiting READ waiting NOTIFY changed)
  // The bot's link with the code, for the QR code and the browser; empty: none held.
  Q_PROPERTY(QString telegramLink READ telegramLink NOTIFY changed)
  Q_PROPERTY(QString message READ message NOTIFY changed)
  Q_PROPERTY(QString emailMessage READ emailMessage NOTIFY changed)
  Q_PROPERTY(bool codeShown READ codeShown NOTIFY changed)
  // The code field belongs to the Google sign-in (a Google code waits for it), else to e-mail.
  Q_PROPERTY(bool codeForGoogle READ codeForGoogle NOTIFY changed)
  Q_PROPERTY(bool googleConfirmed READ googleConfirmed NOTIFY changed)
  Q_PROPERTY(bool passwordConfirmed READ passwordConfirmed NOTIFY changed)
  // The two-step code field's text, as typed.
  Q_PROPERTY(QString code READ code WRITE setCode NOTIFY codeChanged)
  Q_PROPERTY(bool tunnelUp READ tunnelUp NOTIFY changed)
  // Pushed on top of another screen (the account screen's Telegram link): a back button.
  Q_PROPERTY(bool pushed READ pushed CONSTANT)
  // A handler of tg: links is registered (the QR dialog's text says so).
  Q_PROPERTY(bool telegramInstalled READ telegramInstalled NOTIFY changed)
  Q_PROPERTY(QStringList steps READ steps NOTIFY changed)
  Q_PROPERTY(QString website READ website CONSTANT)

 public:
  static constexpr int kCodeDigits = 6;

  struct Deps {
    Api& api = Api::I();
    SignIn::Deps signIn;
    Clock& clock = Clock::I();
    Vpn& vpn = Vpn::I();
    Links& links = Links::I();
    // The banner the screen shows; none: the process one.
    PromoBanner* banner = nullptr;
    // Whether someone is signed in; none: whether the API holds a token.
    std::function<bool()> signedIn;
    // Whether a handler of tg: links is registered; none: the desktop's.
    std::function<bool()> telegramInstalled;
    // Opens a link with its scheme's handler; false when nothing took it. None: QDesktopServices.
    std::function<bool(const QUrl&)> openUrl;
    // The host of the web site; none: Net's.
    std::function<QString()> webHost;
    // The backend's calls; empty ones go through `api` and SignIn.
    std::function<QCoro::Task<Api::TgStart>()> tgStart;
    TelegramWait::Poll tgPoll;
    std::function<QCoro::Task<QString>(QString code, std::optional<QString> totp)> exchange;
    std::function<QCoro::Task<QString>(QString email, QString password, std::optional<QString> code)> email;
    std::function<QCoro::Task<>(QString token)> finish;
  };

  // What the screen opens with: the codes of a sign-in link, and the Telegram link mode of the
  // account screen (the Telegram sign-in starts at once, with a back button).
  struct Start {
    QString telegramCode;
    QString googleCode;
    bool linkTelegram = false;
  };

  explicit LoginModel(QObject* parent = nullptr);
  LoginModel(Deps deps, Start start, QObject* parent = nullptr);
  ~LoginModel() override;

  PromoBanner* banner() const { return _d.banner; }

  bool busy() const { return _busy; }
  bool waiting() const { return _waiting; }
  QString telegramLink() const { return _tgLink; }
  QString message() const { return _message; }
  QString emailMessage() const { return _emailMessage; }
  bool codeShown() const { return _codeShown; }
  bool codeForGoogle() const { return _codeShown && _pendingGoogle.has_value(); }
  bool googleConfirmed() const { return _googleConfirmed; }
  bool passwordConfirmed() const { return _passwordConfirmed; }
  QString code() const { return _code; }
  // Keeps digits only (Persian and Arabic-Indic ones too), at most six.
  void setCode(const QString& text);
  bool tunnelUp() const { return _d.vpn.connected(); }
  bool pushed() const { return _start.linkTelegram; }
  bool telegramInstalled() const;
  QStringList steps() const;
  QString website() const;

  // The screen is open: a code it was given is acted on, links are listened to.
  Q_INVOKABLE void open();
  // Its first frame is drawn: the Telegram link mode starts the Telegram sign-in.
  Q_INVOKABLE void firstFrame();
  // The screen is gone; nothing acts on it any more.
  Q_INVOKABLE void hide();
  // The app came back to the foreground.
  Q_INVOKABLE void resumed();

  Q_INVOKABLE void telegram() { spawnQuiet(startTelegram()); }
  Q_INVOKABLE void google();
  // The code field's "Confirm": the Google code that waits, with the code typed.
  Q_INVOKABLE void confirmGoogle();
  Q_INVOKABLE void emailLogin(const QString& email, const QString& password) { spawnQuiet(signInByEmail(email, password)); }
  Q_INVOKABLE void otherMethod();
  // The phone's QR dialog, when a link is held.
  Q_INVOKABLE void showQr();
  Q_INVOKABLE void openTelegramLink();
  Q_INVOKABLE void forgot();
  Q_INVOKABLE void signUp();
  Q_INVOKABLE void openWebsite();
  // The configs screen closed with its result: "tg" or "google" starts that sign-in.
  Q_INVOKABLE void configsClosed(const QString& result);

  // The steps, for tests to await.
  QCoro::Task<> startTelegram();
  // confirming: the code field's Confirm, which sends the waiting code again with the code typed.
  QCoro::Task<> exchange(QString googleCode, bool confirming = false);
  QCoro::Task<> signInByEmail(QString email, QString password);
  // A kestro:// link that arrived while the screen is open.
  void link(const QUrl& url);
  // The Telegram code being polled; none when not waiting.
  std::optional<QString> telegramCode() const { return _wait.code(); }

 signals:
  void changed();
  void codeChanged();
  // A sign-in ended with a token: the navigation becomes the home shell.
  void signedIn();
  void qrRequested();

 private:
  void waitFor(QString code);
  QCoro::Task<> finish(QString token);
  bool open(const QUrl& url);
  QString unreachable() const { return SignIn::unreachableText(tunnelUp()); }
  // A sign-in link is acted on only while nobody is signed in here, or after the user began
  // that kind of sign-in on this screen: a link from elsewhere must not swap the account.
  bool expected(bool googleLink) const;
  void setBusy(bool on);
  void setMessage(const QString& text);
  void setEmailMessage(const QString& text);
  void setWaiting(bool on);

  Deps _d;
  Start _start;
  TelegramWait _wait;
  bool _busy = false;
  bool _waiting = false;
  QString _tgLink;
  QString _message;
  QString _emailMessage;
  bool _codeShown = false;
  std::optional<QString> _pendingGoogle;
  bool _googleConfirmed = false;
  bool _passwordConfirmed = false;
  QString _code;
  // Google codes already sent: a link that comes twice is exchanged once.
  QSet<QString> _googleCodes;
  bool _googleBegun = false;
  bool _telegramBegun = false;
  bool _opened = false;
  bool _shown = true;
  bool _finishing = false;
  QMetaObject::Connection _linkListener;
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

}  // namespace kestro

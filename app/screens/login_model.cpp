#include "screens/login_model.h"

#include <QDesktopServices>
#include <QQmlEngine>
#include <QUrlQuery>

#include "kit/async.h"
#include "kit/log.h"
#include "kit/observable.h"
#include "kit/settings.h"
#include "l10n/digits.h"
#include "l10n/lang.h"
#include "net_hosts.h"
#include "os/native.h"

namespace kestro {

namespace {

// Latin 0-9, Persian (U+06F0 to U+06F9) and Arabic-Indic (U+0660 to U+0669) digits count; a digit
// of another script is dropped from the field.
bool isCodeDigit(QChar c) {
  const char16_t u = c.unicode();
  return (u >= u'0' && u <= u'9') || (u >= 0x06F0 && u <= 0x06F9) || (u >= 0x0660 && u <= 0x0669);
}

// What kind of failure a sign-in met, for the log.
QString kindOf(std::exception_ptr e) {
  // Needs a non-null exception, as rethrowing a null one is undefined. Handlers are tried from the
  // top and the first that fits names the kind, so the general ones stay last.
  try {
    std::rethrow_exception(e);
  } catch (const TimeoutError&) {
    return QStringLiteral("timeout");
  } catch (const BadAnswer&) {
    return QStringLiteral("bad answer");
  } catch (const KestroError&) {
    return QStringLiteral("network");
  } catch (...) {
    return QStringLiteral("error");
  }
}

}  // namespace

LoginModel::LoginModel(QObject* parent) : LoginModel(Deps{}, Start{}, parent) {}

// Empty Deps are filled with the real calls. _wait is built from _d in the initializer list, so _d
// must stay declared before it. The default lambdas capture the address of the Api object rather
// than this model, so a call still running does not depend on the model's life.
LoginModel::LoginModel(Deps deps, Start start, QObject* parent)
    : QObject(parent),
      _d(std::move(deps)),
      _start(std::move(start)),
      _wait(_d.tgPoll ? _d.tgPoll : TelegramWait::Poll([api = &_d.api](QString code) { return api->tgPoll(std::move(code)); }),
            _d.clock) {
  if (!_d.tgStart) _d.tgStart = [api = &_d.api] { return api->tgStart(); };
  if (!_d.banner) _d.banner = &PromoBanner::I();
  // Keeps the QML engine from ever deleting the banner, which is shared and outlives this screen.
  QQmlEngine::setObjectOwnership(_d.banner, QQmlEngine::CppOwnership);
  if (!_d.exchange)
    _d.exchange = [api = &_d.api](QString code, std::optional<QString> totp) { return api->exchange(std::move(code), std::move(totp)); };
  if (!_d.email)
    _d.email = [deps = _d.signIn](QString email, QString password, std::optional<QString> code) -> QCoro::Task<QString> {
      // The captured deps live in the lambda, not in the coroutine's frame; they are read here,
      // before the first co_await, and the local SignIn then lasts until the call ends.
      SignIn signIn(deps);
      co_return co_await signIn.email(std::move(email), std::move(password), std::move(code));
    };
  if (!_d.finish)
    _d.finish = [deps = _d.signIn](QString token) -> QCoro::Task<> {
      SignIn signIn(deps);
      co_await signIn.finish(std::move(token));
    };
  if (!_d.signedIn) _d.signedIn = [api = &_d.api] { return api->token().has_value(); };
  if (!_d.telegramInstalled) _d.telegramInstalled = [] { return hasProtocol("tg"); };
  if (!_d.webHost) _d.webHost = [] { return Net::I().webHost(); };

  // Confirmation leaves waiting on while finish() keeps the token; a refusal or a timeout turns it
  // off and says why.
  connect(&_wait, &TelegramWait::confirmed, this, [this](const QString& token) { spawnQuiet(finish(token)); });
  connect(&_wait, &TelegramWait::refused, this, [this](const QString& text) {
    setWaiting(false);
    setMessage(text);
  });
  connect(&_wait, &TelegramWait::timedOut, this, [this] {
    setWaiting(false);
    setMessage(t().loginTimeout());
  });
  // tunnelUp and the translated steps have changed() as their notifier, so a VPN or language
  // change has to raise it for the view to read them again.
  connect(&_d.vpn, &Vpn::statusChanged, this, &LoginModel::changed);
  connect(&Lang::I(), &Lang::codeChanged, this, &LoginModel::changed);
}

// hide() does nothing the second time, so it may already have been called by the view. _alive goes
// with the members after this, which is what the suspended coroutines notice.
LoginModel::~LoginModel() { hide(); }

// ---------------------------------------------------------------- state

void LoginModel::setBusy(bool on) {
  if (assignChanged(_busy, on)) emit changed();
}

void LoginModel::setMessage(const QString& text) {
  if (assignChanged(_message, text)) emit changed();
}

void LoginModel::setEmailMessage(const QString& text) {
  if (assignChanged(_emailMessage, text)) emit changed();
}

void LoginModel::setWaiting(bool on) {
  if (assignChanged(_waiting, on)) emit changed();
}

// Keeps the first six digits in the script they were typed in: "12-34 5678" becomes "123456".
void LoginModel::setCode(const QString& text) {
  QString digits;
  for (const QChar c : text)
    if (isCodeDigit(c) && digits.size() < kCodeDigits) digits += c;
  // The field shows what was kept, even when that is what it held before.
  _code = digits;
  emit codeChanged();
}

// A failing lookup counts as not installed, which leads startTelegram() to the QR code.
bool LoginModel::telegramInstalled() const {
  try {
    return _d.telegramInstalled();
  } catch (...) {
    return false;
  }
}

QStringList LoginModel::steps() const {
  return {faDigits(1) + QStringLiteral(". ") + t().step1(), faDigits(2) + QStringLiteral(". ") + t().step2(),
          faDigits(3) + QStringLiteral(". ") + t().step3()};
}

QString LoginModel::website() const { return settings::mainDomain(); }

// A handler that throws and one that declines both give false, so callers have a single failure to
// deal with.
bool LoginModel::open(const QUrl& url) {
  try {
    return _d.openUrl ? _d.openUrl(url) : QDesktopServices::openUrl(url);
  } catch (...) {
    return false;
  }
}

// ---------------------------------------------------------------- opening and closing

void LoginModel::open() {
  if (_opened || !_shown) return;
  _opened = true;
  // Kept so that hide() can cut it while the model itself lives on.
  _linkListener = connect(&_d.links, &Links::received, this, [this](const QUrl& url) { link(url); });
  // The codes of the start link: the user saw this screen come up for them.
  if (!_start.telegramCode.isEmpty()) {
    // Start codes skip expected(), but the flag is still set so that a later link of the same kind
    // passes it.
    _telegramBegun = true;
    waitFor(_start.telegramCode);
  }
  if (!_start.googleCode.isEmpty()) {
    _googleBegun = true;
    spawnQuiet(exchange(_start.googleCode));
  }
}

void LoginModel::firstFrame() {
  if (_start.linkTelegram && _shown) telegram();
}

void LoginModel::hide() {
  // Calls already under way are not stopped here; they see _shown when they resume, and finish()
  // then emits no signedIn().
  if (!_shown) return;
  _shown = false;
  _wait.cancel();
  disconnect(_linkListener);
}

void LoginModel::resumed() {
  if (_shown && _waiting) _wait.pollNow();
}

bool LoginModel::expected(bool googleLink) const {
  if (!_d.signedIn()) return true;
  return googleLink ? _googleBegun : _telegramBegun;
}

void LoginModel::link(const QUrl& url) {
  if (!_shown || url.scheme() != QLatin1String("kestro")) return;
  const QUrlQuery query(url);
  if (url.host() == QLatin1String("login") && query.hasQueryItem(QStringLiteral("c"))) {
    const QString code = query.queryItemValue(QStringLiteral("c"), QUrl::FullyDecoded);
    if (code.isEmpty()) return;
    if (!expected(false)) {
      wlog(QStringLiteral("sign-in link ignored: signed in, no Telegram sign-in begun here"));
      return;
    }
    waitFor(code);
  } else if (url.host() == QLatin1String("auth") && query.hasQueryItem(QStringLiteral("code"))) {
    const QString code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    if (code.isEmpty()) return;
    if (!expected(true)) {
      wlog(QStringLiteral("sign-in link ignored: signed in, no Google sign-in begun here"));
      return;
    }
    spawnQuiet(exchange(code));
  }
}

// ---------------------------------------------------------------- Telegram

void LoginModel::waitFor(QString code) {
  setMessage(QString());
  // Set before the wait starts, because the handlers of its signals clear it; set afterwards, it
  // could overwrite an early refusal.
  setWaiting(true);
  _wait.start(std::move(code));
}

QCoro::Task<> LoginModel::startTelegram() {
  if (_busy || !_shown) co_return;
  const std::weak_ptr<int> alive = _alive;
  _telegramBegun = true;
  // Stops the previous code's poll, so an old attempt cannot finish while a new code is being
  // asked for.
  _wait.cancel();
  setBusy(true);
  setMessage(QString());
  setWaiting(false);
  // With the old link dropped, showQr() does nothing until the new one has arrived.
  if (assignChanged(_tgLink, QString())) emit changed();
  std::optional<Api::TgStart> started;
  std::optional<ApiError> refused;
  std::exception_ptr failure;
  try {
    QCoro::Task<Api::TgStart> call = _d.tgStart();
    started = co_await std::move(call);
  } catch (const ApiError& e) {
    refused = e;
  } catch (...) {
    failure = std::current_exception();
  }
  // The failure was only stored above, so this one check stands before any member is touched,
  // whichever way the call ended.
  if (alive.expired()) co_return;
  if (refused) {
    wlog(QStringLiteral("tg login start: %1 %2").arg(refused->status).arg(refused->error));
    setMessage(refused->error);
  } else if (failure) {
    wlog(QStringLiteral("tg login start: ") + errorText(failure));
    setMessage(unreachable());
  } else if (_shown) {
    // Only a link we would open ourselves is shown or opened; else the bot's own web link.
    _tgLink = SignIn::showableLink(started->url) ? started->url : SignIn::botWebLink(started->code);
    emit changed();
    waitFor(started->code);
    if (telegramInstalled()) {
      // The second open() runs only when the first returned false: the app link, then the web
      // link, and the QR code if both fail.
      const bool opened = open(SignIn::botAppLink(started->code)) || open(QUrl(_tgLink));
      // Only the first four characters of the code reach the log.
      wlog(QStringLiteral("tg login: code %1… opened=%2").arg(started->code.left(4), opened ? QStringLiteral("true") : QStringLiteral("false")));
      if (!opened) emit qrRequested();
    } else {
      emit qrRequested();
    }
  }
  setBusy(false);
}

void LoginModel::otherMethod() {
  _wait.cancel();
  setWaiting(false);
}

void LoginModel::showQr() {
  if (!_tgLink.isEmpty()) emit qrRequested();
}

void LoginModel::openTelegramLink() {
  if (SignIn::showableLink(_tgLink)) open(QUrl(_tgLink));
}

// ---------------------------------------------------------------- Google

void LoginModel::google() {
  setMessage(QString());
  _wait.cancel();
  setWaiting(false);
  _googleBegun = true;
  if (!open(QUrl(QStringLiteral("https://%1/api/google/start?app=1").arg(_d.webHost())))) setMessage(t().browserFailed());
}

void LoginModel::confirmGoogle() {
  if (_pendingGoogle) spawnQuiet(exchange(*_pendingGoogle, true));
}

// With two-step on, link G is sent without a code, the refusal stores G in _pendingGoogle and
// shows the field, and Confirm sends G again with the digits. A second link with G is then
// dropped, and so is a Confirm for any code but the waiting one.
QCoro::Task<> LoginModel::exchange(QString googleCode, bool confirming) {
  if (!_shown) co_return;
  const bool again = _pendingGoogle == googleCode;
  // The same link twice (a second click, a browser that opens it twice) is sent once; only
  // the code field's Confirm sends a code again.
  if (confirming ? !again : _googleCodes.contains(googleCode)) co_return;
  // Added before the call, so a copy that arrives while the first is awaited is already known.
  _googleCodes.insert(googleCode);
  const std::weak_ptr<int> alive = _alive;
  setBusy(true);
  setMessage(QString());
  std::optional<QString> totp;
  // The typed digits go only with the Google code they were asked for; a new code starts without
  // them.
  if (_codeShown && again) totp = latinDigits(_code.trimmed());
  QString token;
  std::optional<ApiError> refused;
  std::exception_ptr failure;
  try {
    QCoro::Task<QString> call = _d.exchange(googleCode, totp);
    token = co_await std::move(call);
  } catch (const ApiError& e) {
    refused = e;
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired()) co_return;
  if (refused) {
    // Read before _pendingGoogle changes. The first request for a code is a prompt, so it shows no
    // error; a refusal of the typed code does.
    const bool firstAsk = refused->totp && !_pendingGoogle;
    // A refusal that asks for no code forgets the waiting one and closes the field.
    _pendingGoogle = refused->totp ? std::optional<QString>(googleCode) : std::nullopt;
    _codeShown = refused->totp;
    _googleConfirmed = refused->totp;
    emit changed();
    setMessage(firstAsk ? QString() : refused->error);
  } else if (failure) {
    // _pendingGoogle is left as it was, so after a network failure Confirm can send the same code
    // again.
    wlog(QStringLiteral("google exchange: ") + kindOf(failure) + QLatin1Char(' ') + errorText(failure).section(QLatin1Char('\n'), 0, 0));
    setMessage(unreachable());
  }
  if (!refused && !failure) {
    co_await finish(std::move(token));
    if (alive.expired()) co_return;
  }
  setBusy(false);
}

// ---------------------------------------------------------------- e-mail

QCoro::Task<> LoginModel::signInByEmail(QString email, QString password) {
  if (_busy || !_shown) co_return;
  // Only the address is normalised; the password goes out exactly as typed.
  const QString address = email.trimmed().toLower();
  if (address.isEmpty() || password.isEmpty()) {
    setEmailMessage(t().enterEmailPass());
    co_return;
  }
  const std::weak_ptr<int> alive = _alive;
  setBusy(true);
  setMessage(QString());
  setEmailMessage(QString());
  std::optional<QString> code;
  // Without the field on screen no value is passed at all, which differs from passing an empty
  // code.
  if (_codeShown) code = latinDigits(_code.trimmed());
  QString token;
  std::optional<ApiError> refused;
  std::exception_ptr failure;
  try {
    QCoro::Task<QString> call = _d.email(address, password, code);
    token = co_await std::move(call);
  } catch (const ApiError& e) {
    refused = e;
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired()) co_return;
  if (refused) {
    const bool firstAsk = refused->totp && !_codeShown;
    // The field is only ever opened here, so a later refusal such as a wrong password leaves it in
    // place.
    if (refused->totp) _codeShown = true;
    if (firstAsk) _passwordConfirmed = true;
    emit changed();
    setEmailMessage(firstAsk ? QString() : SignIn::emailErrorText(*refused));
  } else if (failure) {
    setEmailMessage(unreachable());
  } else {
    co_await finish(std::move(token));
    if (alive.expired()) co_return;
  }
  setBusy(false);
}

// ---------------------------------------------------------------- finishing

QCoro::Task<> LoginModel::finish(QString token) {
  // A poll and a link may both bring a token; the first one signs in.
  if (_finishing || !_shown) co_return;
  // Set before the first co_await, so a second token arriving during the save finds it.
  _finishing = true;
  const std::weak_ptr<int> alive = _alive;
  _wait.cancel();
  std::exception_ptr failure;
  try {
    QCoro::Task<> done = _d.finish(std::move(token));
    co_await std::move(done);
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired()) co_return;
  // Cleared on failure too, so another attempt can finish.
  _finishing = false;
  if (failure) {
    // The token could not be kept (the secure store refused): still signed out.
    wlog(QStringLiteral("sign-in: token not saved: ") + errorText(failure));
    setMessage(t().netError());
    // The poll was cancelled above, so nothing else would end the waiting state.
    setWaiting(false);
    co_return;
  }
  // Comes last because a slot may destroy the model; the callers check _alive again for the same
  // reason.
  if (_shown) emit signedIn();
}

// ---------------------------------------------------------------- links out

void LoginModel::forgot() { open(QUrl(QStringLiteral("https://%1/app#/forgot").arg(_d.webHost()))); }

void LoginModel::signUp() { open(QUrl(QStringLiteral("https://%1/app#/signup").arg(_d.webHost()))); }

void LoginModel::openWebsite() { open(QUrl(QStringLiteral("https://") + _d.webHost())); }

// Any other result, such as a plain close, starts nothing.
void LoginModel::configsClosed(const QString& result) {
  if (result == QLatin1String("tg"))
    telegram();
  else if (result == QLatin1String("google"))
    google();
}

}  // namespace kestro

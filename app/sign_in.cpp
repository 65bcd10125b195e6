/*
 * Carries out the sign-in steps that need no screen. SignIn obtains a token by e-mail and, in
 * finish(), clears the previous account's data before keeping the new token. TelegramWait polls
 * for a confirmation until it is confirmed, refused, timed out or cancelled. Its generation
 * counter ties each poll to the wait it began in, so late answers are dropped.
 */
#include "sign_in.h"

#include <QUrl>

#include "kit/async.h"
#include "kit/log.h"
#include "kit/settings.h"
#include "l10n/digits.h"
#include "l10n/lang.h"

namespace kestro {

SignIn::SignIn() : SignIn(Deps{}) {}

SignIn::SignIn(Deps deps) : _d(deps) {}

QCoro::Task<QString> SignIn::email(QString address, QString password, std::optional<QString> code) {
  const QString mail = address.trimmed().toLower();
  std::optional<QString> twoStep;
  if (code) twoStep = code->trimmed();
  try {
    co_return co_await _d.api.login(mail, password, twoStep);
  } catch (const ApiError& e) {
    const QString latin = latinDigits(password);
    // Only a plain refusal of a password that the conversion changes is retried: "۱۲۳" is sent
    // again as "123", while "123" fails at once. The second call stands after the handler because
    // co_await is not allowed inside one.
    if (e.status != 409 || e.totp || latin == password) throw;
  }
  co_return co_await _d.api.login(mail, latinDigits(password), twoStep);
}

QCoro::Task<> SignIn::finish(QString token) {
  // QCoro tasks start when called, so both clears run side by side. The token is saved last, and
  // not at all if either clear throws.
  QCoro::Task<> services = _d.services.clearSaved();
  QCoro::Task<> account = _d.account.clearSaved();
  co_await std::move(services);
  co_await std::move(account);
  co_await _d.api.saveToken(std::move(token));
}

QString SignIn::emailErrorText(const ApiError& e) {
  if (e.status == 409 && !e.totp && e.error.contains(QStringLiteral("اشتباه")))
    return e.error + QLatin1Char('\n') + t().loginWrongHint();
  return e.error;
}

QString SignIn::unreachableText(bool tunnelUp) { return tunnelUp ? t().netError() : t().serverBlocked(); }

bool SignIn::showableLink(const QString& url) {
  const QUrl u(url, QUrl::StrictMode);
  if (!u.isValid()) return false;
  const QString scheme = u.scheme().toLower();
  return (scheme == QLatin1String("https") && !u.host().isEmpty()) || scheme == QLatin1String("tg");
}

QUrl SignIn::botAppLink(const QString& code) {
  return QUrl(QStringLiteral("tg://resolve?domain=KestroBot&start=app_") + QString::fromLatin1(QUrl::toPercentEncoding(code)));
}

QString SignIn::botWebLink(const QString& code) {
  return QStringLiteral("https://%1/KestroBot?start=app_%2").arg(settings::tgLinkHost(), QString::fromLatin1(QUrl::toPercentEncoding(code)));
}

// ---------------------------------------------------------------- Telegram

TelegramWait::TelegramWait(Api& api, Clock& clock) : TelegramWait([&api](QString code) { return api.tgPoll(std::move(code)); }, clock) {}

TelegramWait::TelegramWait(Poll poll, Clock& clock) : _pollOnce(std::move(poll)), _clock(clock), _timer(clock) {}

TelegramWait::~TelegramWait() { cancel(); }

void TelegramWait::start(QString code) {
  hideInLog(code);
  _code = std::move(code);
  // A poll still waiting for the earlier code finds another generation when it resumes, and leaves
  // the new wait's `_inFlight` alone.
  ++_generation;
  _inFlight = false;  // a poll of the code before is no longer ours
  _deadline = _clock.nowMs() + kWaitMs;
  _timer.start(kPollEveryMs, [this] { pollNow(); }, true);
  pollNow();
}

void TelegramWait::pollNow() {
  if (_inFlight || !_code) return;
  spawnQuiet(_poll());
}

void TelegramWait::cancel() {
  _timer.stop();
  _code.reset();
  ++_generation;
}

QCoro::Task<> TelegramWait::_poll() {
  const std::weak_ptr<int> alive = _alive;
  const int generation = _generation;
  // The deadline is checked only when a poll begins, so `timedOut` comes with the first one at or
  // after 600 s.
  if (_clock.nowMs() >= _deadline) {
    cancel();
    emit timedOut();
    co_return;
  }
  _inFlight = true;
  // Copied, because cancel() or start() may change `_code` while the poll is waiting.
  const QString code = *_code;
  std::optional<QString> token;
  std::optional<QString> refusal;
  try {
    QCoro::Task<std::optional<QString>> poll = _pollOnce(code);
    token = co_await std::move(poll);
  } catch (const ApiError& e) {
    if (e.status == 409) refusal = e.error;
  } catch (...) {
    // Silent: the next tick polls again until the deadline.
  }
  // `alive` comes first: once the object is gone, `_generation` must not be read.
  if (alive.expired() || generation != _generation) co_return;
  _inFlight = false;
  if (token) {
    // Cancelled before the signal, so a slot may call start() again without its new wait being
    // stopped here.
    cancel();
    emit confirmed(*token);
  } else if (refusal) {
    cancel();
    emit refused(*refusal);
  }
}

}  // namespace kestro

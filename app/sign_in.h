#pragma once
// The sign-in calls without their screen, shared by the sign-in screen and kestro-cli: the
// e-mail sign-in with its retry for digits typed on a Persian keyboard, finishing a sign-in,
// the texts of its failures, and the wait for the Telegram bot's confirmation.
#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

#include "account.h"
#include "api.h"
#include "kit/clock.h"
#include "services.h"

namespace kestro {

class SignIn {
 public:
  struct Deps {
    Api& api = Api::I();
    Services& services = Services::I();
    Account& account = Account::I();
  };

  SignIn();
  explicit SignIn(Deps deps);

  // POST /app/login with the e-mail trimmed and lower-cased and the password as typed. A
  // refusal (409 without `totp`) of a password holding Persian or Arabic digits is tried once
  // more with ASCII digits, and that answer counts. Fails with ApiError or the transport's error.
  QCoro::Task<QString> email(QString address, QString password, std::optional<QString> code = std::nullopt);
  // A token was given: the account's caches go (another account may have been here before),
  // then the token is kept.
  QCoro::Task<> finish(QString token);

  // What an e-mail sign-in's ApiError shows: the backend's text, with a hint after a wrong
  // password that may belong to a Google sign-up.
  static QString emailErrorText(const ApiError& e);
  // The text of a sign-in that did not reach the backend.
  static QString unreachableText(bool tunnelUp);
  // Links shown as text or QR code: https and tg only.
  static bool showableLink(const QString& url);
  // The bot's links for a sign-in code: in the Telegram app, and on Telegram's web host.
  static QUrl botAppLink(const QString& code);
  static QString botWebLink(const QString& code);

 private:
  Deps _d;
};

// Waiting for the user to confirm a Telegram sign-in code in the bot: one poll at once, then
// every 2 s, one at a time, for at most 600 s.
class TelegramWait : public QObject {
  Q_OBJECT

 public:
  static constexpr qint64 kPollEveryMs = 2'000;
  static constexpr qint64 kWaitMs = 600'000;

  // One poll: the token once the user confirmed in the bot.
  using Poll = std::function<QCoro::Task<std::optional<QString>>(QString code)>;

  explicit TelegramWait(Api& api = Api::I(), Clock& clock = Clock::I());
  TelegramWait(Poll poll, Clock& clock);
  ~TelegramWait() override;

  // Begins (or begins again) waiting for this code.
  void start(QString code);
  // One poll now, unless one is running (the app came back to the foreground).
  void pollNow();
  // Stops waiting; no poll starts after this.
  void cancel();
  bool waiting() const { return _code.has_value(); }
  const std::optional<QString>& code() const { return _code; }

 signals:
  void confirmed(const QString& token);
  // The backend refused the code (409); its text.
  void refused(const QString& error);
  void timedOut();

 private:
  QCoro::Task<> _poll();

  Poll _pollOnce;
  Clock& _clock;
  Timer _timer;
  std::optional<QString> _code;
  qint64 _deadline = 0;
  bool _inFlight = false;
  int _generation = 0;
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

}  // namespace kestro

// The sign-in calls through the real API client and transport against the backend's stand-in:
// the e-mail sign-in's retry for Persian digits, finishing a sign-in, and the Telegram wait on
// the manual clock (a poll every 2 s, one at a time, cancelled or ended by the backend or the
// 600 s limit).
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "account.h"
#include "api.h"
#include "l10n/lang.h"
#include "local_services.h"
#include "services.h"
#include "sign_in.h"
#include "stand-ins/backend/backend_api.h"
#include "support/backend_stand_in.h"
#include "test_support.h"

namespace kestro {
namespace {

using test::BackendApiStandIn;
using test::BackendWorld;

using test::pumpUntil;

const char* kWorld = R"json({"accounts": [
  {"email": "digits@example.com", "password": "pass1403", "me": {"id": 1, "name": "D"}, "services": []},
  {"email": "two@example.com", "password": "Two-pass", "totp": "135790", "me": {"id": 2}, "services": []},
  {"email": "tg@example.com", "telegram": true, "me": {"id": 3, "name": "T"}, "services": []}]})json";

struct Stage {
  Stage() : world(clock), backend(parseJson(QByteArray(kWorld))) {
    backend.serveOn(world.cluster);
    world.net->_worked(QStringLiteral("main.test"));
    world.net->_triedMain();
  }
  ~Stage() { pumpUntil([] { return false; }, 50); }
  int polls() { return int(backend.served(QStringLiteral("/api/app/tg/poll")).size()); }
  // Every poll so far got its answer, and the client had time to read it.
  bool answered() {
    const QList<test::ServedRequest> all = backend.served(QStringLiteral("/api/app/tg/poll"));
    if (all.isEmpty() || all.last().status == 0) return false;
    pumpUntil([] { return false; }, 20);
    return true;
  }

  ManualClock clock;
  BackendWorld world;
  BackendApiStandIn backend;
  Api api{{.secure = world.data.secure, .prefs = world.data.prefs(), .clock = clock, .net = world.deps()}};
  LocalServices local{{.secure = world.data.secure, .clock = clock, .net = world.deps()}};
  Services services{{.api = api, .local = local, .prefs = world.data.prefs(), .secure = world.data.secure, .clock = clock}};
  Account account{{.api = api, .prefs = world.data.prefs()}};
  SignIn signIn{{.api = api, .services = services, .account = account}};
};

// The sign-in's outcome: the token, or the ApiError it failed with.
struct Outcome {
  std::optional<QString> token;
  std::optional<ApiError> error;
};

Outcome outcome(QCoro::Task<QString> task) {
  TaskProbe<QString> probe(std::move(task));
  EXPECT_TRUE(pumpUntil([&] { return probe.done(); }));
  try {
    return {probe.get(), std::nullopt};
  } catch (const ApiError& e) {
    return {std::nullopt, e};
  }
}

}  // namespace

TEST(SignIn, APersianDigitPasswordIsTriedOnceMoreInAsciiDigits) {
  Stage s;
  // Typed on a Persian keyboard: refused, then accepted in ASCII digits.
  Outcome o = outcome(s.signIn.email(QStringLiteral(" Digits@Example.COM "), QStringLiteral("pass۱۴۰۳")));
  ASSERT_TRUE(o.token) << (o.error ? o.error->error.toStdString() : "");
  QList<test::ServedRequest> sent = s.backend.served(QStringLiteral("/api/app/login"));
  ASSERT_EQ(sent.size(), 2);
  EXPECT_EQ(parseJson(sent[0].body)["email"], "digits@example.com");
  EXPECT_EQ(parseJson(sent[1].body)["password"], "pass1403");
  EXPECT_EQ(parseJson(sent[1].body)["device"], Api::kDevice);

  // ASCII digits only: a refusal is not sent again, and shows the hint for Google accounts.
  s.backend.clearLog();
  o = outcome(s.signIn.email(QStringLiteral("digits@example.com"), QStringLiteral("wrong1403")));
  ASSERT_TRUE(o.error);
  EXPECT_EQ(s.backend.served(QStringLiteral("/api/app/login")).size(), 1);
  const test::ScopedLanguage en(QStringLiteral("en"));
  EXPECT_EQ(SignIn::emailErrorText(*o.error),
            QString::fromUtf8(BackendApiStandIn::kWrongLogin) + QLatin1Char('\n') + t().loginWrongHint());
}

TEST(SignIn, TheTwoStepCodeIsAskedForThenSentWithTheSignIn) {
  Stage s;
  Outcome o = outcome(s.signIn.email(QStringLiteral("two@example.com"), QStringLiteral("Two-pass")));
  ASSERT_TRUE(o.error);
  EXPECT_TRUE(o.error->totp);
  EXPECT_EQ(o.error->status, 409);
  // A wrong code: asked again, with the backend's own text.
  o = outcome(s.signIn.email(QStringLiteral("two@example.com"), QStringLiteral("Two-pass"), QStringLiteral("000000")));
  ASSERT_TRUE(o.error);
  EXPECT_EQ(SignIn::emailErrorText(*o.error), QString::fromUtf8(BackendApiStandIn::kTotpWrong));
  o = outcome(s.signIn.email(QStringLiteral("two@example.com"), QStringLiteral("Two-pass"), QStringLiteral(" 135790 ")));
  ASSERT_TRUE(o.token);

  // Finishing keeps the token and drops what another account left here.
  test::run(s.world.data.prefs().set(keys::meCache, QStringLiteral(R"({"id":99,"name":"someone else"})")));
  s.account.loadSaved();
  test::run(s.signIn.finish(*o.token));
  EXPECT_EQ(s.api.token(), o.token);
  EXPECT_EQ(s.world.data.secure.values().value(keys::appToken.name), *o.token);
  EXPECT_FALSE(s.account.me());
  EXPECT_FALSE(s.world.data.prefs().contains(keys::meCache));
  EXPECT_EQ(s.backend.accountOf(*o.token), QStringLiteral("two@example.com"));
}

TEST(TelegramWait, PollsEveryTwoSecondsUntilTheBotConfirms) {
  Stage s;
  const Api::TgStart started = test::run(s.api.tgStart());
  TelegramWait wait(s.api, s.clock);
  std::optional<QString> token;
  QObject::connect(&wait, &TelegramWait::confirmed, [&](const QString& t) { token = t; });
  wait.start(started.code);
  ASSERT_TRUE(pumpUntil([&] { return s.polls() == 1; }));  // one at once
  s.clock.advance(1'999);
  pumpUntil([] { return false; }, 50);
  EXPECT_EQ(s.polls(), 1);
  s.clock.advance(1);
  ASSERT_TRUE(pumpUntil([&] { return s.polls() == 2; }));
  // Coming back to the foreground polls at once; a poll that runs is not doubled.
  s.backend.hold(QStringLiteral("/api/app/tg/poll"));
  wait.pollNow();
  ASSERT_TRUE(pumpUntil([&] { return s.backend.held() == 1; }));
  wait.pollNow();
  s.clock.advance(2'000);
  pumpUntil([] { return false; }, 50);
  EXPECT_EQ(s.backend.held(), 1);
  s.backend.release();

  ASSERT_TRUE(s.backend.confirmTelegram(started.code, QStringLiteral("tg@example.com")));
  s.clock.advance(2'000);
  ASSERT_TRUE(pumpUntil([&] { return token.has_value(); }));
  EXPECT_EQ(s.backend.accountOf(*token), QStringLiteral("tg@example.com"));
  EXPECT_FALSE(wait.waiting());
  const int polls = s.polls();
  s.clock.advance(10'000);
  pumpUntil([] { return false; }, 50);
  EXPECT_EQ(s.polls(), polls);
}

TEST(TelegramWait, EndsOnARefusalACancelOrTheTimeLimit) {
  // The bot refused the code: the backend's text.
  {
    Stage s;
    const Api::TgStart started = test::run(s.api.tgStart());
    TelegramWait wait(s.api, s.clock);
    std::optional<QString> refused;
    QObject::connect(&wait, &TelegramWait::refused, [&](const QString& text) { refused = text; });
    wait.start(started.code);
    ASSERT_TRUE(pumpUntil([&] { return s.polls() == 1; }));
    s.backend.refuseTelegram(started.code);
    s.clock.advance(2'000);
    ASSERT_TRUE(pumpUntil([&] { return refused.has_value(); }));
    EXPECT_EQ(*refused, QString::fromUtf8(BackendApiStandIn::kTgRefused));
    EXPECT_FALSE(wait.waiting());
  }
  // Cancelled while a poll runs: its answer is dropped and no poll follows.
  {
    Stage s;
    const Api::TgStart started = test::run(s.api.tgStart());
    TelegramWait wait(s.api, s.clock);
    bool ended = false;
    QObject::connect(&wait, &TelegramWait::confirmed, [&] { ended = true; });
    s.backend.hold(QStringLiteral("/api/app/tg/poll"));
    wait.start(started.code);
    ASSERT_TRUE(pumpUntil([&] { return s.backend.held() == 1; }));
    s.backend.confirmTelegram(started.code, QStringLiteral("tg@example.com"));
    wait.cancel();
    s.backend.release();
    ASSERT_TRUE(pumpUntil([&] { return s.answered(); }));
    // Ticks that would have polled (in steps that stay within a request's own time limit).
    for (int i = 0; i < 5; ++i) {
      s.clock.advance(2'000);
      pumpUntil([] { return false; }, 20);
    }
    EXPECT_FALSE(ended);
    EXPECT_EQ(s.polls(), 1);
  }
  // Nobody confirms: after 600 s the wait ends although the ticks went on until then.
  {
    Stage s;
    const Api::TgStart started = test::run(s.api.tgStart());
    TelegramWait wait(s.api, s.clock);
    bool timedOut = false;
    QObject::connect(&wait, &TelegramWait::timedOut, [&] { timedOut = true; });
    const qint64 begun = s.clock.nowMs();
    wait.start(started.code);
    ASSERT_TRUE(pumpUntil([&] { return s.answered(); }));
    s.clock.advance(596'000);
    ASSERT_TRUE(pumpUntil([&] { return s.answered(); }));
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(wait.waiting());
    for (int i = 0; i < 4 && !timedOut; ++i) {
      s.clock.advance(2'000);
      pumpUntil([&] { return timedOut || s.answered(); });
      pumpUntil([] { return false; }, 20);
    }
    EXPECT_TRUE(timedOut);
    EXPECT_GE(s.clock.nowMs() - begun, TelegramWait::kWaitMs);
    EXPECT_FALSE(wait.waiting());
  }
}

TEST(SignIn, OnlyHttpsAndTelegramLinksAreShown) {
  for (const char* ok : {"https://t.me/KestroBot?start=app_abc", "tg://resolve?domain=KestroBot&start=app_x"})
    EXPECT_TRUE(SignIn::showableLink(QString::fromLatin1(ok))) << ok;
  for (const char* bad : {"http://t.me/KestroBot", "javascript:alert(1)", "file:///etc/passwd", "https://", "", "t.me/KestroBot",
                          "kestro://auth?code=1"})
    EXPECT_FALSE(SignIn::showableLink(QString::fromLatin1(bad))) << bad;
}

}  // namespace kestro

// The sign-in screen's model through the real API client and transport against the backend's
// stand-in: the Telegram wait (confirmed, refused, cancelled, timed out, with and without
// Telegram on the computer), Google's link and its two-step code, e-mail with the two-step code
// typed in Persian digits, and which sign-in links are acted on.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QSignalSpy>
#include <QTimer>

#include "account.h"
#include "api.h"
#include "desktop.h"
#include "kit/log.h"
#include "l10n/lang.h"
#include "local_services.h"
#include "screens/login_model.h"
#include "services.h"
#include "stand-ins/backend/backend_api.h"
#include "support/backend_stand_in.h"
#include "support/fake_core.h"
#include "test_support.h"

namespace kestro {
namespace {

using test::BackendApiStandIn;
using test::BackendWorld;

using test::pumpUntil;

void pumpFor(int ms) { pumpUntil([] { return false; }, ms); }

const char* kWorld = R"json({"accounts": [
  {"email": "sara@example.com", "password": "pass1403", "google_code": "g-sara", "me": {"id": -4, "name": "Sara"}, "services": []},
  {"email": "reza@example.com", "password": "Reza-pass", "totp": "246810", "google_code": "g-reza", "me": {"id": 5}, "services": []},
  {"email": "ali@example.com", "telegram": true, "me": {"id": 7, "name": "Ali"}, "services": []}]})json";

struct Stage {
  Stage() : world(clock), backend(parseJson(QByteArray(kWorld))), core(clock) {
    backend.serveOn(world.cluster);
    world.net->_worked(QStringLiteral("main.test"));
    world.net->_triedMain();
  }
  ~Stage() { pumpFor(50); }

  std::unique_ptr<LoginModel> make(LoginModel::Start start = {}) {
    LoginModel::Deps d{.api = api, .signIn = {.api = api, .services = services, .account = account}, .clock = clock, .vpn = vpn, .links = links};
    d.telegramInstalled = [this] { return telegramInstalled; };
    d.openUrl = [this](const QUrl& url) {
      opened << url.toString();
      return url.scheme() != QLatin1String("tg") || telegramOpens;
    };
    d.webHost = [] { return QStringLiteral("kestro.example"); };
    auto model = std::make_unique<LoginModel>(std::move(d), std::move(start));
    QObject::connect(model.get(), &LoginModel::signedIn, [this] { ++signedIn; });
    QObject::connect(model.get(), &LoginModel::qrRequested, [this] { ++qr; });
    model->open();
    return model;
  }
  int count(const char* path) { return int(backend.served(QString::fromLatin1(path)).size()); }
  int polls() { return count("/api/app/tg/poll"); }
  Json lastBody(const char* path) { return parseJson(backend.served(QString::fromLatin1(path)).last().body); }
  // The account the held token signs in, once the sign-in finished.
  std::optional<QString> who() { return api.token() ? backend.accountOf(*api.token()) : std::nullopt; }

  ManualClock clock;
  BackendWorld world;
  BackendApiStandIn backend;
  Api api{{.secure = world.data.secure, .prefs = world.data.prefs(), .clock = clock, .net = world.deps()}};
  LocalServices local{{.secure = world.data.secure, .clock = clock, .net = world.deps()}};
  Services services{{.api = api, .local = local, .prefs = world.data.prefs(), .secure = world.data.secure, .clock = clock}};
  Account account{{.api = api, .prefs = world.data.prefs()}};
  test::FakeCore core;
  Vpn vpn{{.core = core, .prefs = world.data.prefs(), .secure = world.data.secure, .clock = clock}};
  Links links;
  bool telegramInstalled = true;
  bool telegramOpens = true;
  QStringList opened;
  int signedIn = 0;
  int qr = 0;
};

}  // namespace

TEST(LoginModel, TelegramPollsUntilTheBotConfirmsThenSignsIn) {
  const test::ScopedLanguage en(QStringLiteral("en"));
  Stage s;
  // Another account's data was here before: it goes with the sign-in.
  test::run(s.world.data.prefs().set(keys::meCache, QStringLiteral(R"({"id":99})")));
  auto m = s.make();
  test::run(m->startTelegram());
  EXPECT_FALSE(m->busy());
  EXPECT_TRUE(m->waiting());
  const QString code = m->telegramCode().value_or(QString());
  ASSERT_FALSE(code.isEmpty());
  // The bot in the Telegram app; the stand-in's link is kept for the QR code.
  ASSERT_EQ(s.opened.size(), 1);
  EXPECT_EQ(s.opened[0], QStringLiteral("tg://resolve?domain=KestroBot&start=app_") + code);
  EXPECT_TRUE(m->telegramLink().startsWith(QLatin1String("https://")));
  EXPECT_EQ(s.qr, 0);
  EXPECT_EQ(s.lastBody("/api/app/tg/start")["device"], Api::kDevice);

  ASSERT_TRUE(pumpUntil([&] { return s.polls() == 1; }));
  s.clock.advance(2'000);
  ASSERT_TRUE(pumpUntil([&] { return s.polls() == 2; }));
  // Back in the foreground: a poll at once.
  s.backend.clearLog();
  m->resumed();
  ASSERT_TRUE(pumpUntil([&] { return s.polls() == 1; }));
  ASSERT_TRUE(s.backend.confirmTelegram(code, QStringLiteral("ali@example.com")));
  s.clock.advance(2'000);
  ASSERT_TRUE(pumpUntil([&] { return s.signedIn == 1; }));
  EXPECT_EQ(s.who(), QStringLiteral("ali@example.com"));
  EXPECT_FALSE(s.world.data.prefs().contains(keys::meCache));
  // No poll after the sign-in.
  const int polls = s.polls();
  s.clock.advance(10'000);
  pumpFor(50);
  EXPECT_EQ(s.polls(), polls);
}

TEST(LoginModel, TelegramWaitEndsByRefusalByTheOtherWayAndByTheTimeLimit) {
  const test::ScopedLanguage en(QStringLiteral("en"));
  // The bot refused: the backend's text, and the ways to sign in again.
  {
    Stage s;
    auto m = s.make();
    test::run(m->startTelegram());
    ASSERT_TRUE(pumpUntil([&] { return s.polls() == 1; }));
    s.backend.refuseTelegram(*m->telegramCode());
    s.clock.advance(2'000);
    ASSERT_TRUE(pumpUntil([&] { return !m->waiting(); }));
    EXPECT_EQ(m->message(), QString::fromUtf8(BackendApiStandIn::kTgRefused));
  }
  // "Sign in another way" while a poll runs: its answer is dropped and no request follows.
  {
    Stage s;
    auto m = s.make();
    s.backend.hold(QStringLiteral("/api/app/tg/poll"));
    test::run(m->startTelegram());
    ASSERT_TRUE(pumpUntil([&] { return s.backend.held() == 1; }));
    s.backend.confirmTelegram(*m->telegramCode(), QStringLiteral("ali@example.com"));
    m->otherMethod();
    EXPECT_FALSE(m->waiting());
    EXPECT_FALSE(m->telegramCode());
    s.backend.release();
    pumpFor(200);
    s.clock.advance(30'000);
    m->resumed();
    pumpFor(100);
    EXPECT_EQ(s.polls(), 1);
    EXPECT_EQ(s.signedIn, 0);
    EXPECT_FALSE(s.api.token());
  }
  // Nobody confirms: after 600 s the wait ends with its text.
  {
    Stage s;
    auto m = s.make();
    test::run(m->startTelegram());
    ASSERT_TRUE(pumpUntil([&] { return s.polls() == 1; }));
    s.clock.advance(598'000);
    pumpFor(100);
    EXPECT_TRUE(m->waiting());
    for (int i = 0; i < 3 && m->waiting(); ++i) {
      s.clock.advance(2'000);
      pumpUntil([&] { return !m->waiting(); }, 2'000);
    }
    EXPECT_FALSE(m->waiting());
    EXPECT_EQ(m->message(), t().loginTimeout());
  }
}

TEST(LoginModel, WithoutTelegramHereTheQrCodeComesAtOnceAndThePollingGoesOn) {
  Stage s;
  s.telegramInstalled = false;
  auto m = s.make();
  test::run(m->startTelegram());
  EXPECT_EQ(s.qr, 1);
  EXPECT_TRUE(s.opened.isEmpty());
  EXPECT_TRUE(m->waiting());
  ASSERT_TRUE(pumpUntil([&] { return s.polls() == 1; }));
  // Confirmed on the phone while the dialog is open.
  s.backend.confirmTelegram(*m->telegramCode(), QStringLiteral("ali@example.com"));
  s.clock.advance(2'000);
  ASSERT_TRUE(pumpUntil([&] { return s.signedIn == 1; }));

  // Telegram is registered but opens nothing, nor does the browser: the QR code too.
  Stage t2;
  t2.telegramOpens = false;
  auto m2 = t2.make();
  t2.backend.script(QStringLiteral("/api/app/tg/start"),
                    {200, R"j({"code": "abcdefgh12", "url": "javascript:alert(1)"})j"});
  test::run(m2->startTelegram());
  // A link of another kind than https or tg is not kept: the bot's own web link stands in.
  EXPECT_EQ(m2->telegramLink(), SignIn::botWebLink(QStringLiteral("abcdefgh12")));
  EXPECT_EQ(t2.opened, (QStringList{QStringLiteral("tg://resolve?domain=KestroBot&start=app_abcdefgh12"), m2->telegramLink()}));
  EXPECT_EQ(t2.qr, 0);  // the web link "opened"
}

TEST(LoginModel, ATelegramStartThatFailsSaysWhy) {
  const test::ScopedLanguage en(QStringLiteral("en"));
  Stage s;
  auto m = s.make();
  s.backend.script(QStringLiteral("/api/app/tg/start"), {429, R"({"error": "too many sign-ins; wait a minute"})"});
  test::run(m->startTelegram());
  EXPECT_EQ(m->message(), QStringLiteral("too many sign-ins; wait a minute"));
  EXPECT_FALSE(m->waiting());
  EXPECT_FALSE(m->busy());
  // The backend does not answer at all: without a tunnel, the text that says so.
  s.backend.stall(QStringLiteral("/api/app/tg/start"), 8);
  QCoro::Task<> start = m->startTelegram();
  TaskProbe<void> probe(std::move(start));
  EXPECT_TRUE(m->busy());
  for (int i = 0; i < 20 && !probe.done(); ++i) {
    s.clock.advance(1'000);
    pumpFor(20);
  }
  ASSERT_TRUE(pumpUntil([&] { return probe.done(); }));
  EXPECT_EQ(m->message(), t().serverBlocked());
  EXPECT_FALSE(m->busy());
}

TEST(LoginModel, TheAccountScreensLinkModeHasABackButtonAndStartsTelegramAtOnce) {
  Stage s;
  auto m = s.make({.linkTelegram = true});
  EXPECT_TRUE(m->pushed());
  EXPECT_EQ(s.count("/api/app/tg/start"), 0);
  m->firstFrame();
  ASSERT_TRUE(pumpUntil([&] { return m->waiting(); }));
  EXPECT_EQ(s.count("/api/app/tg/start"), 1);
  EXPECT_FALSE(s.make()->pushed());
}

TEST(LoginModel, GoogleLinkWhileWaitingSignsInOnceAndAskedTwoStepCodeInPersianDigits) {
  const test::ScopedLanguage fa(QStringLiteral("fa"));
  Stage s;
  auto m = s.make();
  test::run(m->startTelegram());
  ASSERT_TRUE(m->waiting());
  // The user went the Google way in the browser instead; its link arrives while the screen waits.
  m->google();
  EXPECT_EQ(s.opened.last(), QStringLiteral("https://kestro.example/api/google/start?app=1"));
  EXPECT_FALSE(m->waiting());
  emit s.links.received(QUrl(QStringLiteral("kestro://auth?code=g-reza")));
  ASSERT_TRUE(pumpUntil([&] { return s.count("/api/app/exchange") == 1 && !m->busy(); }));
  // The first answer asking for the code shows the field without an error.
  EXPECT_TRUE(m->codeShown());
  EXPECT_TRUE(m->codeForGoogle());
  EXPECT_TRUE(m->googleConfirmed());
  EXPECT_EQ(m->message(), QString());
  EXPECT_FALSE(s.lastBody("/api/app/exchange").contains("totp"));
  EXPECT_EQ(s.lastBody("/api/app/exchange")["device"], Api::kDevice);
  // The browser hands the same link again: not sent a second time.
  emit s.links.received(QUrl(QStringLiteral("kestro://auth?code=g-reza")));
  pumpFor(100);
  EXPECT_EQ(s.count("/api/app/exchange"), 1);

  // A wrong code: the backend's text.
  m->setCode(QStringLiteral("000000"));
  m->confirmGoogle();
  ASSERT_TRUE(pumpUntil([&] { return s.count("/api/app/exchange") == 2 && !m->busy(); }));
  EXPECT_EQ(m->message(), QString::fromUtf8(BackendApiStandIn::kTotpWrong));
  EXPECT_TRUE(m->codeForGoogle());
  // The field keeps digits only, at most six; Persian ones count and go as ASCII.
  m->setCode(QStringLiteral("۲۴ ۶a۸۱۰۹۹"));
  EXPECT_EQ(m->code(), QStringLiteral("۲۴۶۸۱۰"));
  m->confirmGoogle();
  ASSERT_TRUE(pumpUntil([&] { return s.signedIn == 1; }));
  EXPECT_EQ(s.lastBody("/api/app/exchange")["totp"], "246810");
  EXPECT_EQ(s.who(), QStringLiteral("reza@example.com"));
}

TEST(LoginModel, EmailSignInAsksForTheCodeOnceAndTakesItInPersianDigits) {
  const test::ScopedLanguage en(QStringLiteral("en"));
  Stage s;
  auto m = s.make();
  test::run(m->signInByEmail(QStringLiteral("  "), QStringLiteral("x")));
  EXPECT_EQ(m->emailMessage(), t().enterEmailPass());
  EXPECT_EQ(s.count("/api/app/login"), 0);

  test::run(m->signInByEmail(QStringLiteral(" Reza@Example.com"), QStringLiteral("Reza-pass")));
  EXPECT_TRUE(m->codeShown());
  EXPECT_FALSE(m->codeForGoogle());
  EXPECT_TRUE(m->passwordConfirmed());
  EXPECT_EQ(m->emailMessage(), QString());
  EXPECT_EQ(s.lastBody("/api/app/login")["email"], "reza@example.com");
  EXPECT_FALSE(s.lastBody("/api/app/login").contains("code"));

  m->setCode(QStringLiteral("111111"));
  test::run(m->signInByEmail(QStringLiteral("reza@example.com"), QStringLiteral("Reza-pass")));
  EXPECT_EQ(m->emailMessage(), QString::fromUtf8(BackendApiStandIn::kTotpWrong));
  EXPECT_TRUE(m->codeShown());

  m->setCode(QStringLiteral("۲۴۶۸۱۰"));
  test::run(m->signInByEmail(QStringLiteral("reza@example.com"), QStringLiteral("Reza-pass")));
  EXPECT_EQ(s.lastBody("/api/app/login")["code"], "246810");
  EXPECT_EQ(s.signedIn, 1);
  EXPECT_EQ(s.who(), QStringLiteral("reza@example.com"));
}

TEST(LoginModel, AWrongPasswordShowsTheHintAndAPersianDigitPasswordIsTriedInAscii) {
  const test::ScopedLanguage en(QStringLiteral("en"));
  Stage s;
  auto m = s.make();
  test::run(m->signInByEmail(QStringLiteral("sara@example.com"), QStringLiteral("pass1404")));
  EXPECT_EQ(m->emailMessage(), QString::fromUtf8(BackendApiStandIn::kWrongLogin) + QLatin1Char('\n') + t().loginWrongHint());
  EXPECT_EQ(s.count("/api/app/login"), 1);
  EXPECT_FALSE(m->busy());
  s.backend.clearLog();
  test::run(m->signInByEmail(QStringLiteral("sara@example.com"), QStringLiteral("pass۱۴۰۳")));
  EXPECT_EQ(s.count("/api/app/login"), 2);
  EXPECT_EQ(s.signedIn, 1);
  EXPECT_EQ(s.who(), QStringLiteral("sara@example.com"));
}

TEST(LoginModel, SignInLinksActOnlyWhileASignInIsExpected) {
  // Nobody is signed in: a Telegram link starts waiting for its code, a Google one signs in.
  {
    Stage s;
    auto m = s.make();
    const Api::TgStart started = test::run(s.api.tgStart());
    emit s.links.received(QUrl(QStringLiteral("kestro://login?c=") + started.code));
    EXPECT_TRUE(m->waiting());
    EXPECT_EQ(m->telegramCode(), started.code);
    ASSERT_TRUE(pumpUntil([&] { return s.polls() == 1; }));
    // Links of other hosts and schemes change nothing.
    emit s.links.received(QUrl(QStringLiteral("https://auth/?code=g-sara")));
    emit s.links.received(QUrl(QStringLiteral("kestro://show")));
    pumpFor(50);
    EXPECT_EQ(s.count("/api/app/exchange"), 0);
    emit s.links.received(QUrl(QStringLiteral("kestro://auth?code=g-sara")));
    ASSERT_TRUE(pumpUntil([&] { return s.signedIn == 1; }));
    EXPECT_EQ(s.who(), QStringLiteral("sara@example.com"));
  }
  // Signed in (the screen was opened to link Telegram): a Google link from elsewhere does not
  // swap the account, and is logged; one after the user began the Google way does.
  {
    Stage s;
    test::run(s.api.saveToken(s.backend.signIn(QStringLiteral("ali@example.com"))));
    auto m = s.make({.linkTelegram = true});
    const test::LogMark before;
    emit s.links.received(QUrl(QStringLiteral("kestro://auth?code=g-sara")));
    emit s.links.received(QUrl(QStringLiteral("kestro://login?c=someonesCode1")));
    pumpFor(100);
    EXPECT_EQ(s.count("/api/app/exchange"), 0);
    EXPECT_FALSE(m->waiting());
    EXPECT_EQ(s.who(), QStringLiteral("ali@example.com"));
    EXPECT_FALSE(before.since().isEmpty());
    m->google();
    emit s.links.received(QUrl(QStringLiteral("kestro://auth?code=g-sara")));
    ASSERT_TRUE(pumpUntil([&] { return s.signedIn == 1; }));
    EXPECT_EQ(s.who(), QStringLiteral("sara@example.com"));
  }
  // At start the link's code is the screen's own (the user sees it come up), even signed in.
  {
    Stage s;
    test::run(s.api.saveToken(s.backend.signIn(QStringLiteral("ali@example.com"))));
    auto m = s.make({.googleCode = QStringLiteral("g-sara")});
    ASSERT_TRUE(pumpUntil([&] { return s.signedIn == 1; }));
    EXPECT_EQ(s.who(), QStringLiteral("sara@example.com"));
  }
}

TEST(LoginModel, TheUnreachableTextAndTheGoogleHintFollowTheTunnel) {
  const test::ScopedLanguage en(QStringLiteral("en"));
  Stage s;
  s.core.adoptOnInit = true;
  auto m = s.make();
  EXPECT_FALSE(m->tunnelUp());
  QSignalSpy changed(m.get(), &LoginModel::changed);
  test::run(s.vpn.init());
  EXPECT_TRUE(m->tunnelUp());
  EXPECT_GT(changed.count(), 0);
  s.backend.script(QStringLiteral("/api/app/exchange"), {200, "not json"});
  test::run(m->exchange(QStringLiteral("g-any")));
  EXPECT_EQ(m->message(), t().netError());
}

TEST(LoginModel, ThePasswordAndCodeNeverReachTheLog) {
  Stage s;
  auto m = s.make();
  test::run(m->signInByEmail(QStringLiteral("reza@example.com"), QStringLiteral("Reza-pass")));
  m->setCode(QStringLiteral("246810"));
  test::run(m->signInByEmail(QStringLiteral("reza@example.com"), QStringLiteral("Reza-pass")));
  ASSERT_EQ(s.signedIn, 1);
  wlog(QStringLiteral("typed: Reza-pass 246810 token ") + s.api.token().value_or(QString()));
  const QString all = logLines().join(QLatin1Char('\n'));
  EXPECT_FALSE(all.contains(QStringLiteral("Reza-pass")));
  EXPECT_FALSE(all.contains(QStringLiteral("246810")));
  EXPECT_FALSE(all.contains(*s.api.token()));
}

}  // namespace kestro

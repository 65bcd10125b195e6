// Renewing a service against the stand-in: one way opens at once (a Telegram link in the
// Telegram app first), two ways open the sheet, the backend's refusal and an unreachable
// backend say so, and links that may not be opened are not.
#include <gtest/gtest.h>

#include "kit/settings.h"
#include "renew.h"
#include "support/account_stage.h"

namespace kestro {
namespace {

using test::ScriptedAnswer;
using test::ScopedLanguage;

Json service(qint64 id, bool renewable = true) {
  return Json{{"id", id}, {"name", "Gold"}, {"status", "active"}, {"renew", renewable}, {"servers", Json::array()}};
}

struct RenewStage : test::AccountStage {
  explicit RenewStage(Json renewals = Json::object())
      : AccountStage([&] {
          Json w = test::accountWorld(Json::array({service(11), service(12, false)}));
          w["accounts"][0]["renew"] = renewals;
          return w;
        }()) {
    signIn();
  }
  void open(qint64 id) { test::settle(renew.open(&screen, service(id))); }

  QObject screen;
  QStringList opened, toasts;
  bool telegramApp = true;
  Renew renew{{.api = api,
               .openUrl = [this](const QUrl& u) {
                 opened << u.toString();
                 return u.scheme() != QLatin1String("tg") || telegramApp;
               },
               .toast = [this](const QString& t) { toasts << t; }}};
};

QString botLink(const char* query) { return QStringLiteral("https://%1/KestroBot%2").arg(settings::tgLinkHost(), QString::fromLatin1(query)); }

}  // namespace

TEST(Renew, OnlyABotLinkOpensTheTelegramAppWithTheSameStartAndFallsBackToTheWeb) {
  RenewStage s(Json{{"11", Json{{"site", nullptr}, {"bot", toStd(botLink("?start=renew_11"))}}}});
  s.open(11);
  EXPECT_FALSE(s.renew.open());  // no sheet
  EXPECT_EQ(s.opened, QStringList{QStringLiteral("tg://resolve?domain=KestroBot&start=renew_11")});
  EXPECT_EQ(s.backend.served(QStringLiteral("/api/app/service/11/renew")).last().body, QByteArray("{}"));

  // Without the Telegram app the web link opens; a link without `start` names the bot alone.
  s.opened.clear();
  s.telegramApp = false;
  s.renew._launch(botLink(""));
  EXPECT_EQ(s.opened, (QStringList{QStringLiteral("tg://resolve?domain=KestroBot"), botLink("")}));
  // Any other host goes to the browser.
  s.opened.clear();
  s.renew._launch(QStringLiteral("https://main.test/app#/renew/11"));
  EXPECT_EQ(s.opened, QStringList{QStringLiteral("https://main.test/app#/renew/11")});
}

TEST(Renew, BothWaysOpenTheSheetAndEachOfItsButtonsOpensItsWay) {
  ScopedLanguage english(QStringLiteral("en"));
  RenewStage s;  // the stand-in answers both for a renewable service
  s.open(11);
  ASSERT_TRUE(s.renew.open());
  EXPECT_TRUE(s.opened.isEmpty());
  EXPECT_EQ(s.renew.title(), QStringLiteral("🔄 Renew “Gold”"));
  s.renew.onSite();
  EXPECT_FALSE(s.renew.open());
  ASSERT_EQ(s.opened.size(), 1);
  EXPECT_TRUE(s.opened[0].startsWith(QStringLiteral("https://main.test"))) << s.opened[0].toStdString();
  EXPECT_TRUE(s.opened[0].endsWith(QStringLiteral("/app#/renew/11")));

  s.opened.clear();
  s.open(11);
  s.renew.inBot();
  EXPECT_EQ(s.opened, QStringList{QStringLiteral("tg://resolve?domain=KestroBot&start=renew_11")});
}

TEST(Renew, RefusalsAndFailuresAreToldAndUnsafeOrMissingLinksOpenNothing) {
  ScopedLanguage english(QStringLiteral("en"));
  RenewStage s(Json{{"11", Json{{"site", "javascript:alert(1)"}, {"bot", "file:///etc/passwd"}}}});
  s.open(11);
  EXPECT_TRUE(s.opened.isEmpty());
  EXPECT_FALSE(s.renew.open());
  EXPECT_TRUE(s.toasts.isEmpty());

  // The backend's own refusal is shown as it is.
  s.open(12);
  ASSERT_EQ(s.toasts.size(), 1);
  EXPECT_EQ(s.toasts[0], QStringLiteral("این سرویس از برنامه تمدید نمی‌شود"));

  // An answer that is no object, or no backend at all: "couldn't reach the server".
  s.backend.script(QStringLiteral("/api/app/service/11/renew"), ScriptedAnswer{200, "[]", {}});
  s.open(11);
  EXPECT_EQ(s.toasts.last(), t().serverUnreachable());

  // The screen went while the backend answered: nothing is shown.
  s.backend.hold(QStringLiteral("/api/app/service/11/renew"));
  auto screen = std::make_unique<QObject>();
  TaskProbe<void> probe(s.renew.open(screen.get(), service(11)));
  ASSERT_TRUE(test::pumpUntil([&] { return s.backend.held() == 1; }));
  screen.reset();
  s.backend.release();
  ASSERT_TRUE(test::pumpUntil([&] { return probe.done(); }));
  EXPECT_FALSE(s.renew.open());
  EXPECT_EQ(s.toasts.size(), 2);
}

}  // namespace kestro

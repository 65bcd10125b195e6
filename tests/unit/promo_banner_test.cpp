// The promotional banner against the stand-in on the manual clock: what counts as a banner,
// closed ones that stay closed across runs (30 kept), the call-to-action and its link, how
// often it is fetched, and failures that keep what is shown.
#include <gtest/gtest.h>

#include "promo_banner.h"
#include "support/account_stage.h"

namespace kestro {
namespace {

using test::letTrafficFlow;
using test::pumpUntil;
using test::ScriptedAnswer;

// Both the fetch count and the scripted answers go by this path, so a change of the endpoint has
// to be made here for either to work.
const QString kBanner = QStringLiteral("/api/app/banner");

Json banner(const char* id, const char* text = "50% off this week", const char* url = "https://main.test/offer",
            const char* button = "Buy") {
  return Json{{"id", id}, {"text", text}, {"url", url}, {"button", button}};
}

// Each make() builds a fresh PromoBanner over the same backend, preferences and clock. That is how
// a test plays a restart: what the second object knows of the first one has come through the
// preferences.
struct BannerStage : test::AccountStage {
  std::unique_ptr<PromoBanner> make() {
    return std::make_unique<PromoBanner>(PromoBanner::Deps{.api = api,
                                                           .prefs = prefs(),
                                                           .clock = clock,
                                                           .openUrl = [this](const QUrl& u) {
                                                             // The link is only recorded and reported as opened,
                                                             // so a tap launches nothing and the tests can
                                                             // compare the exact address.
                                                             opened << u.toString();
                                                             return true;
                                                           },
                                                           .sampleRun = false});
  }
  int fetches() const { return int(backend.served(kBanner).size()); }
  QStringList opened;
};

}  // namespace

TEST(PromoBanner, AClosedBannerStaysClosedAfterARestartAndANewIdIsShown) {
  BannerStage s;
  s.backend.setBanner(banner("spring"));
  auto b = s.make();
  test::settle(b->_refresh(false));
  ASSERT_TRUE(b->shown());
  EXPECT_EQ(b->text(), QStringLiteral("50% off this week"));
  EXPECT_EQ(b->button(), QStringLiteral("Buy"));
  b->tap();
  EXPECT_EQ(s.opened, QStringList{QStringLiteral("https://main.test/offer")});

  b->close();
  EXPECT_FALSE(b->shown());
  // close() hands back no task to wait for, so traffic runs for a while here before a second
  // object reads the closed ids from the preferences.
  letTrafficFlow(50);
  // The next run: the same banner stays closed, a new one shows.
  auto next = s.make();
  test::settle(next->_refresh(false));
  EXPECT_FALSE(next->shown());
  s.backend.setBanner(banner("summer"));
  // The manual clock has not moved since the fetch just above, so this one is forced to get past
  // the least gap between fetches.
  test::settle(next->_refresh(true));
  EXPECT_TRUE(next->shown());
  EXPECT_EQ(s.prefs().get(keys::closedPromo), QStringList{QStringLiteral("spring")});
}

TEST(PromoBanner, OnlyTheThirtyBannersClosedLastAreRemembered) {
  BannerStage s;
  auto b = s.make();
  // One more than the limit: after 31 closings id 1 has dropped out and 2 to 31 remain, oldest
  // first. The ids go in as numbers and are compared as text.
  for (int i = 1; i <= 31; ++i) {
    // Setting the banner directly spares a fetch for each of the 31 rounds.
    b->_setCurrent(Json{{"id", i}, {"text", "x"}});
    b->close();
  }
  letTrafficFlow(50);
  const QStringList closed = s.prefs().get(keys::closedPromo);
  ASSERT_EQ(closed.size(), 30);
  EXPECT_EQ(closed.first(), QStringLiteral("2"));
  EXPECT_EQ(closed.last(), QStringLiteral("31"));
}

TEST(PromoBanner, WhatCountsAsABannerItsButtonAndItsLink) {
  BannerStage s;
  auto b = s.make();
  struct Case {
    Json banner;
    bool shown;
    const char* button;
    bool tappable;
  };
  // The label and the link are judged apart: case "c" loses its button but can still be tapped,
  // while "e" and "f" keep their text and lose both. The numbered one has neither a link nor a
  // label and still shows.
  const Case cases[] = {
      {banner("a"), true, "Buy", true},
      {banner("b", "   "), false, "", false},                        // blank text: no banner
      {banner("c", "Hi", "https://main.test/x", "  "), true, "", true},  // a blank label: no button
      {banner("d", "Hi", "tg://resolve?domain=KestroBot"), true, "Buy", true},
      {banner("e", "Hi", "http://main.test/x"), true, "", false},     // not a link to open
      {banner("f", "Hi", "javascript:alert(1)"), true, "", false},
      {Json{{"id", 7}, {"text", "numbered"}}, true, "", false},
      {Json(nullptr), false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.banner.dump());
    s.backend.setBanner(c.banner);
    // One object goes through all the cases, so each answer must also replace what the previous
    // one left. Case "b" passes only if the banner of "a" is taken down.
    test::settle(b->_refresh(true));
    EXPECT_EQ(b->shown(), c.shown);
    EXPECT_EQ(b->button(), QString::fromUtf8(c.button));
    EXPECT_EQ(b->tappable(), c.tappable);
    s.opened.clear();
    b->tap();
    EXPECT_EQ(s.opened.size(), c.tappable ? 1 : 0);
  }
}

TEST(PromoBanner, AnErrorKeepsTheBannerAndAnAnswerOfAnotherShapeRemovesIt) {
  BannerStage s;
  s.backend.setBanner(banner("a"));
  auto b = s.make();
  test::settle(b->_refresh(false));
  ASSERT_TRUE(b->shown());
  // With fewer than three failures a later host would answer with banner "a" again, and the check
  // below would pass without the error path having run.
  s.backend.script(kBanner, ScriptedAnswer{503, R"({"error":"busy"})", {}}, 3);  // every host fails
  TaskProbe<void> failed(b->_refresh(true));
  ASSERT_TRUE(pumpUntil([&] { return failed.done(); }));
  EXPECT_TRUE(b->shown());
  s.backend.clearScripts();
  for (const char* body : {R"({"banner": 5})", R"([1])", "<html>"}) {
    SCOPED_TRACE(body);
    // The previous body removed the banner. Without putting it back, the later rounds would find
    // nothing shown from the start and prove nothing.
    b->_setCurrent(banner("a"));
    s.backend.script(kBanner, ScriptedAnswer{200, body, {}});
    test::settle(b->_refresh(true));
    EXPECT_FALSE(b->shown());
  }
}

TEST(PromoBanner, FetchedAtMostEveryTenMinutesUnlessForcedAndEveryHalfHour) {
  BannerStage s;
  s.backend.setBanner(banner("a"));
  auto b = s.make();
  b->refresh();
  ASSERT_TRUE(pumpUntil([&] { return b->shown(); }));
  b->refresh();  // a second placement at once: no fetch
  letTrafficFlow(100);
  EXPECT_EQ(s.fetches(), 1);
  // One millisecond short of the gap there is still no fetch; the single millisecond added
  // afterwards reaches the gap exactly, and that is enough.
  s.clock.advance(PromoBanner::kLeastGapMs - 1);
  b->refresh();
  letTrafficFlow(100);
  EXPECT_EQ(s.fetches(), 1);
  s.clock.advance(1);
  b->refresh();
  ASSERT_TRUE(pumpUntil([&] { return s.fetches() == 2; }));
  // The periodic fetch, 30 minutes after the first call, whatever the gap.
  s.clock.advance(PromoBanner::kEveryMs - PromoBanner::kLeastGapMs);
  // The clock now stands kEveryMs after the first call but only 20 minutes after the second fetch,
  // and nobody called refresh() again, so the third fetch comes from the object's own timing.
  ASSERT_TRUE(pumpUntil([&] { return s.fetches() == 3; }));

  // Views on sample data fetch nothing.
  PromoBanner sample({.api = s.api, .prefs = s.prefs(), .clock = s.clock, .openUrl = {}, .sampleRun = true});
  test::settle(sample._refresh(true));
  EXPECT_EQ(s.fetches(), 3);
}

}  // namespace kestro

// The account's long poll against the backend's stand-in on the manual clock: which answers
// count as an account change, what the user is told, support messages, the back-off after
// errors and the pause after a 404, the stop on a sign-out answer and generations that keep to
// one loop.
#include <gtest/gtest.h>

#include "kit/log.h"
#include "support/account_stage.h"
#include "sync.h"

namespace kestro {
namespace {

using test::letTrafficFlow;
using test::ScopedLanguage;
using test::pumpUntil;
using test::ScriptedAnswer;

const QString kStamp = QStringLiteral("/api/app/stamp");

Json service(qint64 id, const char* expires, double total) {
  return Json{{"id", id}, {"name", "Gold"}, {"status", "active"}, {"expires_at", expires}, {"total_gb", total}, {"servers", Json::array()}};
}

struct SyncStage : test::AccountStage {
  explicit SyncStage(const Json& world = test::accountWorld()) : AccountStage(world) {
    // A long poll here waits until the stamp moves (the test's own bound keeps it finite).
    backend.setStampHoldMs(120'000);
    sync.messageHook = [this](const QString& text) { told << text; };
  }
  // The client objects go before the stand-in: no poll may still be on its way to them.
  ~SyncStage() {
    sync.stop();
    backend.bumpStamp();
    pumpUntil([&] { return waiting() == 0; });
    letTrafficFlow(100);
  }
  int polls() const { return served("/api/app/stamp"); }
  // The polls that wait for an answer now.
  int waiting() const {
    int n = 0;
    for (const auto& r : backend.served(kStamp)) n += r.status == 0;
    return n;
  }
  bool pollWaits(int count) {
    return pumpUntil([&] { return polls() == count && waiting() == 1; });
  }

  AccountSync sync{{.api = api, .services = services, .account = account, .clock = clock}};
  QStringList told;
};

}  // namespace

TEST(AccountSync, TheFirstAnswerNeverCountsAndOnlyTheStampBeforeItsFirstMarkCounts) {
  ScopedLanguage english(QStringLiteral("en"));
  SyncStage s;
  s.signIn();
  s.backend.setStamp(QStringLiteral("a1-m1"));
  s.backend.script(kStamp, ScriptedAnswer{200, R"({"s":"a1-m1","changed":true,"support":0})", {}});
  s.sync.start();
  ASSERT_TRUE(s.pollWaits(2));
  EXPECT_EQ(s.backend.served(kStamp)[0].target, QByteArray("/api/app/stamp"));
  EXPECT_EQ(s.backend.served(kStamp)[1].target, QByteArray("/api/app/stamp?s=a1-m1"));
  EXPECT_EQ(s.served("/api/app/services"), 0);
  EXPECT_TRUE(s.told.isEmpty());

  struct Case {
    const char* next;
    bool accountChanged;
  };
  const Case cases[] = {
      {"a1-m2", false},      // a support message moved only
      {"a2-m2", true},       // the account part moved
      {"a2-m9-m3", false},   // the same before the first "-m"
      {"b7", true},          // no mark at all: the whole stamp counts
      {"b7-m1", false},
      {"c 1&x=y-m1", true},  // sent query-encoded
  };
  int polls = 2, refreshes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.next);
    s.backend.setStamp(QString::fromLatin1(c.next));
    ASSERT_TRUE(s.pollWaits(++polls));
    if (c.accountChanged) ++refreshes;
    EXPECT_EQ(s.served("/api/app/services"), refreshes);
    EXPECT_EQ(s.served("/api/app/me"), refreshes);
    EXPECT_EQ(s.told.size(), refreshes);
    EXPECT_EQ(s.sync.stamp(), QString::fromLatin1(c.next));
  }
  EXPECT_EQ(s.backend.served(kStamp).last().target, QByteArray("/api/app/stamp?s=c%201%26x%3Dy-m1"));
  EXPECT_EQ(s.told.value(0), t().syncChanged());
}

TEST(AccountSync, TheUserHearsWhetherAServiceWasAddedRenewedOrTheAccountChanged) {
  ScopedLanguage english(QStringLiteral("en"));
  SyncStage s(test::accountWorld(Json::array({service(11, "2027-02-01T00:00:00Z", 50)})));
  s.signIn();
  test::settle(s.services.refresh());
  s.sync.start();
  ASSERT_TRUE(s.pollWaits(2));
  const test::LogMark log;

  const QString email = QString::fromLatin1(test::kUser);
  s.backend.setServices(email, Json::array({service(11, "2027-02-01T00:00:00Z", 50), service(12, "2027-03-01T00:00:00Z", 20)}));
  ASSERT_TRUE(pumpUntil([&] { return s.told.size() == 1; }));
  EXPECT_EQ(s.told.last(), t().syncNew());

  // A new end date, or a new plan size, is a renewal.
  s.backend.setServices(email, Json::array({service(11, "2027-05-01T00:00:00Z", 50), service(12, "2027-03-01T00:00:00Z", 20)}));
  ASSERT_TRUE(pumpUntil([&] { return s.told.size() == 2; }));
  EXPECT_EQ(s.told.last(), t().syncRenewed());
  s.backend.setServices(email, Json::array({service(11, "2027-05-01T00:00:00Z", 100), service(12, "2027-03-01T00:00:00Z", 20)}));
  ASSERT_TRUE(pumpUntil([&] { return s.told.size() == 3; }));
  EXPECT_EQ(s.told.last(), t().syncRenewed());

  // Only the profile: the account was updated. A service gone is no more than that either.
  s.backend.setMe(email, Json{{"id", 7}, {"name", "Sara K."}, {"balance", 900}});
  ASSERT_TRUE(pumpUntil([&] { return s.told.size() == 4; }));
  EXPECT_EQ(s.told.last(), t().syncChanged());
  EXPECT_EQ(jsonText(*s.account.me(), "name"), QStringLiteral("Sara K."));
  s.backend.setServices(email, Json::array({service(12, "2027-03-01T00:00:00Z", 20)}));
  ASSERT_TRUE(pumpUntil([&] { return s.told.size() == 5; }));
  EXPECT_EQ(s.told.last(), t().syncChanged());

  const QStringList lines = log.filter(QStringLiteral("sync: changed"));
  ASSERT_EQ(lines.size(), 5);
  EXPECT_TRUE(lines[0].endsWith(QStringLiteral("sync: changed +new")));
  EXPECT_TRUE(lines[1].endsWith(QStringLiteral("sync: changed renewed")));
  EXPECT_TRUE(lines[3].endsWith(QStringLiteral("sync: changed")));
}

TEST(AccountSync, SupportMessagesAreAnnouncedWhenTheirCountGrows) {
  ScopedLanguage english(QStringLiteral("en"));
  Json world = test::accountWorld();
  world["accounts"][0]["support"] = 2;
  SyncStage s(world);
  s.signIn();
  s.sync.start();
  // The first answer of a start reports any count above 0.
  ASSERT_TRUE(s.pollWaits(2));
  EXPECT_EQ(s.told, QStringList{t().syncSupport()});
  EXPECT_EQ(s.sync.supportCount(), 2);

  const QString email = QString::fromLatin1(test::kUser);
  s.backend.setSupport(email, 3);
  ASSERT_TRUE(s.pollWaits(3));
  EXPECT_EQ(s.told.size(), 2);
  s.backend.setSupport(email, 1);  // read elsewhere: fewer, nothing new
  ASSERT_TRUE(s.pollWaits(4));
  EXPECT_EQ(s.told.size(), 2);
  EXPECT_EQ(s.served("/api/app/services"), 0);  // messages are no account change

  // A new start counts from 0 again.
  s.sync.stop();
  s.sync.messageHook = [&](const QString& text) { s.told << text; };
  s.sync.start();
  ASSERT_TRUE(pumpUntil([&] { return s.told.size() == 3; }));
}

TEST(AccountSync, AnswersOfTheWrongTypesCountAsTheLongPollReadsThem) {
  SyncStage s;
  s.signIn();
  s.backend.setStamp(QStringLiteral("a1-m1"));
  // `changed` only counts when true, a support count only when an integer, an absent stamp
  // is none: nothing here is an error.
  s.backend.script(kStamp, ScriptedAnswer{200, R"({"s":"a1-m1","changed":"yes","support":"3"})", {}});
  s.backend.script(kStamp, ScriptedAnswer{200, R"({"s":"a9-m1","changed":1,"support":2.5})", {}});
  s.backend.script(kStamp, ScriptedAnswer{200, R"({"changed":true,"support":null})", {}});
  s.sync.start();
  // After the answer without a stamp the next poll asks without one. That answer said
  // `changed` and its (empty) stamp differs: the one account change here.
  ASSERT_TRUE(s.pollWaits(5));
  EXPECT_EQ(s.backend.served(kStamp)[3].target, QByteArray("/api/app/stamp"));
  EXPECT_EQ(s.served("/api/app/services"), 1);
  EXPECT_EQ(s.told.size(), 1);
  EXPECT_EQ(s.sync.supportCount(), 0);
}

TEST(AccountSync, ErrorsBackOffFiveThenTwentySecondsAndA404PausesTenMinutes) {
  SyncStage s;
  s.signIn();
  const test::LogMark log;
  // Answers that cannot be used, then server errors: the first error of the row is logged,
  // once; an error answer of the backend is not.
  s.backend.script(kStamp, ScriptedAnswer{200, R"({"s":5})", {}});
  s.backend.script(kStamp, ScriptedAnswer{200, R"([1,2])", {}});
  s.backend.script(kStamp, ScriptedAnswer{500, R"({"error":"down"})", {}}, 2);
  s.sync.start();

  const auto noPollFor = [&](qint64 ms, int polls) {
    s.clock.advance(ms);
    letTrafficFlow(150);
    return s.polls() == polls;
  };
  ASSERT_TRUE(pumpUntil([&] { return s.polls() == 1 && s.waiting() == 0; }));
  // Errors 1 and 2 wait 5 s, from the third on 20 s.
  const qint64 waits[] = {5'000, 5'000, 20'000};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(noPollFor(waits[i] - 1, i + 1));
    s.clock.advance(1);
    ASSERT_TRUE(pumpUntil([&] { return s.polls() == i + 2 && s.waiting() == 0; }));
  }
  // The fourth error waited 20 s; then the real answer, and the long poll after it.
  EXPECT_TRUE(noPollFor(19'999, 4));
  s.clock.advance(1);
  ASSERT_TRUE(s.pollWaits(6));
  const QStringList lines = log.filter(QStringLiteral("sync: "));
  ASSERT_EQ(lines.size(), 1) << lines.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(lines[0].contains(QStringLiteral("sync: bad answer"))) << lines[0].toStdString();

  // A success counted the errors back to 0; a 404 pauses 600 s before the short back-off.
  s.backend.script(kStamp, ScriptedAnswer{404, R"({"error":"not here"})", {}});
  s.backend.bumpStamp();
  ASSERT_TRUE(pumpUntil([&] { return s.polls() == 7 && s.waiting() == 0; }));
  EXPECT_TRUE(noPollFor(600'000 + 5'000 - 1, 7));
  s.clock.advance(1);
  ASSERT_TRUE(s.pollWaits(8));
  EXPECT_TRUE(s.sync.running());
}

TEST(AccountSync, ASignOutAnswerStopsTheLoopAndSoDoesAPlain401) {
  for (const char* body : {R"({"signed_out":true,"error":"bye"})", R"({"error":"who"})"}) {
    SCOPED_TRACE(body);
    SyncStage s;
    s.signIn();
    s.backend.script(kStamp, ScriptedAnswer{401, body, {}});
    s.sync.start();
    ASSERT_TRUE(pumpUntil([&] { return !s.sync.running(); }));
    s.clock.advance(3'600'000);
    letTrafficFlow(150);
    EXPECT_EQ(s.polls(), 1);
    EXPECT_FALSE(s.sync.stamp().has_value());
    // Only the answer that says so ends the sign-in; the hook stays for the next start.
    EXPECT_EQ(s.api.token().has_value(), QByteArray(body).contains("error\":\"who"));
    EXPECT_TRUE(bool(s.sync.messageHook));
  }
}

TEST(AccountSync, AStopAndAStartLeaveOneLoopPolling) {
  SyncStage s;
  s.signIn();
  s.sync.start();
  s.sync.start();  // running: nothing more
  ASSERT_TRUE(s.pollWaits(2));
  const int generation = s.sync.generation();

  s.sync.stop();
  EXPECT_FALSE(s.sync.running());
  EXPECT_FALSE(s.sync.stamp().has_value());
  EXPECT_FALSE(bool(s.sync.messageHook));
  s.sync.start();
  EXPECT_EQ(s.sync.generation(), generation + 2);
  // The new loop asks afresh (its first poll answers at once) and then waits; the old one's
  // poll still waits too.
  ASSERT_TRUE(pumpUntil([&] { return s.polls() == 4 && s.waiting() == 2; }));
  EXPECT_EQ(s.backend.served(kStamp)[2].target, QByteArray("/api/app/stamp"));

  // Both waiting polls answer: the old loop ends, the new one polls on, alone.
  s.backend.bumpStamp();
  ASSERT_TRUE(s.pollWaits(5));
  letTrafficFlow(200);
  EXPECT_EQ(s.polls(), 5);
  EXPECT_EQ(s.waiting(), 1);
  EXPECT_TRUE(s.sync.running());
}

TEST(AccountSync, WithoutATokenTheLoopEndsAtOnce) {
  SyncStage s;
  s.sync.start();
  ASSERT_TRUE(pumpUntil([&] { return !s.sync.running(); }));
  EXPECT_EQ(s.polls(), 0);
}

}  // namespace kestro

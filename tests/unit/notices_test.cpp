// The backend's notices against the stand-in on the manual clock: the first fetch shows
// nothing, the newest three of many, the mark that moves past all of them, toasts and dialogs,
// update notices, links that may not be opened, a list of 10,000 and answers of the wrong shape.
#include <gtest/gtest.h>

#include "kit/log.h"
#include "notices.h"
#include "support/account_stage.h"

namespace kestro {
namespace {

using test::letTrafficFlow;
using test::ScopedLanguage;
using test::pumpUntil;
using test::ScriptedAnswer;

const QString kNotices = QStringLiteral("/api/app/notices");

Json notice(qint64 id, const char* kind = "info", const char* url = "") {
  Json n{{"id", id}, {"kind", kind}, {"title", "Notice " + std::to_string(id)}, {"body", "Body " + std::to_string(id)}};
  if (*url) n["url"] = url;
  return n;
}

struct Toast {
  QString title, body, launch;
};

struct NoticesStage : test::AccountStage {
  NoticesStage() {
    shell = std::make_unique<QObject>();
    notices.start(shell.get());
  }
  // The first pass (started by start()) has recorded the newest id.
  void firstPassDone() { ASSERT_TRUE(pumpUntil([&] { return prefs().find(keys::noticesSeen).has_value(); })); }
  void check() { test::settle(notices.check()); }

  NoticeQueue dialogs{{.openUrl = [this](const QUrl& u) {
    opened << u.toString();
    return true;
  }}};
  QList<Toast> toasts;
  QStringList opened;
  bool focused = true;
  int updateChecks = 0;
  Notices notices{{.api = api,
                   .prefs = prefs(),
                   .clock = clock,
                   .toast = [this](QString title, QString body, QString launch) -> QCoro::Task<bool> {
                     toasts << Toast{title, body, launch};
                     co_return true;
                   },
                   .focused = [this] { return focused; },
                   .updateCheck = [this] { ++updateChecks; },
                   .dialogs = &dialogs}};
  std::unique_ptr<QObject> shell;
};

}  // namespace

TEST(Notices, TheFirstFetchOnlyRecordsTheNewestIdAndFiveNewShowTheNewestThree) {
  NoticesStage s;
  for (qint64 id : {3, 5}) s.backend.addNotice(notice(id));
  // A notice for another platform is not this app's.
  Json android = notice(40);
  android["platform"] = "android";
  s.backend.addNotice(android);
  s.firstPassDone();
  EXPECT_EQ(s.prefs().find(keys::noticesSeen), 5);
  EXPECT_TRUE(s.toasts.isEmpty());
  EXPECT_FALSE(s.dialogs.open());
  EXPECT_EQ(s.backend.served(kNotices).last().target, QByteArray("/api/app/notices?platform=windows&after=0"));

  for (qint64 id = 6; id <= 10; ++id) s.backend.addNotice(notice(id));
  s.check();
  EXPECT_EQ(s.backend.served(kNotices).last().target, QByteArray("/api/app/notices?platform=windows&after=5"));
  ASSERT_EQ(s.toasts.size(), 3);
  EXPECT_EQ(s.toasts[0].title, QStringLiteral("Notice 8"));
  EXPECT_EQ(s.toasts[2].title, QStringLiteral("Notice 10"));
  EXPECT_EQ(s.toasts[2].body, QStringLiteral("Body 10"));
  EXPECT_EQ(s.prefs().find(keys::noticesSeen), 10);
  // With the window in front each also opens in the app, one after another.
  EXPECT_EQ(s.dialogs.waiting(), 3);
  EXPECT_EQ(s.dialogs.title(), QStringLiteral("Notice 8"));
  s.dialogs.ok();
  EXPECT_EQ(s.dialogs.title(), QStringLiteral("Notice 9"));

  // Nothing new: nothing shown again.
  s.toasts.clear();
  s.check();
  EXPECT_TRUE(s.toasts.isEmpty());
}

TEST(Notices, ToastsOpenOnlySafeLinksAndUpdateNoticesRunTheUpdateCheck) {
  ScopedLanguage english(QStringLiteral("en"));
  NoticesStage s;
  s.firstPassDone();
  s.focused = false;
  s.backend.addNotice(notice(1, "info", "https://main.test/news"));
  s.backend.addNotice(notice(2, "info", "tg://resolve?domain=KestroNews"));
  s.backend.addNotice(notice(3, "update", "https://main.test/dl"));
  s.check();
  ASSERT_EQ(s.toasts.size(), 2);
  EXPECT_EQ(s.toasts[0].launch, QStringLiteral("https://main.test/news"));
  EXPECT_EQ(s.toasts[1].launch, QStringLiteral("tg://resolve?domain=KestroNews"));
  // The update notice is no toast, and needs no focus to start the check.
  EXPECT_EQ(s.updateChecks, 1);
  EXPECT_FALSE(s.dialogs.open());  // not in front: toasts only

  const test::LogMark log;
  Json bare{{"id", 4}, {"kind", "info"}, {"url", "http://main.test/plain"}};
  s.backend.addNotice(bare);
  s.backend.addNotice(notice(5, "info", "javascript:alert(1)"));
  s.focused = true;
  s.check();
  ASSERT_EQ(s.toasts.size(), 4);
  EXPECT_EQ(s.toasts[2].title, QStringLiteral("Kestro"));
  EXPECT_EQ(s.toasts[2].body, QString());
  EXPECT_EQ(s.toasts[2].launch, QStringLiteral("kestro://show"));
  EXPECT_EQ(s.toasts[3].launch, QStringLiteral("kestro://show"));
  EXPECT_EQ(log.filter(QStringLiteral("not opened")).size(), 2);
  // Their dialogs offer no "Open", and opening does nothing.
  ASSERT_EQ(s.dialogs.waiting(), 2);
  EXPECT_FALSE(s.dialogs.canOpen());
  s.dialogs.openLink();
  EXPECT_TRUE(s.opened.isEmpty());
  EXPECT_FALSE(s.dialogs.canOpen());

  // A dialog with a link: "Open" closes it and opens the link.
  s.dialogs.ok();
  s.backend.addNotice(notice(6, "info", "https://main.test/offer"));
  s.check();
  ASSERT_TRUE(s.dialogs.canOpen());
  s.dialogs.openLink();
  EXPECT_EQ(s.opened, QStringList{QStringLiteral("https://main.test/offer")});
  EXPECT_FALSE(s.dialogs.open());
}

TEST(Notices, TheMarkMovesToTheLatestIdWhenNoItemsCameAndALongListCostsThreeNotices) {
  NoticesStage s;
  s.firstPassDone();
  s.backend.script(kNotices, ScriptedAnswer{200, R"({"latest": 20, "items": []})", {}});
  s.check();
  EXPECT_EQ(s.prefs().find(keys::noticesSeen), 20);

  // 10,000 items: the newest three are shown and the mark moves past all of them.
  QByteArray body = R"({"latest": 10020, "items": [)";
  for (int id = 21; id <= 10'020; ++id) {
    if (id > 21) body += ',';
    body += R"({"id":)" + QByteArray::number(id) + R"(,"kind":"info","title":"n)" + QByteArray::number(id) + R"("})";
  }
  body += "]}";
  s.backend.script(kNotices, ScriptedAnswer{200, body, {}});
  s.check();
  ASSERT_EQ(s.toasts.size(), 3);
  EXPECT_EQ(s.toasts[0].title, QStringLiteral("n10018"));
  EXPECT_EQ(s.toasts[2].title, QStringLiteral("n10020"));
  EXPECT_EQ(s.prefs().find(keys::noticesSeen), 10'020);
}

TEST(Notices, FailuresAndAnswersOfTheWrongShapeChangeNothing) {
  NoticesStage s;
  s.firstPassDone();
  ASSERT_EQ(s.prefs().find(keys::noticesSeen), 0);
  const ScriptedAnswer answers[] = {
      {500, R"({"error":"down"})", {}},
      {200, R"({"latest": 9, "items": {"id": 9}})", {}},
      {200, R"([1, 2])", {}},
      {200, "not json", {}},
  };
  for (const ScriptedAnswer& a : answers) {
    SCOPED_TRACE(a.body.toStdString());
    s.backend.script(kNotices, a);
    s.check();
    EXPECT_EQ(s.prefs().find(keys::noticesSeen), 0);
    EXPECT_TRUE(s.toasts.isEmpty());
  }
  // Items that are not notices are passed over; the good one among them counts.
  s.backend.script(kNotices, ScriptedAnswer{200, R"({"latest": 7, "items": [5, {"id": "x"}, {"title": "no id"}, {"id": 7, "title": "ok"}]})", {}});
  s.check();
  ASSERT_EQ(s.toasts.size(), 1);
  EXPECT_EQ(s.toasts[0].title, QStringLiteral("ok"));
  EXPECT_EQ(s.prefs().find(keys::noticesSeen), 7);
}

TEST(Notices, ChecksRunEveryHalfHourOnceStartedAndOnlyWhileTheShellIsShown) {
  NoticesStage s;
  s.firstPassDone();
  ASSERT_TRUE(pumpUntil([&] { return s.backend.served(kNotices).size() == 1; }));
  s.notices.start(s.shell.get());  // the shell again: one more check, no second timer
  ASSERT_TRUE(pumpUntil([&] { return s.backend.served(kNotices).size() == 2; }));
  s.clock.advance(Notices::kEveryMs);
  ASSERT_TRUE(pumpUntil([&] { return s.backend.served(kNotices).size() == 3; }));
  letTrafficFlow(100);
  EXPECT_EQ(s.backend.served(kNotices).size(), 3);

  // The shell is gone: nothing is fetched (nor marked seen without being shown).
  s.shell.reset();
  s.backend.addNotice(notice(1));
  s.clock.advance(Notices::kEveryMs);
  s.check();
  EXPECT_EQ(s.backend.served(kNotices).size(), 3);
  EXPECT_EQ(s.prefs().find(keys::noticesSeen), 0);
}

}  // namespace kestro

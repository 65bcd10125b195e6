#include <gtest/gtest.h>

#include "kit/async.h"
#include "kit/observable.h"
#include "test_support.h"
#include "kit/log.h"

using namespace kestro;
using kestro::test::ScopedManualClock;

namespace {
QCoro::Task<int> valueAfter(qint64 ms, int v) {
  co_await sleepFor(ms);
  co_return v;
}
QCoro::Task<int> failAfter(qint64 ms) {
  co_await sleepFor(ms);
  throw KestroError(QStringLiteral("boom"));
}
}  // namespace

TEST(Clock, ManualClockRunsSixHoursOfTimersWithoutSleeping) {
  ScopedManualClock c;
  int ticks = 0;
  Timer periodic;
  periodic.start(21'600'000, [&] { ++ticks; }, /*repeat=*/true);
  int once = 0;
  Timer single;
  single.start(8'000, [&] { ++once; });
  c.clock.advance(7'999);
  EXPECT_EQ(once, 0);
  c.clock.advance(1);
  EXPECT_EQ(once, 1);
  EXPECT_EQ(ticks, 0);
  c.clock.advance(21'600'000 - 8'000);
  EXPECT_EQ(ticks, 1);
  c.clock.advance(2 * 21'600'000);
  EXPECT_EQ(ticks, 3);
  periodic.stop();
  c.clock.advance(21'600'000);
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(once, 1);
}

TEST(Clock, TimersFireInTimeOrderAndNowFollows) {
  ScopedManualClock c;
  const qint64 start = c.clock.nowMs();
  std::vector<std::pair<int, qint64>> seen;
  c.clock.schedule(300, [&] { seen.push_back({3, c.clock.nowMs() - start}); });
  c.clock.schedule(100, [&] { seen.push_back({1, c.clock.nowMs() - start}); });
  const auto cancelled = c.clock.schedule(200, [&] { seen.push_back({2, 0}); });
  c.clock.cancel(cancelled);
  c.clock.advance(1000);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(1, qint64(100)));
  EXPECT_EQ(seen[1], std::make_pair(3, qint64(300)));
  EXPECT_EQ(c.clock.nowMs() - start, 1000);
}

TEST(WithTimeout, ResultWhenInTimeAndTimeoutErrorWhenLate) {
  ScopedManualClock c;
  TaskProbe<int> fast(withTimeout(valueAfter(500, 7), 7000, QStringLiteral("fast")));
  TaskProbe<int> slow(withTimeout(valueAfter(9000, 8), 7000, QStringLiteral("slow")));
  TaskProbe<int> failing(withTimeout(failAfter(100), 7000));
  c.clock.advance(499);
  EXPECT_FALSE(fast.done());
  c.clock.advance(1);
  ASSERT_TRUE(fast.done());
  EXPECT_EQ(fast.get(), 7);
  ASSERT_TRUE(failing.done());
  EXPECT_EQ(errorText(failing.error()), QStringLiteral("boom"));
  c.clock.advance(6499);
  EXPECT_FALSE(slow.done());
  c.clock.advance(1);
  ASSERT_TRUE(slow.failed());
  try {
    slow.get();
    FAIL() << "expected a time-out";
  } catch (const TimeoutError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("slow timed out"));
  }
  // The late result of the slow task is dropped without harm; no timer is left behind.
  c.clock.advance(5000);
  EXPECT_EQ(c.clock.pending(), 0);
}

TEST(Spawn, FailureReachesTheHookAsAShortLogEntry) {
  ScopedManualClock c;
  std::vector<QString> entries;
  setUncaughtHook([&](std::exception_ptr e) { entries.push_back(uncaughtEntry(e)); });
  spawn(failAfter(10));
  spawn(valueAfter(10, 1));
  c.clock.advance(10);
  setUncaughtHook(nullptr);
  ASSERT_EQ(entries.size(), 1u);
  const QStringList lines = entries[0].split(QLatin1Char('\n'));
  EXPECT_EQ(lines[0], QStringLiteral("error: boom"));
  EXPECT_GE(lines.size(), 2);  // the stack where it was raised
  EXPECT_LE(lines.size(), 7);
}

TEST(Spawn, DefaultHookWritesToTheLog) {
  ScopedManualClock c;
  kestro::test::FreshData data;
  spawn(failAfter(1));
  c.clock.advance(1);
  ASSERT_FALSE(logLines().isEmpty());
  EXPECT_TRUE(logLines().last().section(QLatin1Char(' '), 1).startsWith(QStringLiteral("error: boom")));
}

TEST(Observable, EmitsOnlyOnChangeAndRecordsCountByIdentity) {
  QString code = QStringLiteral("fa");
  EXPECT_FALSE(assignChanged(code, QStringLiteral("fa")));
  EXPECT_TRUE(assignChanged(code, QStringLiteral("en")));
  EXPECT_EQ(code, QStringLiteral("en"));

  auto a = std::make_shared<const QStringList>(QStringList{QStringLiteral("x")});
  auto sameContents = std::make_shared<const QStringList>(QStringList{QStringLiteral("x")});
  std::shared_ptr<const QStringList> field = a;
  EXPECT_FALSE(assignChanged(field, a));
  EXPECT_TRUE(assignChanged(field, sameContents));
}

/*
 * Checks the helpers for time and coroutines: timers, time limits, detached tasks, change
 * detection and calls from other threads into the event loop. Nearly all of it runs on a
 * ManualClock that the test moves by hand, so hours pass without sleeping and a limit can be
 * tested to the millisecond. A TaskProbe holds a started task and tells whether it has finished,
 * with which result or error. The uncaught-error hook is global, so a test that replaces it must
 * put the default back. The last test uses real threads and real time, and has to keep the event
 * loop turning itself.
 */
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QThread>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "kit/async.h"
#include "kit/json.h"
#include "kit/observable.h"
#include "test_support.h"
#include "kit/log.h"

using namespace kestro;

namespace {
// Finishes exactly when the given clock has moved on by `ms`; the clock is held by reference and
// must outlive the task.
QCoro::Task<int> valueAfter(Clock& clock, qint64 ms, int v) {
  co_await sleepFor(ms, clock);
  co_return v;
}
// Throws only after the wait, so the error comes out of a resumed coroutine and not out of the
// call that made it.
QCoro::Task<int> failAfter(Clock& clock, qint64 ms) {
  co_await sleepFor(ms, clock);
  throw KestroError(QStringLiteral("boom"));
}
}  // namespace

TEST(Clock, ManualClockRunsSixHoursOfTimersWithoutSleeping) {
  ManualClock clock;
  int ticks = 0;
  Timer periodic(clock);
  periodic.start(21'600'000, [&] { ++ticks; }, /*repeat=*/true);
  int once = 0;
  Timer single(clock);
  single.start(8'000, [&] { ++once; });
  clock.advance(7'999);
  EXPECT_EQ(once, 0);
  clock.advance(1);
  EXPECT_EQ(once, 1);
  EXPECT_EQ(ticks, 0);
  clock.advance(21'600'000 - 8'000);
  EXPECT_EQ(ticks, 1);
  // One advance across two periods must fire the repeating timer twice, taking the count from 1 to
  // 3.
  clock.advance(2 * 21'600'000);
  EXPECT_EQ(ticks, 3);
  periodic.stop();
  clock.advance(21'600'000);
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(once, 1);
}

// Scheduled out of order on purpose. Each entry pairs a label with the time its callback saw: 100
// and 300, not the 1000 at which the single advance ends.
TEST(Clock, TimersFireInTimeOrderAndNowFollows) {
  ManualClock clock;
  const qint64 start = clock.nowMs();
  std::vector<std::pair<int, qint64>> seen;
  clock.schedule(300, [&] { seen.push_back({3, clock.nowMs() - start}); });
  clock.schedule(100, [&] { seen.push_back({1, clock.nowMs() - start}); });
  const auto cancelled = clock.schedule(200, [&] { seen.push_back({2, 0}); });
  clock.cancel(cancelled);
  clock.advance(1000);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(1, qint64(100)));
  EXPECT_EQ(seen[1], std::make_pair(3, qint64(300)));
  EXPECT_EQ(clock.nowMs() - start, 1000);
}

// Three tasks share one clock: the failure comes at 100 ms, the fast result at 500 and the slow
// task's limit at 7000, before its work would end at 9000. The failing task must give its own
// error, not a time-out.
TEST(WithTimeout, ResultWhenInTimeAndTimeoutErrorWhenLate) {
  ManualClock clock;
  TaskProbe<int> fast(withTimeout(valueAfter(clock, 500, 7), 7000, QStringLiteral("fast"), clock));
  TaskProbe<int> slow(withTimeout(valueAfter(clock, 9000, 8), 7000, QStringLiteral("slow"), clock));
  TaskProbe<int> failing(withTimeout(failAfter(clock, 100), 7000, QStringLiteral("operation"), clock));
  clock.advance(499);
  EXPECT_FALSE(fast.done());
  clock.advance(1);
  ASSERT_TRUE(fast.done());
  EXPECT_EQ(fast.get(), 7);
  ASSERT_TRUE(failing.done());
  EXPECT_EQ(errorText(failing.error()), QStringLiteral("boom"));
  // 500 + 6499 = 6999, the last millisecond before the slow task's limit.
  clock.advance(6499);
  EXPECT_FALSE(slow.done());
  clock.advance(1);
  ASSERT_TRUE(slow.failed());
  try {
    slow.get();
    FAIL() << "expected a time-out";
  } catch (const TimeoutError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("slow timed out"));
  }
  // The late result of the slow task is dropped without harm; no timer is left behind.
  clock.advance(5000);
  // The clock now stands at 12000, past the slow work's end at 9000. The count also covers the
  // limits of the tasks that ended early, which must have been cancelled.
  EXPECT_EQ(clock.pending(), 0);
}

TEST(WithTimeout, WorkThatSignalsSettleEndsInTimeOrTimesOut) {
  ManualClock clock;
  QObject sender;
  // This form of withTimeout starts the work through a callback. The connection is bound to
  // `guard`, so it ends with the wait, and the captured Deferred carries the answer back. The
  // object's name serves as a ready-made signal with a text.
  auto settledBy = [&](qint64 ms) {
    return withTimeout<int>(ms, QStringLiteral("signal"), [&sender](QObject* guard, Deferred<int> done) {
      QObject::connect(&sender, &QObject::objectNameChanged, guard, [done](const QString& name) mutable { done.resolve(name.toInt()); });
    }, clock);
  };
  TaskProbe<int> answered(settledBy(1000));
  clock.advance(10);
  sender.setObjectName(QStringLiteral("42"));
  // Time stays at 10 ms, so the answer can only come from the signal and not from the limit.
  clock.advance(0);
  ASSERT_TRUE(answered.done());
  EXPECT_EQ(answered.get(), 42);

  TaskProbe<int> late(settledBy(1000));
  clock.advance(1000);
  ASSERT_TRUE(late.failed());
  EXPECT_THROW(late.get(), TimeoutError);
  // The wait is over: a late signal reaches nothing, and no timer is left behind.
  sender.setObjectName(QStringLiteral("7"));
  // Qt sends objectNameChanged only when the name really changes, so "7" after "42" does send a
  // signal that the ended wait must ignore.
  EXPECT_EQ(clock.pending(), 0);
}

TEST(Spawn, FailureReachesTheHookAsAShortLogEntry) {
  ManualClock clock;
  std::vector<QString> entries;
  setUncaughtHook([&](std::exception_ptr e) { entries.push_back(uncaughtEntry(e)); });
  spawn(failAfter(clock, 10));
  spawn(valueAfter(clock, 10, 1));
  clock.advance(10);
  // The hook refers to the local `entries`, so it has to be removed before the test returns;
  // nullptr brings the default back.
  setUncaughtHook(nullptr);
  // Two tasks were spawned and only the failed one leaves an entry.
  ASSERT_EQ(entries.size(), 1u);
  const QStringList lines = entries[0].split(QLatin1Char('\n'));
  EXPECT_EQ(lines[0], QStringLiteral("error: boom"));
  EXPECT_GE(lines.size(), 2);  // the stack where it was raised
  // The message plus at most six lines of stack.
  EXPECT_LE(lines.size(), 7);
}

TEST(Spawn, TheLoggedStackStartsWhereTheErrorWasRaised) {
  // Symbolised only when logged, from the addresses kept at the throw.
  std::exception_ptr e;
  try {
    parseJson(QByteArray("{\"open\": "));
  } catch (...) {
    // Keeps the exception alive after the catch block, as the hook would receive it.
    e = std::current_exception();
  }
  ASSERT_TRUE(e);
  const QStringList lines = uncaughtEntry(e).split(QLatin1Char('\n'));
  ASSERT_GE(lines.size(), 3) << lines.join(QLatin1Char('\n')).toStdString();
  // The first frame is the throw in the library, not the error's own constructor.
  EXPECT_TRUE(lines[1].contains(QLatin1String("libkestro_core"))) << lines[1].toStdString();
  EXPECT_FALSE(lines[1].contains(QLatin1String("KestroError"))) << lines[1].toStdString();
}

TEST(Spawn, DefaultHookWritesToTheLog) {
  ManualClock clock;
  kestro::test::FreshData data;
  spawn(failAfter(clock, 1));
  clock.advance(1);
  ASSERT_FALSE(logLines().isEmpty());
  // Drops everything up to the first space, since a log line carries a field in front of the
  // message.
  EXPECT_TRUE(logLines().last().section(QLatin1Char(' '), 1).startsWith(QStringLiteral("error: boom")));
}

// Strings are compared by value, shared records by pointer: a second list with equal contents
// still counts as a change.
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

// Threads of their own hand work to the event loop and wait for it: the work runs on the loop's
// thread, the loop goes on with other work while one waits, a failure gives nothing, and
// closing releases a thread whose work never ends and refuses later calls.
TEST(LoopBridge, ThreadsGetTheLoopsAnswersAndClosingReleasesThem) {
  LoopBridge bridge;
  QThread* const loop = QThread::currentThread();
  // Turns the event loop on this thread, where the bridge runs its work; merely blocking here
  // would leave the other threads waiting forever. The deadline of 20 real seconds makes a failure
  // end the wait.
  const auto spinUntil = [](const std::function<bool()>& done) {
    QDeadlineTimer deadline(20'000);
    while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
  };

  Deferred<> gate;  // opened by the second work, while the first waits on it
  std::atomic<QThread*> ranOn{nullptr};
  std::atomic<bool> firstWaiting{false};
  // `failed` starts with a text, so finding it empty later proves that the call itself returned
  // nothing.
  std::optional<std::string> first, second, failed{"not asked"};
  std::atomic<int> finished{0};
  std::thread a([&]() {
    first = bridge.call<std::string>([&]() -> QCoro::Task<std::string> {
      ranOn = QThread::currentThread();
      firstWaiting = true;
      co_await gate;
      co_return std::string("first");
    });
    ++finished;
  });
  // The second thread starts only once the first work is running and about to wait on the gate,
  // which the second work opens. Both can finish only if the loop is free during that wait.
  ASSERT_TRUE(spinUntil([&]() { return firstWaiting.load(); }));
  std::thread b([&]() {
    second = bridge.call<std::string>([&]() -> QCoro::Task<std::string> {
      gate.resolve();
      co_return std::string("second");
    });
    ++finished;
  });
  std::thread c([&]() {
    failed = bridge.call<std::string>([]() -> QCoro::Task<std::string> {
      throw std::runtime_error("broken");
      co_return std::string();
    });
    ++finished;
  });
  EXPECT_TRUE(spinUntil([&]() { return finished == 3; }));
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(first, std::string("first"));
  EXPECT_EQ(second, std::string("second"));
  EXPECT_EQ(failed, std::nullopt);
  EXPECT_EQ(ranOn.load(), loop);

  // Work that never ends holds its thread only until the bridge closes.
  Deferred<> never;
  std::atomic<bool> started{false}, returned{false};
  std::optional<std::string> held{"not asked"};
  std::thread d([&]() {
    held = bridge.call<std::string>([&]() -> QCoro::Task<std::string> {
      started = true;
      co_await never;
      co_return std::string("never");
    });
    returned = true;
  });
  // Without this wait close() might come before the call, and the test would show a refusal
  // instead of the release of a waiting thread.
  ASSERT_TRUE(spinUntil([&]() { return started.load(); }));
  EXPECT_FALSE(returned);
  bridge.close();
  d.join();
  EXPECT_EQ(held, std::nullopt);
  // Once closed, nothing more is handed over.
  std::atomic<bool> ranAfter{false};
  std::optional<std::string> late{"not asked"};
  std::thread e([&]() {
    late = bridge.call<std::string>([&]() -> QCoro::Task<std::string> {
      ranAfter = true;
      co_return std::string("late");
    });
  });
  // Joined without turning the loop: a closed bridge has to refuse at once, or this would hang.
  e.join();
  // Gives any work queued by mistake its chance to run before the flag is checked.
  QCoreApplication::processEvents();
  EXPECT_EQ(late, std::nullopt);
  EXPECT_FALSE(ranAfter);
}

// Stop requests on Linux: SIGTERM, SIGINT and SIGHUP reach the callback, on a thread of its
// own, and from there the event loop; the process lives on. Each test runs in a process of
// its own (CTest), so the handlers it installs go with it.
#ifdef __linux__
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <cstring>

#include "os/service_system.h"
#include "os/stop_request.h"

using namespace kestro;

namespace {
std::atomic<bool> g_onMainThread{false};
std::atomic<int> g_replacedCalls{0};
int g_onLoop = 0;  // hand-overs the event loop has run (main thread only)

// What the programs do: hand over to the event loop.
void handOver() {
  if (QThread::currentThread() == QCoreApplication::instance()->thread()) g_onMainThread = true;
  QMetaObject::invokeMethod(QCoreApplication::instance(), [] { ++g_onLoop; }, Qt::QueuedConnection);
}

// Runs the event loop until it has run `count` hand-overs, at most 5 s.
bool loopRuns(int count) {
  QEventLoop loop;
  QTimer tick;
  QElapsedTimer waited;
  waited.start();
  QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
    if (g_onLoop >= count || waited.elapsed() > 5000) loop.quit();
  });
  tick.start(5);
  loop.exec();
  return g_onLoop >= count;
}
}  // namespace

TEST(StopRequest, EachSignalReachesTheEventLoopAndTheProcessLivesOn) {
  os::onStopRequest(handOver);
  int expected = g_onLoop;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    ASSERT_EQ(::kill(::getpid(), sig), 0);  // without the handler this would end the test
    EXPECT_TRUE(loopRuns(++expected)) << strsignal(sig);
  }
  EXPECT_FALSE(g_onMainThread);  // never on the thread that was interrupted
}

TEST(StopRequest, ALaterCallbackReplacesTheFirst) {
  os::onStopRequest([] { ++g_replacedCalls; });
  os::onStopRequest(handOver);
  const int before = g_onLoop;
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_TRUE(loopRuns(before + 1));
  EXPECT_EQ(g_replacedCalls, 0);
}

TEST(ServiceStop, SigtermFromTheServiceManagerStopsTheService) {
  svc::onServiceStop(handOver);
  const int before = g_onLoop;
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_TRUE(loopRuns(before + 1));
  svc::reportServiceStopped(0);  // systemd needs no report: the process ends
}
#endif

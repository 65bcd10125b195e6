// Stop requests on Windows, under Wine: Ctrl-C reaches the callback on a thread of its own and
// the process lives on. The test runs in a child with a console of its own, so the event
// reaches no one else. Wine 8 refuses GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0), so only
// Ctrl-C is sent here; the handler treats every control event alike.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>

#include "os/stop_request.h"
#include "win32_support.h"

using namespace kestro;
using namespace kestro::test;

namespace kestro::test {

int stopRequestChild(const std::string& resultFile) {
  static std::atomic<int> calls{0}, replaced{0};
  static std::atomic<bool> onMainThread{false};
  static const DWORD mainThread = GetCurrentThreadId();
  FreeConsole();
  if (!AllocConsole()) return 2;
  os::onStopRequest([] { ++replaced; });
  os::onStopRequest([] {
    if (GetCurrentThreadId() == mainThread) onMainThread = true;
    ++calls;
  });
  if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) return 3;
  eventually([] { return calls > 0; });
  Sleep(200);  // a second call would come now
  // Written after the event: without the handler, Ctrl-C would have ended the process.
  writeFile(resultFile, "calls=" + std::to_string(calls) + " replaced=" + std::to_string(replaced) +
                            " on-main-thread=" + std::to_string(onMainThread.load()) + " lived-on");
  return 0;
}

}  // namespace kestro::test

TEST(StopRequest, CtrlCRunsTheCallbackOnItsOwnThreadAndTheProcessLivesOn) {
  TempDir dir;
  const std::string result = dir.file("result.txt");
  const Pid child = startHidden(selfPath(), {"--child-stop-request", result});
  ASSERT_TRUE(eventually([&] { return !alive(child); }, 20000));
  EXPECT_EQ(readFile(result), "calls=1 replaced=0 on-main-thread=0 lived-on");
}

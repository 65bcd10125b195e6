// Stop requests on Linux: SIGINT, SIGTERM and SIGHUP. The handler only writes a byte to a
// pipe (all a signal handler may safely do); a thread of its own reads it and runs the
// callback, so the callback may do anything.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "os/native.h"
#include "os/stop_request.h"

namespace kestro::os {

namespace {
int g_pipe[2] = {-1, -1};

std::mutex& callbackLock() {
  static std::mutex m;
  return m;
}
std::function<void()>& callbackSlot() {
  static std::function<void()> f;
  return f;
}

void onSignal(int) {
  const int savedErrno = errno;
  const char b = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &b, 1);  // a full pipe already wakes the reader
  errno = savedErrno;
}

void readRequests() {
  char buf[64];
  for (;;) {
    const ssize_t n = ::read(g_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::function<void()> callback;
    {
      std::lock_guard<std::mutex> guard(callbackLock());
      callback = callbackSlot();
    }
    if (callback) callback();
  }
}

void startCatching() {
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) throw NativeError("no pipe for the stop requests");
  // The handler never blocks, however many signals arrive.
  ::fcntl(g_pipe[1], F_SETFL, ::fcntl(g_pipe[1], F_GETFL) | O_NONBLOCK);
  std::thread(readRequests).detach();
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}
}  // namespace

void onStopRequest(std::function<void()> callback) {
  {
    std::lock_guard<std::mutex> guard(callbackLock());
    callbackSlot() = std::move(callback);
  }
  static std::once_flag once;
  std::call_once(once, startCatching);
}

}  // namespace kestro::os

// Stop requests on Windows: the console's control events. The system calls the handler on
// a thread it creates for the event.
#include <windows.h>

#include <mutex>

#include "os/native.h"
#include "os/stop_request.h"

namespace kestro::os {

namespace {
std::mutex& callbackLock() {
  static std::mutex m;
  return m;
}
std::function<void()>& callbackSlot() {
  static std::function<void()> f;
  return f;
}

BOOL WINAPI onConsoleEvent(DWORD) {
  std::function<void()> callback;
  {
    std::lock_guard<std::mutex> guard(callbackLock());
    callback = callbackSlot();
  }
  if (callback) callback();
  return TRUE;  // handled: the process is not ended for it
}
}  // namespace

void onStopRequest(std::function<void()> callback) {
  {
    std::lock_guard<std::mutex> guard(callbackLock());
    callbackSlot() = std::move(callback);
  }
  static std::once_flag once;
  std::call_once(once, [] {
    if (!SetConsoleCtrlHandler(onConsoleEvent, TRUE)) throw NativeError("no console control handler");
  });
}

}  // namespace kestro::os

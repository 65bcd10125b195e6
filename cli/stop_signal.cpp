#include "stop_signal.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "kit/async.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <QSocketNotifier>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kestro::cli {

namespace {
Deferred<>& stopped() {
  static Deferred<> d;
  return d;
}

#ifdef _WIN32
BOOL WINAPI onConsole(DWORD) {
  // Runs on a thread of its own: hand over to the event loop.
  QMetaObject::invokeMethod(QCoreApplication::instance(), [] { stopped().resolve(); }, Qt::QueuedConnection);
  return TRUE;
}
#else
int g_pipe[2] = {-1, -1};

void onSignal(int) {
  // Only async-signal-safe work here: one byte that wakes the event loop.
  const char b = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &b, 1);
}
#endif
}  // namespace

void catchStopSignals() {
#ifdef _WIN32
  SetConsoleCtrlHandler(onConsole, TRUE);
#else
  if (g_pipe[0] < 0) {
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) throw KestroError(QStringLiteral("no pipe for the stop signals"));
    auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
      char buf[16];
      while (::read(g_pipe[0], buf, sizeof buf) > 0) {
      }
      stopped().resolve();
    });
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
  }
#endif
}

QCoro::Task<> stopRequested() { co_await stopped(); }

}  // namespace kestro::cli

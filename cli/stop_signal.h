#pragma once
// Ctrl-C and SIGTERM (on Windows: Ctrl-C, Ctrl-Break and closing the console) as an awaitable,
// so a command that stays in the foreground can wind down on the event loop.
#include <qcoro/qcorotask.h>

namespace kestro::cli {

// From now on the signals no longer end the process by themselves.
void catchStopSignals();
// Completes when the user asked the process to stop (catchStopSignals first).
QCoro::Task<> stopRequested();

}  // namespace kestro::cli

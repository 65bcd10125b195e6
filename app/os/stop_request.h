#pragma once
// Requests from outside that the program stop: Ctrl-C, SIGTERM and SIGHUP on Linux; Ctrl-C,
// Ctrl-Break, closing the console, logging off and shutting down on Windows.
#include <functional>

namespace kestro::os {

// From now on such a request no longer ends the process by itself: callback runs instead, on
// a thread of its own (never the thread that called this), at least once per request. A
// later call replaces the callback. Throws NativeError when the requests cannot be caught.
void onStopRequest(std::function<void()> callback);

}  // namespace kestro::os

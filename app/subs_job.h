#pragma once
// The subscription job of the start-up: once 8 s after start, then every six hours, the due
// subscriptions of the local configs are fetched again.
#include <functional>
#include <qcoro/qcorotask.h>

#include "kit/clock.h"

namespace kestro {

class SubsJob {
 public:
  static constexpr qint64 kFirstMs = 8'000;
  static constexpr qint64 kEveryMs = 21'600'000;

  // Hooks of the account side: whether the user is signed in, and the rebuild of the merged
  // services list after local configs changed. Until they are installed nobody is signed in.
  static inline std::function<bool()> signedIn;
  static inline std::function<QCoro::Task<>()> localChanged;

  // One run: load the local configs when nothing has, refresh the due subscriptions, and tell
  // the services list when something changed while signed in. Returns the refresh's count.
  static QCoro::Task<int> run();

  // Arms both timers; their runs' failures go to the uncaught-error hook.
  void start();
  void stop();

 private:
  Timer _once;
  Timer _every;
};

}  // namespace kestro

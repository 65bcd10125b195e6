#pragma once
// The subscription job of the start-up: once 8 s after start, then every six hours, the due
// subscriptions of the local configs are fetched again.
#include <functional>
#include <qcoro/qcorotask.h>

#include "kit/clock.h"
#include "local_services.h"

namespace kestro {

class SubsJob {
 public:
  static constexpr qint64 kFirstMs = 8'000;
  static constexpr qint64 kEveryMs = 21'600'000;

  struct Deps {
    LocalServices& local = LocalServices::I();
    Clock& clock = Clock::I();
    // Whether the user is signed in; none: nobody is.
    std::function<bool()> signedIn;
    // Rebuilds the merged services list after local configs changed.
    std::function<QCoro::Task<>()> localChanged;
  };

  SubsJob();
  explicit SubsJob(Deps deps);

  // One run: load the local configs when nothing has, refresh the due subscriptions, and tell
  // the services list when something changed while signed in. Returns the refresh's count.
  QCoro::Task<int> run();

  // Arms both timers; their runs' failures go to the uncaught-error hook.
  void start();
  void stop();

 private:
  Deps _d;
  Timer _once{_d.clock};
  Timer _every{_d.clock};
};

}  // namespace kestro

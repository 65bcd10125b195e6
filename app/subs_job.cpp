#include "subs_job.h"

#include "kit/async.h"
#include "local_services.h"

namespace kestro {

QCoro::Task<int> SubsJob::run() {
  if (LocalServices::items().empty()) co_await LocalServices::load();
  const int changed = co_await LocalServices::refreshSubs();
  if (changed > 0 && signedIn && signedIn() && localChanged) co_await localChanged();
  co_return changed;
}

void SubsJob::start() {
  _once.start(kFirstMs, []() { spawn(run()); });
  _every.start(kEveryMs, []() { spawn(run()); }, true);
}

void SubsJob::stop() {
  _once.stop();
  _every.stop();
}

}  // namespace kestro

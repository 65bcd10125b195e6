/*
 * Refreshes the subscriptions of the local configs on two timers that share one run. The merged
 * services list is rebuilt only when the refresh reports changes and the user is signed in.
 */
#include "subs_job.h"

#include "kit/async.h"

namespace kestro {

SubsJob::SubsJob() : SubsJob(Deps{}) {}

SubsJob::SubsJob(Deps deps) : _d(std::move(deps)) {}

QCoro::Task<int> SubsJob::run() {
  if (_d.local.items().empty()) co_await _d.local.load();
  const int changed = co_await _d.local.refreshSubs();
  if (changed > 0 && _d.signedIn && _d.signedIn() && _d.localChanged) co_await _d.localChanged();
  co_return changed;
}

void SubsJob::start() {
  _once.start(kFirstMs, [this]() { spawn(run()); });
  _every.start(kEveryMs, [this]() { spawn(run()); }, true);
}

void SubsJob::stop() {
  _once.stop();
  _every.stop();
}

}  // namespace kestro

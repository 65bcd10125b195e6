/*
 * Implements sleeping on the Clock and the reporting of failures from work started without
 * waiting.
 */
#include "kit/async.h"

#include "kit/log.h"

namespace kestro {

namespace {
UncaughtHook& hook() {
  static UncaughtHook h;
  return h;
}
}  // namespace

QCoro::Task<> sleepFor(qint64 ms, Clock& clock) {
  Deferred<> d;
  // The captured copy shares its state with d, so resolving it wakes the co_await below.
  clock.schedule(ms, [d]() mutable { d.resolve(); });
  co_await d;
}

void setUncaughtHook(UncaughtHook h) { hook() = std::move(h); }

QString uncaughtEntry(std::exception_ptr e) {
  QString entry = QStringLiteral("error: ") + errorText(e);
  const QStringList stack = errorStack(e);
  const QStringList first = stack.mid(0, 6);
  if (!first.isEmpty()) entry += QLatin1Char('\n') + first.join(QLatin1Char('\n'));
  return entry;
}

void reportUncaught(std::exception_ptr e) {
  // An empty hook, the initial state or an installed nullptr, falls through to the log.
  if (hook()) {
    hook()(e);
    return;
  }
  wlog(uncaughtEntry(e));
}

}  // namespace kestro

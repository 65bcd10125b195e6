/*
 * Schedules one-shot callbacks on two clocks, one backed by QTimer and the event loop, the other
 * moved by hand, and builds a restartable timer on either. Both clocks number their callbacks from
 * 1, which lets Timer use 0 for idle. A callback's entry leaves the map before it runs, so it may
 * schedule or cancel others freely.
 */
#include "kit/clock.h"

#include <QCoreApplication>
#include <QTimer>
#include <unordered_map>

namespace kestro {

Clock& Clock::I() {
  static SystemClock* system = new SystemClock;  // lives as long as the process
  return *system;
}

struct SystemClock::Impl {
  TimerId next = 1;
  std::unordered_map<TimerId, QTimer*> timers;
};

SystemClock::SystemClock() : _d(std::make_unique<Impl>()) {}

SystemClock::~SystemClock() {
  for (auto& [id, t] : _d->timers) delete t;
}

qint64 SystemClock::nowMs() const { return QDateTime::currentMSecsSinceEpoch(); }

Clock::TimerId SystemClock::schedule(qint64 delayMs, std::function<void()> fn) {
  const TimerId id = _d->next++;
  auto* t = new QTimer;
  t->setSingleShot(true);
  // Short waits (polls, ticks) need precision; long ones may be coalesced.
  t->setTimerType(delayMs <= 2000 ? Qt::PreciseTimer : Qt::CoarseTimer);
  QObject::connect(t, &QTimer::timeout, t, [this, id, fn = std::move(fn)]() {
    auto it = _d->timers.find(id);
    if (it == _d->timers.end()) return;
    // This runs inside the timer's own timeout signal, so deleting it directly would destroy the
    // sender in mid-emission.
    it->second->deleteLater();
    _d->timers.erase(it);
    fn();
  });
  _d->timers.emplace(id, t);
  t->start(int(std::clamp<qint64>(delayMs, 0, std::numeric_limits<int>::max())));
  return id;
}

void SystemClock::cancel(TimerId id) {
  auto it = _d->timers.find(id);
  if (it == _d->timers.end()) return;
  it->second->stop();
  it->second->deleteLater();
  _d->timers.erase(it);
}

ManualClock::ManualClock(qint64 startMs) : _now(startMs) {}

Clock::TimerId ManualClock::schedule(qint64 delayMs, std::function<void()> fn) {
  const TimerId id = _next++;
  // Ordering by due time and then id makes callbacks due together fire in the order they were
  // scheduled. At 1000, a delay of 500 gives the key (1500, id); a negative delay is due now.
  _timers.emplace(std::make_pair(_now + std::max<qint64>(delayMs, 0), id), std::move(fn));
  return id;
}

void ManualClock::cancel(TimerId id) {
  for (auto it = _timers.begin(); it != _timers.end(); ++it) {
    if (it->first.second == id) {
      _timers.erase(it);
      return;
    }
  }
}

void ManualClock::advance(qint64 ms) {
  const qint64 target = _now + ms;
  QCoreApplication::processEvents();
  while (!_timers.empty() && _timers.begin()->first.first <= target) {
    auto it = _timers.begin();
    // setNow() may already have passed this due time; the maximum keeps time from running
    // backwards.
    _now = std::max(_now, it->first.first);
    auto fn = std::move(it->second);
    _timers.erase(it);
    fn();
    // Let queued resumptions run so they can schedule their next wait before we move on.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  }
  _now = target;
  QCoreApplication::processEvents();
}

void Timer::start(qint64 intervalMs, std::function<void()> fn, bool repeat) {
  stop();
  _interval = intervalMs;
  _repeat = repeat;
  _fn = std::make_shared<std::function<void()>>(std::move(fn));
  arm();
}

void Timer::arm() {
  _id = _clock.schedule(_interval, [this, fn = _fn]() {
    _id = 0;
    // The next round is armed before the callback runs, so a stop() inside it cancels that round.
    // The captured fn keeps the callable alive if start() replaces _fn meanwhile.
    if (_repeat) arm();
    (*fn)();  // may stop or restart this timer
  });
}

void Timer::stop() {
  if (_id) _clock.cancel(_id);
  _id = 0;
}

}  // namespace kestro

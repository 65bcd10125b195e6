#pragma once
// The one source of "now" and of timers. Production uses the system clock; tests use a
// ManualClock and advance it, so a 6-hour schedule runs without sleeping.
#include <QDateTime>
#include <QtGlobal>
#include <functional>
#include <map>
#include <memory>

namespace kestro {

class Clock {
 public:
  using TimerId = quint64;
  virtual ~Clock() = default;

  // Milliseconds since the Unix epoch.
  virtual qint64 nowMs() const = 0;
  QDateTime now() const { return QDateTime::fromMSecsSinceEpoch(nowMs()); }

  // Runs fn once after delayMs on the event loop. Cancelling an id that already fired is harmless.
  virtual TimerId schedule(qint64 delayMs, std::function<void()> fn) = 0;
  virtual void cancel(TimerId id) = 0;

  // The process clock: the system clock, created on first use and never freed.
  static Clock& I();
};

class SystemClock final : public Clock {
 public:
  SystemClock();
  ~SystemClock() override;
  qint64 nowMs() const override;
  TimerId schedule(qint64 delayMs, std::function<void()> fn) override;
  void cancel(TimerId id) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> _d;
};

// A clock that only moves when told. Due callbacks fire in time order during advance(),
// with the event loop run between them so that resumed coroutines get to their next wait.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(qint64 startMs = 1'700'000'000'000);
  qint64 nowMs() const override { return _now; }
  TimerId schedule(qint64 delayMs, std::function<void()> fn) override;
  void cancel(TimerId id) override;

  void advance(qint64 ms);
  void setNow(qint64 ms) { _now = ms; }
  // Number of callbacks still waiting.
  int pending() const { return int(_timers.size()); }

 private:
  struct Entry {
    qint64 due;
    TimerId id;
    std::function<void()> fn;
  };
  qint64 _now;
  TimerId _next = 1;
  std::map<std::pair<qint64, TimerId>, std::function<void()>> _timers;
};

// A restartable single-shot or repeating timer on a clock.
class Timer {
 public:
  explicit Timer(Clock& clock = Clock::I()) : _clock(clock) {}
  ~Timer() { stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void start(qint64 intervalMs, std::function<void()> fn, bool repeat = false);
  void stop();
  bool active() const { return _id != 0; }

 private:
  void arm();
  Clock& _clock;
  Clock::TimerId _id = 0;
  qint64 _interval = 0;
  bool _repeat = false;
  std::shared_ptr<std::function<void()>> _fn;
};

}  // namespace kestro

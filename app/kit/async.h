#pragma once
// Coroutine helpers on QCoro: a one-shot awaitable, sleeping through the Clock, the
// "bounded by N s" wrapper, and "start without waiting" with the uncaught-error hook.
#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <condition_variable>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <qcoro/qcorotask.h>
#include <type_traits>
#include <vector>

#include "kit/clock.h"
#include "kit/errors.h"

namespace kestro {

namespace detail {
struct Unit {};
template <class T>
using Slot = std::conditional_t<std::is_void_v<T>, Unit, T>;

// Resumes on the event loop rather than inside the caller's stack, so whoever settles a
// Deferred (a socket callback, a timer) is never re-entered by the awaiting coroutine.
inline void resumeLater(std::coroutine_handle<> h) {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [h]() { h.resume(); }, Qt::QueuedConnection);
}
}  // namespace detail

// A value (or failure) that arrives later and is awaited once. Copies share the state.
template <class T = void>
class Deferred {
  struct State {
    std::optional<detail::Slot<T>> value;
    std::exception_ptr error;
    std::coroutine_handle<> waiter;
    bool settled = false;
  };

 public:
  Deferred() : _s(std::make_shared<State>()) {}

  template <class U = T>
    requires(!std::is_void_v<U>)
  void resolve(U value) {
    if (_s->settled) return;
    _s->value.emplace(std::move(value));
    settle();
  }
  template <class U = T>
    requires std::is_void_v<U>
  void resolve() {
    if (_s->settled) return;
    _s->value.emplace();
    settle();
  }
  void reject(std::exception_ptr e) {
    if (_s->settled) return;
    _s->error = std::move(e);
    settle();
  }
  bool settled() const { return _s->settled; }

  auto operator co_await() const {
    struct Awaiter {
      std::shared_ptr<State> s;
      bool await_ready() const noexcept { return s->settled; }
      void await_suspend(std::coroutine_handle<> h) { s->waiter = h; }
      T await_resume() {
        if (s->error) std::rethrow_exception(s->error);
        if constexpr (!std::is_void_v<T>) return std::move(*s->value);
      }
    };
    return Awaiter{_s};
  }

 private:
  void settle() {
    _s->settled = true;
    if (auto h = std::exchange(_s->waiter, {})) detail::resumeLater(h);
  }
  std::shared_ptr<State> _s;
};

// Runs a task from now on and returns what settles with its result, to be awaited later
// (work that runs beside other awaited work).
template <class T>
Deferred<T> started(QCoro::Task<T> task) {
  Deferred<T> done;
  [](QCoro::Task<T> t, Deferred<T> d) -> QCoro::Task<> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        d.resolve();
      } else {
        d.resolve(co_await std::move(t));
      }
    } catch (...) {
      d.reject(std::current_exception());
    }
  }(std::move(task), done);
  return done;
}

namespace detail {
// Awaits `done`, rejecting it with TimeoutError(what + " timed out") after ms.
template <class T>
QCoro::Task<T> settleWithin(Deferred<T> done, qint64 ms, QString what, Clock& clock) {
  const auto timer = clock.schedule(ms, [done, what]() mutable {
    done.reject(std::make_exception_ptr(TimeoutError(what + QStringLiteral(" timed out"))));
  });
  std::exception_ptr failure;
  std::optional<Slot<T>> value;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await done;
      value.emplace();
    } else {
      value.emplace(co_await done);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  clock.cancel(timer);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}
}  // namespace detail

// Waits ms on the clock.
QCoro::Task<> sleepFor(qint64 ms, Clock& clock = Clock::I());

// The hook that receives failures of work started without waiting. The default logs
// "error: " + text + the first six stack lines. Installing nullptr restores the default.
using UncaughtHook = std::function<void(std::exception_ptr)>;
void setUncaughtHook(UncaughtHook hook);
void reportUncaught(std::exception_ptr e);
// The log entry the default hook writes.
QString uncaughtEntry(std::exception_ptr e);

// Starts a task without waiting; its failure goes to the uncaught-error hook.
template <class T>
void spawn(QCoro::Task<T> task) {
  [](QCoro::Task<T> t) -> QCoro::Task<> {
    try {
      co_await std::move(t);
    } catch (...) {
      reportUncaught(std::current_exception());
    }
  }(std::move(task));
}

// Starts a task without waiting and drops its failure (background work without consequence).
template <class T>
void spawnQuiet(QCoro::Task<T> task) {
  [](QCoro::Task<T> t) -> QCoro::Task<> {
    try {
      co_await std::move(t);
    } catch (...) {
    }
  }(std::move(task));
}

// "bounded by N ms": the task's result, or TimeoutError(what + " timed out") when the clock
// runs out first. The task itself runs on; its late result is dropped.
template <class T>
QCoro::Task<T> withTimeout(QCoro::Task<T> task, qint64 ms, QString what = QStringLiteral("operation"),
                           Clock& clock = Clock::I()) {
  co_return co_await detail::settleWithin(started(std::move(task)), ms, std::move(what), clock);
}

// The same for work that signals bring to an end: `setup` starts it and settles the Deferred
// it is handed, connecting its signals with `guard` as context so that nothing fires into a
// wait that is over. `setup` runs before the first suspension and is taken by reference: g++ 12
// destroys a closure passed by value to a coroutine twice.
template <class T = void, class Setup>
QCoro::Task<T> withTimeout(qint64 ms, QString what, Setup&& setup, Clock& clock = Clock::I()) {
  QObject guard;
  Deferred<T> done;
  setup(&guard, done);
  co_return co_await detail::settleWithin(done, ms, std::move(what), clock);
}

// Work started without waiting (its failure dropped) that a program about to end may still
// wait for: a command-line run ends its process right after its last step.
class Background {
 public:
  Background() : _s(std::make_shared<State>()) {}
  void start(QCoro::Task<> task) {
    ++_s->running;
    [](QCoro::Task<> t, std::shared_ptr<State> s) -> QCoro::Task<> {
      try {
        co_await std::move(t);
      } catch (...) {
      }
      if (--s->running == 0)
        for (Deferred<>& d : std::exchange(s->waiting, {})) d.resolve();
    }(std::move(task), _s);
  }
  // Completes once everything started so far has ended.
  QCoro::Task<> idle() {
    if (_s->running == 0) co_return;
    Deferred<> done;
    _s->waiting.push_back(done);
    co_await done;
  }

 private:
  struct State {
    int running = 0;
    std::vector<Deferred<>> waiting;
  };
  std::shared_ptr<State> _s;
};

// Watches a started task from outside a coroutine (tests driving a ManualClock).
template <class T>
class TaskProbe {
 public:
  explicit TaskProbe(QCoro::Task<T> task) : _s(std::make_shared<State>()) {
    [](QCoro::Task<T> t, std::shared_ptr<State> s) -> QCoro::Task<> {
      try {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(t);
          s->value.emplace();
        } else {
          s->value.emplace(co_await std::move(t));
        }
      } catch (...) {
        s->error = std::current_exception();
      }
      s->done = true;
      if (s->onDone) s->onDone();
    }(std::move(task), _s);
  }
  // Called once when the task finishes (not when it already has).
  void onDone(std::function<void()> fn) { _s->onDone = std::move(fn); }
  bool done() const { return _s->done; }
  bool failed() const { return _s->done && _s->error; }
  std::exception_ptr error() const { return _s->error; }
  // The result; rethrows the task's failure.
  T get() {
    if (_s->error) std::rethrow_exception(_s->error);
    if constexpr (!std::is_void_v<T>) return std::move(*_s->value);
  }

 private:
  struct State {
    bool done = false;
    std::optional<detail::Slot<T>> value;
    std::exception_ptr error;
    std::function<void()> onDone;
  };
  std::shared_ptr<State> _s;
};

// Runs a task to completion in a nested event loop and returns its result or rethrows its
// failure (for main() of command-line programs and for tests).
template <class T>
T runSync(QCoro::Task<T> task) {
  TaskProbe<T> probe(std::move(task));
  if (!probe.done()) {
    QEventLoop loop;
    probe.onDone([&loop]() { loop.quit(); });
    loop.exec();
    probe.onDone(nullptr);
  }
  return probe.get();
}

// Hands work from threads of their own to the event loop of the thread that made the bridge,
// and waits for the result there: a serving loop on threads (the Windows service's pipe) asks
// the loop's coroutines. close() releases every waiting thread at once and refuses later calls,
// since an event loop that has ended runs nothing more.
class LoopBridge {
 public:
  LoopBridge() : _s(std::make_shared<Shared>()) {}
  ~LoopBridge() { close(); }
  LoopBridge(const LoopBridge&) = delete;
  LoopBridge& operator=(const LoopBridge&) = delete;

  // From a thread other than the loop's: runs work() on the loop and returns its result;
  // none when it failed or the bridge was closed first.
  template <class T>
  std::optional<T> call(std::function<QCoro::Task<T>()> work);
  void close() {
    {
      std::lock_guard<std::mutex> hold(_s->lock);
      _s->closed = true;
    }
    _s->changed.notify_all();
  }

 private:
  struct Shared {
    std::mutex lock;
    std::condition_variable changed;
    bool closed = false;
  };
  std::shared_ptr<Shared> _s;
  QObject _context;  // on the loop's thread: what is handed over runs there
};

template <class T>
std::optional<T> LoopBridge::call(std::function<QCoro::Task<T>()> work) {
  struct Result {
    bool done = false;
    std::optional<T> value;
  };
  auto result = std::make_shared<Result>();
  std::shared_ptr<Shared> s = _s;
  {
    std::lock_guard<std::mutex> hold(s->lock);
    if (s->closed) return std::nullopt;
  }
  QMetaObject::invokeMethod(
      &_context,
      [s, result, work = std::move(work)]() mutable {
        [](std::function<QCoro::Task<T>()> w, std::shared_ptr<Shared> s, std::shared_ptr<Result> r) -> QCoro::Task<> {
          std::optional<T> value;
          try {
            value = co_await w();
          } catch (...) {
          }
          {
            std::lock_guard<std::mutex> hold(s->lock);
            r->value = std::move(value);
            r->done = true;
          }
          s->changed.notify_all();
        }(std::move(work), s, result);
      },
      Qt::QueuedConnection);
  std::unique_lock<std::mutex> hold(s->lock);
  s->changed.wait(hold, [&]() { return result->done || s->closed; });
  if (!result->done) return std::nullopt;
  return std::move(result->value);
}

}  // namespace kestro

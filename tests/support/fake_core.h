#pragma once
// A core runner whose every answer the test decides: how starts end, latency answers, the
// tunnel's delay checks, and a record of what was asked.
#include <QHash>
#include <QSet>
#include <QStringList>
#include <optional>

#include "engine/core_errors.h"
#include "engine/core_runner.h"
#include "kit/async.h"
#include "kit/clock.h"
#include "l10n/lang.h"

namespace kestro::test {

class FakeCore final : public CoreRunner {
 public:
  static inline const QString kConnected = ConnectionStatus::kConnected;
  static inline const QString kConnecting = ConnectionStatus::kConnecting;
  static inline const QString kDisconnected = ConnectionStatus::kDisconnected;

  // Keeps a reference, so the clock must outlive the fake; delay() sleeps on it.
  explicit FakeCore(Clock& c) : clock(c) {}
  Clock& clock;
  // How a start of a link ends. NoService: full VPN finds no connection service (proxy-only
  // mode starts).
  enum class Outcome { Ok, NoTraffic, WgNoAnswer, Error, Hang, NoService };
  // A latency answer and how long it takes.
  struct Answer {
    // A link without an entry gets these defaults: -1, given at once.
    int ms = -1;
    qint64 after = 0;
  };

  Hooks hooks;
  qint64 checkFor = 0;
  bool permission = true;
  // Chooses connected over disconnected as initialize()'s report, so it has no effect while
  // reportOnInit is false.
  bool adoptOnInit = false;
  bool reportOnInit = true;
  int initFailures = 0;  // initialize fails this many times first
  int initCalls = 0;
  // Keyed by link; a link missing here starts as Ok.
  QHash<QString, Outcome> outcomes;
  QHash<QString, Answer> answers;
  QList<int> tunnelDelays;  // connectedDelay answers in order; 100 when used up
  int tunnelChecks = 0;

  QStringList started;
  QList<QSet<QString>> bypasses;  // the bypass list of each start
  QList<qint64> checkFors;
  QList<bool> keeps;
  QStringList calls;
  QStringList measured;
  int inFlight = 0;
  // The highest overlap of delay() calls so far; the fake doesn't reset it.
  int maxInFlight = 0;
  std::optional<Deferred<>> hanging;

  void report(const QString& state) { hooks.onStatus(ConnectionStatus::fresh(state)); }

  void attach(Hooks h) override { hooks = std::move(h); }
  void setCheckFor(qint64 ms) override { checkFor = ms; }
  QCoro::Task<> initialize() override {
    ++initCalls;
    if (initFailures > 0) {
      --initFailures;
      throw KestroError(QStringLiteral("initialize broke"));
    }
    if (reportOnInit) report(adoptOnInit ? kConnected : kDisconnected);
    co_return;
  }
  QCoro::Task<> start(ServerPtr s, QSet<QString> bypass, bool keep) override {
    started << s->link;
    bypasses << bypass;
    checkFors << checkFor;
    keeps << keep;
    report(kConnecting);
    const Outcome o = outcomes.value(s->link, Outcome::Ok);
    if (o == Outcome::NoService && !_proxyOnly) {
      report(kDisconnected);
      throw CoreError(t().helperTitle());
    }
    if (o == Outcome::Hang) {
      Deferred<> d;
      hanging = d;
      co_await d;  // cancel() rejects it
    }
    if (o == Outcome::NoTraffic || o == Outcome::WgNoAnswer || o == Outcome::Error) report(kDisconnected);
    if (o == Outcome::NoTraffic) throw NoTrafficError(t().noTraffic());
    if (o == Outcome::WgNoAnswer) throw NoTrafficError(t().wgNoAnswer(s->name));
    if (o == Outcome::Error) throw CoreError(QStringLiteral("The connection core didn't start."));
    report(kConnected);
  }
  QCoro::Task<> stop(bool reconnecting) override {
    calls << (reconnecting ? QStringLiteral("stop reconnecting") : QStringLiteral("stop"));
    report(kDisconnected);
    co_return;
  }
  QCoro::Task<> cancel() override {
    calls << QStringLiteral("cancel");
    if (hanging) std::exchange(hanging, std::nullopt)->reject(std::make_exception_ptr(Cancelled()));
    report(kDisconnected);
    co_return;
  }
  QCoro::Task<bool> requestPermission() override { co_return permission; }
  QCoro::Task<int> connectedDelay() override {
    ++tunnelChecks;
    co_return tunnelDelays.isEmpty() ? 100 : tunnelDelays.takeFirst();
  }
  QCoro::Task<int> delay(ServerPtr s, QList<ServerPtr>) override {
    measured << s->link;
    const Answer a = answers.value(s->link);
    maxInFlight = std::max(maxInFlight, ++inFlight);
    if (a.after > 0) co_await sleepFor(a.after, clock);
    --inFlight;
    co_return a.ms;
  }
  QCoro::Task<> setProxyOnly(bool on) override {
    _proxyOnly = on;
    co_return;
  }
  bool proxyOnly() const override { return _proxyOnly; }

 private:
  bool _proxyOnly = false;
};

}  // namespace kestro::test

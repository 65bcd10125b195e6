#pragma once
// A stand-in for the core runner, for the views and their models: a start connects at once (or
// waits while `holdStarts` is set, until release()) and reports real-looking traffic; every
// server answers a latency test with a fixed figure of its own. It runs no process.
#include <QHash>
#include <QStringList>
#include <optional>

#include "engine/core_runner.h"
#include "kit/async.h"

namespace kestro::test {

class StandInCore final : public CoreRunner {
 public:
  qint64 downSpeed = 1'363'148;  // 1.3 MB/s
  qint64 upSpeed = 186'368;      // 182 KB/s
  bool holdStarts = false;
  QStringList calls;  // "start <name>", "stop", "cancel"
  // Latency answers of some servers by link (below 1: no answer); the others answer with a
  // fixed figure of their own.
  QHash<QString, int> answers;
  QList<QSet<QString>> starts;  // the bypass list of each start

  void attach(Hooks hooks) override { _hooks = std::move(hooks); }
  void setCheckFor(qint64) override {}
  QCoro::Task<> initialize() override {
    report(ConnectionStatus::kDisconnected);
    co_return;
  }
  QCoro::Task<> start(ServerPtr server, QSet<QString> bypass, bool) override {
    calls << QStringLiteral("start ") + server->name;
    starts << bypass;
    report(ConnectionStatus::kConnecting);
    if (holdStarts) {
      Deferred<> held;
      _held = held;
      co_await held;  // cancel() rejects it
    }
    report(ConnectionStatus::kConnected, true);
  }
  // Lets a held start connect.
  void release() {
    if (_held) std::exchange(_held, std::nullopt)->resolve();
  }
  QCoro::Task<> stop(bool) override {
    calls << QStringLiteral("stop");
    report(ConnectionStatus::kDisconnected);
    co_return;
  }
  QCoro::Task<> cancel() override {
    calls << QStringLiteral("cancel");
    if (_held) std::exchange(_held, std::nullopt)->reject(std::make_exception_ptr(Cancelled()));
    report(ConnectionStatus::kDisconnected);
    co_return;
  }
  QCoro::Task<bool> requestPermission() override { co_return true; }
  QCoro::Task<int> connectedDelay() override { co_return 84; }
  QCoro::Task<int> delay(ServerPtr server, QList<ServerPtr>) override {
    if (const auto it = answers.constFind(server->link); it != answers.cend()) co_return *it;
    // A fixed figure per server, so that every run shows the same.
    co_return 60 + int(qHash(server->link) % 240);
  }
  QCoro::Task<> setProxyOnly(bool on) override {
    _proxyOnly = on;
    co_return;
  }
  bool proxyOnly() const override { return _proxyOnly; }

 private:
  void report(const QString& state, bool traffic = false) {
    if (!_hooks.onStatus) return;
    auto status = std::make_shared<ConnectionStatus>(*ConnectionStatus::fresh(state));
    if (traffic) {
      status->duration = QStringLiteral("00:12:47");
      status->downSpeed = downSpeed;
      status->upSpeed = upSpeed;
      status->download = 412'316'860;
      status->upload = 38'797'312;
    }
    _hooks.onStatus(status);
  }

  Hooks _hooks;
  bool _proxyOnly = true;
  std::optional<Deferred<>> _held;
};

}  // namespace kestro::test

#pragma once
// What the connection controller needs of the core runner and the latency tester. The
// runner brings one server up or down and reports every status; the tester measures servers
// without connecting. Both are reached only through these interfaces, so the controller runs
// the same against the real cores and against test doubles.
#include <QList>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "engine/server.h"
#include "engine/core_errors.h"

namespace kestro {

// One status of the connection, as the runner produces it. Immutable once published.
struct ConnectionStatus {
  static inline const QString kDisconnected = QStringLiteral("DISCONNECTED");
  static inline const QString kConnecting = QStringLiteral("CONNECTING");
  static inline const QString kConnected = QStringLiteral("CONNECTED");

  QString duration = QStringLiteral("00:00:00");  // hours (two digits at least):minutes:seconds
  qint64 upSpeed = 0;    // bytes sent during the last second
  qint64 downSpeed = 0;  // bytes received during the last second
  qint64 upload = 0;     // bytes sent since the core started
  qint64 download = 0;   // bytes received since the core started
  QString state = kDisconnected;

  // Durations and numbers zero, in the given state. Each call is a new record, so publishing
  // it always reaches the listeners.
  static std::shared_ptr<const ConnectionStatus> fresh(const QString& state);
  // "HH:MM:SS" of a duration in ms; the hours may run past two digits.
  static QString formatDuration(qint64 ms);
};
using StatusPtr = std::shared_ptr<const ConnectionStatus>;

// The core runner.
class CoreRunner {
 public:
  // What the runner reports back to the controller.
  struct Hooks {
    std::function<void(StatusPtr)> onStatus;              // every status, at least once per initialize
    std::function<void(std::optional<QString>)> onStep;   // progress text of a start, none at its end
    std::function<QList<ServerPtr>()> servers;            // the controller's servers (their hosts stay direct)
  };

  virtual ~CoreRunner() = default;

  virtual void attach(Hooks hooks) = 0;
  // Bounds the traffic verification of the next start.
  virtual void setCheckFor(qint64 ms) = 0;

  // Prepares the runner and adopts a connection that survived a restart of the app.
  virtual QCoro::Task<> initialize() = 0;
  // Completes only when traffic passes; fails with CoreError, NoTrafficError or Cancelled.
  virtual QCoro::Task<> start(ServerPtr server, QSet<QString> bypass, bool keep) = 0;
  // When reconnecting, a TUN kept by the kill switch may stay up.
  virtual QCoro::Task<> stop(bool reconnecting = false) = 0;
  // Aborts a start in progress and brings everything down.
  virtual QCoro::Task<> cancel() = 0;
  virtual QCoro::Task<bool> requestPermission() = 0;
  // Latency through the running tunnel in ms; at most 0 on failure.
  virtual QCoro::Task<int> connectedDelay() = 0;
  // Latency of one server without connecting; at most 0 on failure.
  virtual QCoro::Task<int> delay(ServerPtr server, QList<ServerPtr> servers) = 0;
  virtual QCoro::Task<> setProxyOnly(bool on) = 0;
  virtual bool proxyOnly() const = 0;
};

// The latency tester behind the runner's delay and connectedDelay. Results are at least 1 ms
// on success and -1 on failure.
class Pinger {
 public:
  virtual ~Pinger() = default;
  // Through the running tunnel's Xray.
  virtual QCoro::Task<int> measure() = 0;
  // A proxy-protocol server, measured together with the other proxy servers of the list.
  virtual QCoro::Task<int> xray(ServerPtr server, QList<ServerPtr> servers) = 0;
  virtual QCoro::Task<int> wireguard(WgConfig config) = 0;
  // Ends the tester's Xray.
  virtual void stop() = 0;
};

}  // namespace kestro

#pragma once
// The latency tester: one temporary Xray with an HTTP proxy port per proxy server (10900 + i),
// and short-lived sing-box runs for WireGuard servers. A figure is the time of one HTTPS
// request on a connection that is already open, so set-up costs stay out of it.
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kit/async.h"
#include "kit/clock.h"
#include "kit/prefs.h"
#include "engine/core_os.h"
#include "engine/core_runner.h"

namespace kestro {

class CorePinger final : public Pinger {
 public:
  static constexpr qint64 kIdleMs = 60'000;

  struct Deps {
    CoreOs& os = CoreOs::I();
    Clock& clock = Clock::I();
    // Where the running tester is recorded (keys::pingCore).
    Prefs& prefs = Prefs::I();
  };

  CorePinger();
  explicit CorePinger(Deps deps);
  ~CorePinger() override;
  // The process tester, created on first use and never freed.
  static CorePinger& I();
  // Stops the process tester when this process made one; makes none (a tester opens the
  // preference store, which creates the data folder).
  static void stopIfMade();

  QCoro::Task<int> measure() override;
  QCoro::Task<int> xray(ServerPtr server, QList<ServerPtr> servers) override;
  QCoro::Task<int> wireguard(WgConfig config) override;
  // Ends the tester and forgets what its core refused.
  void stop() override;

  // One measurement through the local HTTP proxy on 127.0.0.1:port: CONNECT to the
  // connectivity-check host, TLS, a warm-up request, then the timed one.
  QCoro::Task<int> measurePort(quint16 port);

  // Links served by the running tester, in port order; its process id (0 when none).
  const QStringList& links() const { return _links; }
  qint64 pid() const { return _pid; }
  // Links the tester core refused, with the core's reason: they measure -1 until stop().
  const QHash<QString, QString>& refused() const { return _refused; }

  // A test of some of n outbounds: none when the core accepts the configuration of the
  // subset, else the core's error, which names a refused outbound by its tag "o<j>" (j its
  // place in the subset) when it can.
  using SubsetTest = std::function<QCoro::Task<std::optional<QString>>(QList<int>)>;
  // The outbounds (0..n-1) the core refuses and its reason for each: an outbound its error
  // names is left out and the rest tried again; an error that names none splits the set.
  static QCoro::Task<QHash<int, QString>> findRefused(int n, const SubsetTest& test);

 private:
  struct Pending {
    bool done = false;
    std::vector<Deferred<>> waiters;
  };
  QCoro::Task<> _start(QList<ServerPtr> servers);
  QCoro::Task<> _runStart(QList<ServerPtr> servers, std::shared_ptr<Pending> pending);
  QCoro::Task<int> _wgOnce(WgConfig config);
  // Ends the tester without forgetting what its core refused.
  void _end();
  QCoro::Task<> _waitGone(qint64 pid);
  // Ends a tester that an earlier run recorded and left behind.
  QCoro::Task<> _endLeftover();
  // Whether the n tester ports are free (a listener that is not ours may get a moment to go).
  QCoro::Task<bool> _portsFree(int n);
  // Whether every tester port is held by our tester (as far as the system tells).
  bool _portsOurs(int n);
  // What the tester core refuses of these links, by index.
  QCoro::Task<QHash<int, QString>> _refusals(QList<ParsedLink> links);

  Deps _d;
  QStringList _links;
  qint64 _pid = 0;
  QHash<QString, QString> _refused;
  std::shared_ptr<Pending> _starting;
  Timer _idleTimer{_d.clock};
  bool _wgBusy = false;
  std::vector<Deferred<>> _wgWaiting;
};

}  // namespace kestro

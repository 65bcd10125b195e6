#pragma once
// The latency tester: one temporary Xray with an HTTP proxy port per proxy server (10900 + i),
// and short-lived sing-box runs for WireGuard servers. A figure is the time of one HTTPS
// request on a connection that is already open, so set-up costs stay out of it.
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

#include "kit/async.h"
#include "kit/clock.h"
#include "engine/core_os.h"
#include "engine/core_runner.h"

namespace kestro {

class CorePinger final : public Pinger {
 public:
  static constexpr qint64 kIdleMs = 60'000;

  struct Deps {
    CoreOs& os = CoreOs::I();
    Clock& clock = Clock::I();
  };

  CorePinger();
  explicit CorePinger(Deps deps);
  ~CorePinger() override;
  // The process tester, created on first use and never freed.
  static CorePinger& I();

  QCoro::Task<int> measure() override;
  QCoro::Task<int> xray(ServerPtr server, QList<ServerPtr> servers) override;
  QCoro::Task<int> wireguard(WgConfig config) override;
  void stop() override;

  // One measurement through the local HTTP proxy on 127.0.0.1:port: CONNECT to the
  // connectivity-check host, TLS, a warm-up request, then the timed one.
  QCoro::Task<int> measurePort(quint16 port);

  // Links served by the running tester, in port order; its process id (0 when none).
  const QStringList& links() const { return _links; }
  qint64 pid() const { return _pid; }

 private:
  struct Pending {
    bool done = false;
    std::vector<Deferred<>> waiters;
  };
  QCoro::Task<> _start(QList<ServerPtr> servers);
  QCoro::Task<> _runStart(QList<ServerPtr> servers, std::shared_ptr<Pending> pending);
  QCoro::Task<int> _wgOnce(WgConfig config);

  Deps _d;
  QStringList _links;
  qint64 _pid = 0;
  std::shared_ptr<Pending> _starting;
  Timer _idleTimer{_d.clock};
  bool _wgBusy = false;
  std::vector<Deferred<>> _wgWaiting;
};

}  // namespace kestro

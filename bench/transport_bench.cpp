// The backend transport's host race against the stand-in cluster on loopback, on the system
// clock. Four hosts, in order: a remembered mirror reached through the CDN's edge, the main
// domain, the first and the second fallback domains. The first host stalls (the others join
// after its 1,500 ms head start) or refuses (they join at once); the main domain answers, the
// other two hold their answers. Prints the time to the answer, the connections the race
// opened, the CPU it took, and the ratio to the floor: one loopback TLS handshake and request,
// plus the head start where the first host stalls.
#include <sys/resource.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <cstdio>

#include "kit/async.h"
#include "kit/http_client.h"
#include "net.h"
#include "support/backend_stand_in.h"
#include "bench_support.h"

using namespace kestro;
using kestro::test::BackendWorld;

using kestro::bench::cpuSeconds;
using kestro::bench::spin;

namespace {

// One fresh connection to the main domain's stand-in, its TLS handshake and one request.
double floorMs(BackendWorld& world, int runs) {
  double total = 0;
  for (int i = 0; i < runs; ++i) {
    HttpClient client;
    client.setProxy(ProxyChoice::direct());
    client.setConnectionSetup([](QString, int) -> QCoro::Task<QHostAddress> {
      co_return QHostAddress(test::BackendStandIn::address(BackendWorld::kMain));
    });
    QElapsedTimer t;
    t.start();
    const HttpReply r = runSync(client.get(world.url(QStringLiteral("/floor"))));
    total += double(t.nsecsElapsed()) / 1e6;
    if (r.status != 200) std::printf("floor request answered %d\n", r.status);
  }
  return total / runs;
}

struct Figures {
  double ms = 0, cpu = 0, connections = 0;
  int failed = 0;
};

Figures race(BackendWorld& world, bool refused, int runs) {
  Figures f;
  auto& cluster = world.cluster;
  if (refused)
    cluster[BackendWorld::kEdge].refuse();
  else
    cluster[BackendWorld::kEdge].stall();
  cluster[BackendWorld::kMain].answer(200, "main");
  cluster[BackendWorld::kFirst].hold();
  cluster[BackendWorld::kSecond].hold();
  for (int i = 0; i < runs; ++i) {
    world.net->_worked(QStringLiteral("edge.main.test"));
    world.net->_triedMain();
    const int before = cluster.connections();
    const double cpu0 = 1000.0 * cpuSeconds();
    QElapsedTimer t;
    t.start();
    try {
      NetClient client(world.deps());
      const HttpReply r = runSync(client.get(world.url(QStringLiteral("/api/bench"))));
      if (r.body != "main") ++f.failed;
    } catch (...) {
      ++f.failed;
    }
    f.ms += double(t.nsecsElapsed()) / 1e6;
    f.cpu += 1000.0 * cpuSeconds() - cpu0;
    spin(50);  // the losers' connections end
    f.connections += cluster.connections() - before;
  }
  cluster[BackendWorld::kFirst].release();
  cluster[BackendWorld::kSecond].release();
  cluster[BackendWorld::kEdge].accept();
  f.ms /= runs;
  f.cpu /= runs;
  f.connections /= runs;
  return f;
}

void print(const char* name, const Figures& f, double floor, int runs) {
  std::printf("%-36s runs %2d  answer %8.1f ms  floor %8.1f ms  ratio %5.2f  connections %4.1f  cpu %6.1f ms  failed %d\n", name,
              runs, f.ms, floor, f.ms / floor, f.connections, f.cpu, f.failed);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
  BackendWorld world(Clock::I(), {QStringLiteral("edge.main.test")});
  if (!world.cluster.ready()) {
    std::printf("the stand-in cluster could not bind 127.0.0.2-9\n");
    return 1;
  }
  // Warm: the process trust store and the resolver's cache of the fixed domains.
  floorMs(world, 2);
  (void)race(world, true, 1);
  const double handshake = floorMs(world, 20);
  std::printf("floor: one loopback TLS handshake and request %.2f ms; head start %lld ms\n", handshake,
              static_cast<long long>(NetClient::kHeadStartMs));
  print("first of four stalls, second wins", race(world, false, runs), double(NetClient::kHeadStartMs) + handshake, runs);
  print("first of four refused, second wins", race(world, true, runs), handshake, runs);
  return 0;
}

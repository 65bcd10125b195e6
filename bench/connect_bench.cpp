// Connecting in proxy-only mode through a real VMess server on loopback, with the core
// stand-ins: ten connects and disconnects one after the other. Prints the time to CONNECTED
// (cores up + traffic verified), the time to bring everything down, the app's CPU time and
// peak RSS. Uses the product's fixed ports: run it while nothing else uses them.
#include <sys/resource.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "support/core_stage.h"
#include "support/harness.h"
#include "test_support.h"
#include "engine/process_runner.h"
#include "engine/pinger.h"
#include "bench_support.h"

using namespace kestro;
using namespace kestro::test;

using kestro::bench::cpuSeconds;
using kestro::bench::peakRssKb;

namespace {

void print(const char* name, std::vector<qint64> ms) {
  std::sort(ms.begin(), ms.end());
  qint64 sum = 0;
  for (qint64 v : ms) sum += v;
  std::printf("%-22s median %5lld ms  min %5lld ms  max %5lld ms  mean %7.1f ms\n", name, (long long)ms[ms.size() / 2],
              (long long)ms.front(), (long long)ms.back(), double(sum) / double(ms.size()));
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 10;

  CoreStage stage;
  V2rayServer vmess(V2rayServer::Vmess);
  const ServerPtr server = Server::fromLink(-1, QStringLiteral("bench"), vmess.link());

  std::vector<qint64> up, down;
  int failed = 0;
  const double cpu0 = cpuSeconds();
  {
    ProcessRunner core(stage.runner());
    core.attach({});
    run(core.initialize());
    run(core.setProxyOnly(true));
    for (int i = 0; i < rounds; ++i) {
      QElapsedTimer t;
      t.start();
      try {
        run(core.start(server, {}, false));
        up.push_back(t.elapsed());
      } catch (const std::exception& e) {
        ++failed;
        std::fprintf(stderr, "connect %d failed: %s\n", i + 1, e.what());
      }
      t.restart();
      run(core.stop());
      down.push_back(t.elapsed());
    }
  }
  if (up.empty()) {
    std::printf("every connect failed\n");
    return 1;
  }
  std::printf("%d connects through VMess on loopback (proxy only), %d failed\n", rounds, failed);
  print("to CONNECTED", up);
  print("disconnect", down);
  std::printf("app cpu %.3f s  peak RSS %ld KiB\n", cpuSeconds() - cpu0, peakRssKb());
  return failed ? 1 : 0;
}

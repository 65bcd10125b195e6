// Connecting in proxy-only mode through a real VMess server on loopback, with the core
// stand-ins: connects and disconnects one after the other. Prints the time to CONNECTED
// (cores up + traffic verified) beside its floor, measured in the same run: the same cores with
// the same configurations started directly, their ports polled every millisecond, then one
// request through them, once with the cores started one after the other and once together.
// Then one connection is held without traffic: the app's CPU share and resident memory over
// that time. Uses the product's fixed ports; it waits for the tests on them (their lock).
//
// Usage: connect_bench [ROUNDS] [IDLE_SECONDS]   (defaults 10 and 60; 600 for the memory check)
#include <sys/resource.h>
#include <sys/socket.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QUrl>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "support/core_stage.h"
#include "support/harness.h"
#include "test_support.h"
#include "engine/configs.h"
#include "engine/core_os.h"
#include "engine/cores.h"
#include "engine/process_runner.h"
#include "engine/pinger.h"
#include "kit/files.h"
#include "bench_support.h"

using namespace kestro;
using namespace kestro::test;
using namespace kestro::bench;

namespace {

void print(const char* name, std::vector<qint64> ms) {
  std::sort(ms.begin(), ms.end());
  qint64 sum = 0;
  for (qint64 v : ms) sum += v;
  std::printf("%-34s median %5lld ms  min %5lld ms  max %5lld ms  mean %7.1f ms\n", name, (long long)ms[ms.size() / 2],
              (long long)ms.front(), (long long)ms.back(), double(sum) / double(ms.size()));
}

// One plain HTTP request through the mixed proxy on 127.0.0.1:proxyPort; whether it was answered 2xx.
bool getThrough(quint16 proxyPort, const QByteArray& url) {
  const int fd = connectLocal(proxyPort);
  if (fd < 0) return false;
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const QByteArray host = QUrl(QString::fromLatin1(url)).authority().toLatin1();
  const QByteArray request = "GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  bool ok = ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size();
  QByteArray head;
  char buf[4096];
  while (ok && !head.contains("\r\n")) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, qsizetype(n));
  }
  ::close(fd);
  return ok && head.startsWith("HTTP/1.1 2");
}

// The floor of one connect: Xray and sing-box from the configurations the app writes, started
// directly (together, or sing-box once Xray listens), polled every millisecond, then one request
// through them. -1 when they did not come up.
qint64 floorOnce(const Server& server, const QString& dir, const QByteArray& url, bool together) {
  const QString xrayFile = dir + QStringLiteral("/xray.json");
  const QString boxFile = dir + QStringLiteral("/proxy.json");
  writeFileAtomic(xrayFile, configs::xrayConfig(*server.url).toUtf8());
  configs::SingboxOptions options;
  options.serverHosts = {server.host()};
  options.secret = coreSecret();
  options.clashPort = cores::kClashProxyPort;
  options.logFile = dir + QStringLiteral("/sing-box.log");
  writeFileAtomic(boxFile, toJsonBytes(configs::singboxConfig(false, std::nullopt, options), 2));
  const cores::Launch xray = cores::xrayTunnel(xrayFile);
  const cores::Launch box = cores::singboxProxy(boxFile, dir);
  CoreOs& os = CoreOs::I();

  QElapsedTimer t;
  t.start();
  const qint64 xrayPid = os.start(xray.program, xray.arguments, xray.workDir);
  qint64 boxPid = 0;
  if (together) boxPid = os.start(box.program, box.arguments, box.workDir);
  bool up = pollPort(xray.readyPort);
  if (!together) boxPid = os.start(box.program, box.arguments, box.workDir);
  up = up && pollPort(box.readyPort) && getThrough(box.readyPort, url);
  const qint64 ms = t.elapsed();
  os.end(boxPid);
  os.end(xrayPid);
  return up ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
  const int idleSeconds = argc > 2 ? std::max(0, atoi(argv[2])) : 60;
  FixedPortsLock ports;

  CoreStage stage;
  V2rayServer vmess(V2rayServer::Vmess);
  const ServerPtr server = Server::fromLink(-1, QStringLiteral("bench"), vmess.link());
  const QByteArray checkUrl = stage.target.url(QStringLiteral("/generate_204")).toLatin1();
  QTemporaryDir floorDir;

  std::vector<qint64> up, down, floorSeq, floorTogether;
  int failed = 0;
  const double cpu0 = cpuSeconds();
  double connectCpu = 0;
  {
    ProcessRunner core(stage.runner());
    core.attach({});
    run(core.initialize());
    run(core.setProxyOnly(true));
    // Rounds of the floor and of the app alternate, so that other work on the machine weighs
    // on both alike.
    for (int i = 0; i < rounds; ++i) {
      if (const qint64 f = floorOnce(*server, floorDir.path(), checkUrl, false); f >= 0) floorSeq.push_back(f);
      if (const qint64 f = floorOnce(*server, floorDir.path(), checkUrl, true); f >= 0) floorTogether.push_back(f);
      const double c0 = cpuSeconds();
      QElapsedTimer t;
      t.start();
      try {
        run(core.start(server, {}, false));
        up.push_back(t.elapsed());
      } catch (const std::exception& e) {
        ++failed;
        std::fprintf(stderr, "connect %d failed: %s\n", i + 1, e.what());
      }
      connectCpu += cpuSeconds() - c0;
      t.restart();
      run(core.stop());
      down.push_back(t.elapsed());
    }
    if (up.empty() || floorSeq.empty() || floorTogether.empty()) {
      std::printf("every connect failed (or the floor's cores did not come up)\n");
      return 1;
    }
    std::printf("%d connects through VMess on loopback (proxy only), %d failed (load average %.2f)\n", rounds, failed,
                loadAverage());
    print("to CONNECTED", up);
    print("floor, cores one after the other", floorSeq);
    print("floor, cores together", floorTogether);
    std::printf("to CONNECTED / floor (together)     %.2fx  (goal: at most 1.5x)\n",
                double(median(up)) / double(std::max<qint64>(1, median(floorTogether))));
    print("disconnect", down);
    std::printf("app cpu per connect %.1f ms\n", 1000.0 * connectCpu / double(rounds));

    if (idleSeconds > 0) {
      run(core.start(server, {}, false));
      spin(2000);  // the connect's own work settles
      const long rss0 = rssKb();
      const double before = cpuSeconds();
      QElapsedTimer wall;
      wall.start();
      long rssMax = rss0;
      for (int s = 0; s < idleSeconds; s += 60) {
        spin(std::min(60, idleSeconds - s) * 1000);
        rssMax = std::max(rssMax, rssKb());
        if (idleSeconds > 60) std::printf("  idle %4d s: RSS %ld KiB\n", std::min(s + 60, idleSeconds), rssKb());
      }
      const double share = 100.0 * (cpuSeconds() - before) / (double(wall.elapsed()) / 1000.0);
      const long rss1 = rssKb();
      std::printf("idle connected %d s, no traffic: app %.3f %% of a core  (goal: under 0.1 %%)\n", idleSeconds, share);
      std::printf("  RSS %ld KiB at the start, %ld KiB at the end, %ld KiB at most: %+ld KiB  (goal: no growth)\n", rss0,
                  rss1, rssMax, rss1 - rss0);
      run(core.stop());
    }
  }
  std::printf("app cpu %.3f s  peak RSS %ld KiB\n", cpuSeconds() - cpu0, peakRssKb());
  return failed ? 1 : 0;
}

// Measuring N servers at once, as `kestro-cli ping` does (the controller's six workers through
// the latency tester's one Xray), for N = 10, 50 and 200 VMess servers on loopback that the
// bench starts (one v2ray with N inbounds). Prints the time of the whole test, the tester's
// ready time (its last port polled every millisecond) and the measurements' share, and beside
// it the floors measured in the same run: the same tester started directly and polled every
// millisecond, then the same measurements (CONNECT, TLS, warm-up, timed request) on one TLS
// context, six at a time by six threads, and six at a time in one thread (the app measures on
// its one event loop; the goal is judged against that floor). Uses the product's fixed ports;
// it waits for the tests on them (their lock).
//
// Usage: ping_bench [ROUNDS] [N...]   (defaults 5 rounds of 10, 50 and 200 servers)
#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "support/core_stage.h"
#include "support/harness.h"
#include "test_support.h"
#include "vpn.h"
#include "engine/configs.h"
#include "engine/core_os.h"
#include "engine/cores.h"
#include "engine/links.h"
#include "engine/process_runner.h"
#include "kit/files.h"
#include "kit/settings.h"
#include "kit/settings.h"
#include "bench_support.h"

using namespace kestro;
using namespace kestro::test;
using namespace kestro::bench;

namespace {

constexpr int kWorkers = 6;  // the controller's measuring workers

// N VMess servers in one v2ray process, one inbound (port and user) each.
class LoopbackServers {
 public:
  explicit LoopbackServers(int n) {
    Json inbounds = Json::array();
    // Distinct ports: held open together while they are chosen (v2ray binds with SO_REUSEPORT,
    // so two inbounds on one port would split its connections silently), and none of the
    // tester's own 10900 + i.
    std::vector<std::unique_ptr<QTcpServer>> held;
    while (int(_ports.size()) < n) {
      auto s = std::make_unique<QTcpServer>();
      if (!s->listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("no free port");
      if (s->serverPort() < 10800 || s->serverPort() > 11200) _ports.push_back(s->serverPort());
      held.push_back(std::move(s));
    }
    held.clear();
    for (int i = 0; i < n; ++i) {
      const quint16 port = _ports[std::size_t(i)];
      const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
      inbounds.push_back({{"listen", "127.0.0.1"},
                          {"port", port},
                          {"protocol", "vmess"},
                          {"settings", {{"clients", Json::array({{{"id", toStd(id)}, {"alterId", 0}}})}}}});
      const Json v = {{"v", "2"}, {"ps", "s" + std::to_string(i)}, {"add", "127.0.0.1"}, {"port", std::to_string(port)},
                      {"id", toStd(id)}, {"aid", "0"}, {"scy", "auto"}, {"net", "tcp"}, {"type", "none"},
                      {"host", ""}, {"path", ""}, {"tls", ""}};
      _links << QStringLiteral("vmess://") + QString::fromLatin1(toJsonBytes(v).toBase64());
    }
    const Json config = {{"log", {{"loglevel", "warning"}}}, {"inbounds", inbounds},
                         {"outbounds", Json::array({{{"protocol", "freedom"}}})}};
    const QString file = _dir.filePath(QStringLiteral("servers.json"));
    writeFileAtomic(file, toJsonBytes(config, 2));
    _p = std::make_unique<Child>(QStandardPaths::findExecutable(QStringLiteral("v2ray")), QStringList{"-config", file},
                                 coreEnvironment(), _dir.path());
    for (quint16 port : _ports)
      if (!waitForPort(port, _p.get())) throw std::runtime_error("the servers did not start: " + _p->output().toStdString());
  }
  const QStringList& links() const { return _links; }

 private:
  QTemporaryDir _dir;
  QStringList _links;
  std::vector<quint16> _ports;
  std::unique_ptr<Child> _p;
};

// The service record of those servers, as a local config holds them.
Json serviceOf(const QStringList& links) {
  Json servers = Json::array();
  for (int i = 0; i < links.size(); ++i) servers.push_back({{"name", "Server " + std::to_string(i + 1)}, {"link", toStd(links[i])}});
  return {{"id", -1001}, {"name", "Bench"}, {"servers", servers}};
}

// Reads until the head of an answer is complete; whether it starts with `status`.
bool readHead(SSL* ssl, int fd, const char* status) {
  QByteArray head;
  char buf[4096];
  while (!head.contains("\r\n\r\n")) {
    const int n = ssl ? SSL_read(ssl, buf, sizeof buf) : int(::recv(fd, buf, sizeof buf, 0));
    if (n <= 0) return false;
    head.append(buf, n);
  }
  return head.startsWith(status);
}

// One measurement of the floor through the tester's port: CONNECT, TLS on one shared context,
// the warm-up request and the timed one.
bool floorMeasure(SSL_CTX* ctx, quint16 port, const QByteArray& host, int hostPort) {
  const int fd = connectLocal(port);
  if (fd < 0) return false;
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const QByteArray authority = host + ':' + QByteArray::number(hostPort);
  const QByteArray connect = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  bool ok = ::send(fd, connect.constData(), size_t(connect.size()), MSG_NOSIGNAL) == connect.size() &&
            readHead(nullptr, fd, "HTTP/1.1 200");
  SSL* ssl = nullptr;
  if (ok) {
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, host.constData());
    SSL_set1_host(ssl, host.constData());
    ok = SSL_connect(ssl) == 1;
  }
  const QByteArray get = "GET /generate_204 HTTP/1.1\r\nHost: " + authority + "\r\nConnection: keep-alive\r\n\r\n";
  for (int i = 0; ok && i < 2; ++i)
    ok = SSL_write(ssl, get.constData(), int(get.size())) == get.size() && readHead(ssl, fd, "HTTP/1.1 2");
  if (ssl) SSL_free(ssl);
  ::close(fd);
  return ok;
}

struct Figures {
  qint64 readyMs = -1;
  qint64 totalMs = -1;
  int answered = 0;
};

// The same measurements, six at a time in one thread (the app measures on its one event loop):
// non-blocking sockets under poll(), each measurement a few steps driven by what arrives.
class OneLoop {
 public:
  OneLoop(SSL_CTX* ctx, const QByteArray& host, int hostPort)
      : _ctx(ctx), _host(host), _authority(host + ':' + QByteArray::number(hostPort)),
        _get("GET /generate_204 HTTP/1.1\r\nHost: " + _authority + "\r\nConnection: keep-alive\r\n\r\n") {}

  // Measures the tester's ports 0..n-1; how many answered.
  int run(int n) {
    int next = 0, answered = 0;
    std::vector<Flight> flights;
    for (;;) {
      while (int(flights.size()) < kWorkers && next < n) flights.push_back(open(quint16(cores::kPingBasePort + next++)));
      if (flights.empty()) return answered;
      std::vector<pollfd> fds;
      for (const Flight& f : flights) fds.push_back({f.fd, short(f.wantWrite ? POLLOUT : POLLIN), 0});
      if (::poll(fds.data(), fds.size(), 5000) <= 0) {  // nothing moved for 5 s: all fail
        for (Flight& f : flights) close(f);
        flights.clear();
        continue;
      }
      for (std::size_t i = flights.size(); i-- > 0;) {
        Flight& f = flights[i];
        if (fds[i].revents == 0 && f.fd >= 0) continue;
        const int result = f.fd < 0 ? -1 : step(f);
        if (result == 0) continue;
        answered += result > 0 ? 1 : 0;
        close(f);
        flights.erase(flights.begin() + std::ptrdiff_t(i));
      }
    }
  }

 private:
  struct Flight {
    int fd = -1;
    SSL* ssl = nullptr;
    int stage = 0;  // 0 the proxy's answer, 1 the handshake, 2 a request's answer
    int answers = 0;
    bool wantWrite = false;
    QByteArray head;
  };

  Flight open(quint16 port) {
    Flight f;
    f.fd = connectLocal(port);
    if (f.fd < 0) return f;
    const QByteArray connect = "CONNECT " + _authority + " HTTP/1.1\r\nHost: " + _authority + "\r\n\r\n";
    if (::send(f.fd, connect.constData(), size_t(connect.size()), MSG_NOSIGNAL) != connect.size()) {
      ::close(f.fd);
      f.fd = -1;
      return f;
    }
    ::fcntl(f.fd, F_SETFL, ::fcntl(f.fd, F_GETFL) | O_NONBLOCK);
    return f;
  }
  static void close(Flight& f) {
    if (f.ssl) SSL_free(f.ssl);
    if (f.fd >= 0) ::close(f.fd);
    f = Flight{};
  }
  // One turn with what arrived: 1 done, -1 failed, 0 more to come.
  int step(Flight& f) {
    f.wantWrite = false;
    if (f.stage == 0) {
      char buf[4096];
      const ssize_t got = ::recv(f.fd, buf, sizeof buf, 0);
      if (got <= 0) return got < 0 && errno == EAGAIN ? 0 : -1;
      f.head.append(buf, int(got));
      if (!f.head.contains("\r\n\r\n")) return 0;
      if (!f.head.startsWith("HTTP/1.1 200")) return -1;
      f.head.clear();
      f.ssl = SSL_new(_ctx);
      SSL_set_fd(f.ssl, f.fd);
      SSL_set_tlsext_host_name(f.ssl, _host.constData());
      SSL_set1_host(f.ssl, _host.constData());
      SSL_set_connect_state(f.ssl);
      f.stage = 1;
    }
    if (f.stage == 1) {
      const int r = SSL_do_handshake(f.ssl);
      if (r != 1) return waitOrFail(f, r);
      f.stage = 2;
      if (SSL_write(f.ssl, _get.constData(), int(_get.size())) != _get.size()) return -1;
    }
    char buf[4096];
    for (;;) {
      const int r = SSL_read(f.ssl, buf, sizeof buf);
      if (r <= 0) return waitOrFail(f, r);
      f.head.append(buf, r);
      if (!f.head.contains("\r\n\r\n")) continue;
      if (!f.head.startsWith("HTTP/1.1 2")) return -1;
      f.head.clear();
      if (++f.answers == 2) return 1;  // the warm-up and the timed request
      if (SSL_write(f.ssl, _get.constData(), int(_get.size())) != _get.size()) return -1;
    }
  }
  static int waitOrFail(Flight& f, int r) {
    const int e = SSL_get_error(f.ssl, r);
    if (e == SSL_ERROR_WANT_READ) return 0;
    if (e == SSL_ERROR_WANT_WRITE) {
      f.wantWrite = true;
      return 0;
    }
    return -1;
  }

  SSL_CTX* _ctx;
  QByteArray _host, _authority, _get;
};

// The floor: the tester from the same configuration, started directly and polled every
// millisecond, then every server measured by six threads on one TLS context.
Figures floorOnce(const QStringList& links, const QString& dir, SSL_CTX* ctx, const QByteArray& host, int hostPort,
                  bool oneThread) {
  QList<ParsedLink> parsed;
  for (const QString& l : links) parsed.append(parseLink(l));
  const QString file = dir + QStringLiteral("/ping.json");
  writeFileAtomic(file, configs::pingConfig(parsed).toUtf8());
  const cores::Launch launch = cores::xrayPing(file, int(links.size()));
  CoreOs& os = CoreOs::I();
  Figures f;
  QElapsedTimer t;
  t.start();
  const qint64 pid = os.start(launch.program, launch.arguments, launch.workDir);
  if (pollPort(launch.readyPort)) {
    f.readyMs = t.elapsed();
    if (oneThread) {
      f.answered = OneLoop(ctx, host, hostPort).run(int(links.size()));
      f.totalMs = t.elapsed();
      os.end(pid);
      return f;
    }
    std::atomic<int> next{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w)
      threads.emplace_back([&] {
        for (int i = next++; i < links.size(); i = next++)
          if (floorMeasure(ctx, quint16(cores::kPingBasePort + i), host, hostPort)) ++answered;
      });
    for (std::thread& th : threads) th.join();
    f.totalMs = t.elapsed();
    f.answered = answered;
  }
  os.end(pid);
  return f;
}

// The app: the controller's test of every server, the tester started by it. Its ready time is
// seen from outside, by polling the tester's last port every millisecond meanwhile.
Figures appOnce(Vpn& vpn, CorePinger& pinger, int n) {
  const quint16 last = quint16(cores::kPingBasePort + n - 1);
  Figures f;
  QElapsedTimer t;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    const int fd = connectLocal(last);
    if (fd < 0) return;
    ::close(fd);
    f.readyMs = t.elapsed();
    poll.stop();
  });
  t.start();
  poll.start(1);
  run(vpn.testAll());
  f.totalMs = t.elapsed();
  poll.stop();
  for (const ServerPtr& s : *vpn.servers()) f.answered += s->ping && *s->ping >= 1 ? 1 : 0;
  pinger.stop();  // each `kestro-cli ping` starts its own tester
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::clamp(atoi(argv[i]), 1, 200));
  if (sizes.empty()) sizes = {10, 50, 200};
  FixedPortsLock ports;

  CoreStage stage;
  const QString checkHost = settings::checkHost();
  const QByteArray host = checkHost.section(QLatin1Char(':'), 0, 0).toLatin1();
  const int hostPort = checkHost.section(QLatin1Char(':'), 1).toInt();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, testCa().caFile.toLocal8Bit().constData(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  QTemporaryDir floorDir;

  std::printf("ping of N loopback servers, %d rounds each (load average %.2f)\n", rounds, loadAverage());
  for (int n : sizes) {
    LoopbackServers servers(n);
    ProcessRunner runner(stage.runner());
    Vpn vpn({.core = runner, .prefs = stage.data.prefs(), .secure = stage.data.secure});
    run(vpn.core().setProxyOnly(true));
    vpn.setService(serviceOf(servers.links()));
    run(vpn.init());

    // Both floors: six threads (what the machine allows) and one thread (what one event loop
    // allows, as the app has); the goal is judged against the second.
    struct Floor {
      std::vector<qint64> total, ready;
      double cpu = 0;
    } floors[2];
    std::vector<qint64> total, ready;
    int missed = 0;
    double cpu = 0;
    for (int r = 0; r < rounds; ++r) {
      for (int one = 0; one < 2; ++one) {
        const double f0 = cpuSeconds();
        const Figures fl = floorOnce(servers.links(), floorDir.path(), ctx, host, hostPort, one == 1);
        floors[one].cpu += cpuSeconds() - f0;
        if (fl.totalMs >= 0 && fl.answered == n) {
          floors[one].total.push_back(fl.totalMs);
          floors[one].ready.push_back(fl.readyMs);
        }
      }
      const double c0 = cpuSeconds();
      const Figures a = appOnce(vpn, stage.pinger, n);
      cpu += cpuSeconds() - c0;
      total.push_back(a.totalMs);
      ready.push_back(a.readyMs);
      missed += n - a.answered;
    }
    const qint64 t = median(total), rd = median(ready);
    std::printf("%3d servers: %5lld ms (tester ready at %lld ms, measurements %.0f %%), app cpu %.0f ms; %d unanswered\n", n,
                (long long)t, (long long)rd, t > 0 ? 100.0 * double(t - rd) / double(t) : 0.0, 1000.0 * cpu / rounds,
                missed);
    for (int one = 0; one < 2; ++one) {
      const Floor& fl = floors[one];
      if (fl.total.empty()) {
        std::printf("     floor (%s): no round where every server answered\n", one ? "one thread" : "six threads");
        continue;
      }
      const qint64 ft = median(fl.total), fr = median(fl.ready);
      std::printf("     floor (%s): %5lld ms (ready at %lld ms, measurements %lld ms), cpu %.0f ms; %.2fx%s\n",
                  one ? "one thread" : "six threads", (long long)ft, (long long)fr, (long long)(ft - fr),
                  1000.0 * fl.cpu / rounds, double(t) / double(std::max<qint64>(1, ft)),
                  !one ? "" : n == 200 ? "  (goal: under 1 s)" : "  (goal: at most 1.5x)");
    }
  }
  SSL_CTX_free(ctx);
  return 0;
}

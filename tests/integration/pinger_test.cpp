// The latency tester: one tester Xray (the stand-in) for several real servers, its restart for
// a server it does not serve, the shared start of concurrent callers, and the CONNECT + TLS
// exchange against a proxy that refuses. Uses the product's fixed ports.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <functional>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <memory>

#include "support/core_stage.h"
#include "support/harness.h"
#include "test_support.h"
#include "engine/core_os.h"
#include "engine/cores.h"
#include "engine/configs.h"
#include "engine/pinger.h"
#include "os/native.h"

using namespace kestro;
using namespace kestro::test;

namespace {

// The platform's processes, counting the starts.
struct CountingOs final : CoreOs {
  std::unique_ptr<CoreOs> real{makePlatformCoreOs()};
  int starts = 0;
  qint64 start(const QString& program, const QStringList& args, const QString& workDir) override {
    ++starts;
    return real->start(program, args, workDir);
  }
  bool alive(qint64 pid) override { return real->alive(pid); }
  std::optional<QString> imagePath(qint64 pid) override { return real->imagePath(pid); }
  void end(qint64 pid) override { real->end(pid); }
  void proxyOn() override {}
  void proxyOff() override {}
  bool proxyIsOurs() override { return false; }
};

// Runs the event loop until pred holds (true) or 30 s pass (false).
bool waitFor(const std::function<bool()>& pred) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > 30'000) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  return true;
}

ServerPtr serverOf(const ProxyServer& s) { return Server::fromLink(-1, s.kind(), s.link()); }

}  // namespace

namespace {
// A proxy of the tester's kind on a port of its own: it answers every CONNECT with 200 and then
// pipes the bytes to 127.0.0.1:to, whatever the CONNECT named.
class PipeProxy {
 public:
  explicit PipeProxy(quint16 to) {
    _server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&_server, &QTcpServer::newConnection, [this, to] {
      while (QTcpSocket* s = _server.nextPendingConnection()) {
        auto* up = new QTcpSocket(s);
        auto head = std::make_shared<QByteArray>();
        QObject::connect(s, &QIODevice::readyRead, s, [s, up, head, to] {
          if (up->state() != QAbstractSocket::UnconnectedState) {
            up->write(s->readAll());
            return;
          }
          *head += s->readAll();
          const qsizetype end = head->indexOf("\r\n\r\n");
          if (end < 0) return;
          up->connectToHost(QHostAddress::LocalHost, to);
          up->write(head->mid(end + 4));  // sent once connected
          s->write("HTTP/1.1 200 Connection established\r\n\r\n");
        });
        QObject::connect(up, &QIODevice::readyRead, s, [s, up] { s->write(up->readAll()); });
      }
    });
  }
  quint16 port() const { return _server.serverPort(); }

 private:
  QTcpServer _server;
};
}  // namespace

TEST(PingerTls, AMeasurementNeedsACertificateTrustedForTheCheckHost) {
  FreshData data;
  Target target;
  PipeProxy proxy(target.httpsPort());
  ScopedEnv ca("KESTRO_CA_FILE", testCa().caFile.toUtf8());
  CorePinger pinger({.prefs = data.prefs()});
  {
    ScopedEnv check("KESTRO_CHECK_HOST", "localhost:" + QByteArray::number(target.httpsPort()));
    EXPECT_GE(run(pinger.measurePort(proxy.port())), 1);
    EXPECT_GE(run(pinger.measurePort(proxy.port())), 1);  // the same TLS context again
  }
  {
    // The certificate is the test CA's, but for localhost.
    ScopedEnv check("KESTRO_CHECK_HOST", "kestro.invalid:" + QByteArray::number(target.httpsPort()));
    EXPECT_EQ(run(pinger.measurePort(proxy.port())), -1);
  }
  {
    ScopedEnv untrusted("KESTRO_CA_FILE", "");
    ScopedEnv check("KESTRO_CHECK_HOST", "localhost:" + QByteArray::number(target.httpsPort()));
    EXPECT_EQ(run(pinger.measurePort(proxy.port())), -1);
  }
  EXPECT_EQ(target.requests().size(), 4);  // a warm-up and a timed request, twice; none unverified
}

TEST(PingerFixedPorts, OneTesterMeasuresSeveralRealServersAndRestartsForANewOne) {
  CoreStage stage;
  CountingOs os;
  V2rayServer vmess(V2rayServer::Vmess);
  ShadowsocksServer ss;
  TrojanServer trojan;
  const QList<ServerPtr> list = {serverOf(vmess), serverOf(ss), serverOf(trojan)};
  CorePinger pinger({.os = os});

  // Concurrent callers share one start.
  std::vector<std::unique_ptr<TaskProbe<int>>> probes;
  for (const ServerPtr& s : list) probes.push_back(std::make_unique<TaskProbe<int>>(pinger.xray(s, list)));
  for (auto& p : probes)
    while (!p->done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  for (auto& p : probes) EXPECT_GT(p->get(), 0);
  EXPECT_EQ(os.starts, 1);
  const qint64 pid = pinger.pid();
  EXPECT_TRUE(os.alive(pid));
  EXPECT_EQ(pinger.links(), (QStringList{list[0]->link, list[1]->link, list[2]->link}));
  // The running tester has read every server's credentials: the file is gone.
  EXPECT_FALSE(QFile::exists(stage.data.dataDir() + QStringLiteral("/ping.json")));
  // Measured again: the same tester.
  EXPECT_GT(run(pinger.xray(list[1], list)), 0);
  EXPECT_EQ(os.starts, 1);
  // The target saw the requests come through the servers (two per measurement).
  EXPECT_GE(stage.target.requests().filter(QStringLiteral("/generate_204")).size(), 8);

  // A server the tester does not serve restarts it with the new list.
  V2rayServer vless(V2rayServer::Vless);
  const ServerPtr extra = serverOf(vless);
  EXPECT_GT(run(pinger.xray(extra, list)), 0);
  EXPECT_EQ(os.starts, 2);
  EXPECT_NE(pinger.pid(), pid);
  EXPECT_FALSE(os.alive(pid));
  EXPECT_EQ(pinger.links().last(), extra->link);

  // A server that went away measures -1 without harming the others.
  ss.stop();
  EXPECT_EQ(run(pinger.xray(list[1], list)), -1);
  EXPECT_GT(run(pinger.xray(list[0], list)), 0);

  const qint64 last = pinger.pid();
  pinger.stop();
  EXPECT_EQ(pinger.pid(), 0);
  EXPECT_FALSE(QFile::exists(stage.data.dataDir() + QStringLiteral("/ping.json")));
  for (int i = 0; i < 100 && os.alive(last); ++i) QThread::msleep(20);
  EXPECT_FALSE(os.alive(last));
}

namespace {

// A tester that is never really started: its process exists only in name.
struct NamedOnlyOs final : CoreOs {
  qint64 started = 0;
  QList<qint64> ended;
  qint64 start(const QString&, const QStringList&, const QString&) override { return started = 424242; }
  bool alive(qint64 pid) override { return pid == started && !ended.contains(pid); }
  std::optional<QString> imagePath(qint64) override { return std::nullopt; }
  void end(qint64 pid) override { ended.append(pid); }
  void proxyOn() override {}
  void proxyOff() override {}
  bool proxyIsOurs() override { return false; }
};

}  // namespace

TEST(PingerFixedPorts, ARefusedConnectGivesMinusOneWithoutTlsAndIdlenessStopsTheTester) {
  FreshData data;
  ScopedEnv check("KESTRO_CHECK_HOST", "localhost");
  NamedOnlyOs os;
  // The "tester" port answers every CONNECT with 403 and records what follows.
  QTcpServer proxy;
  ASSERT_TRUE(proxy.listen(QHostAddress::LocalHost, cores::kPingBasePort));
  QByteArray received, afterAnswer;
  QList<QTcpSocket*> peers;
  QObject::connect(&proxy, &QTcpServer::newConnection, [&] {
    while (QTcpSocket* s = proxy.nextPendingConnection()) {
      peers.append(s);
      QObject::connect(s, &QIODevice::readyRead, [&, s] {
        const QByteArray got = s->readAll();
        if (received.contains("\r\n\r\n")) {
          afterAnswer += got;
          return;
        }
        received += got;
        if (received.contains("\r\n\r\n")) s->write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
      });
    }
  });

  ManualClock clock;
  CorePinger pinger({.os = os, .clock = clock});
  const ServerPtr s = Server::fromLink(-1, QStringLiteral("t"), QStringLiteral("trojan://secret@127.0.0.1:4443?sni=localhost#t"));
  EXPECT_EQ(run(pinger.xray(s, {s})), -1);
  EXPECT_TRUE(received.startsWith("CONNECT localhost:443 HTTP/1.1\r\nHost: localhost:443\r\n\r\n")) << received.toStdString();
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_TRUE(afterAnswer.isEmpty());  // no TLS hello after the refusal
  EXPECT_EQ(pinger.pid(), 424242);
  EXPECT_FALSE(QFile::exists(data.dataDir() + QStringLiteral("/ping.json")));  // read by the running tester

  // 60 s after the last measurement the tester goes.
  clock.advance(CorePinger::kIdleMs - 1);
  EXPECT_TRUE(os.ended.isEmpty());
  clock.advance(1);
  EXPECT_EQ(os.ended, QList<qint64>{424242});
  EXPECT_EQ(pinger.pid(), 0);
  EXPECT_FALSE(QFile::exists(data.dataDir() + QStringLiteral("/ping.json")));
  qDeleteAll(peers);
}

TEST(PingerFixedPorts, WireGuardMeasurementsRunOneAfterAnotherAndLeaveNoFile) {
  CoreStage stage;
  ScopedEnv checkUrl("KESTRO_CHECK_HTTP_URL", stage.target.url(QStringLiteral("/generate_204")).toUtf8());
  CountingOs os;
  const WgConfig wg = WgConfig::parse(QStringLiteral(
      "[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\nAddress = 10.0.0.2\n"
      "[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nEndpoint = 127.0.0.1:51820\n"));
  CorePinger pinger({.os = os});
  const QString file = stage.data.dataDir() + QStringLiteral("/wgping.json");
  {
    // Both want the same fixed ports: the second waits for the first instead of failing.
    ScopedEnv reachable("KESTRO_STANDIN_WG_REACHABLE", "1");
    TaskProbe<int> first(pinger.wireguard(wg));
    TaskProbe<int> second(pinger.wireguard(wg));
    ASSERT_TRUE(waitFor([&] { return first.done() && second.done(); }));
    const int a = first.get(), b = second.get();
    EXPECT_GT(a, 0);
    EXPECT_GT(b, 0);
    EXPECT_EQ(os.starts, 2);
  }
  EXPECT_FALSE(QFile::exists(file));
  // A peer that never answers: -1, and the next measurement still runs.
  EXPECT_EQ(run(pinger.wireguard(wg)), -1);
  EXPECT_FALSE(QFile::exists(file));
  EXPECT_FALSE(run(cores::accepts(cores::kWgPingPort, 300)));
}

// A core newer than the parser may refuse a server the parser let through: the tester then
// runs without it (found from the core's own error), and only that server measures -1.
TEST(PingerFixedPorts, AServerTheCoreRefusesCostsTheOthersNothing) {
  CoreStage stage;
  CountingOs os;
  V2rayServer vmess(V2rayServer::Vmess);
  ShadowsocksServer ss;
  V2rayServer vless(V2rayServer::Vless);
  const ServerPtr refused = serverOf(vless);
  // What the core refuses, in the configuration this server brings to the shared tester.
  const_cast<ParsedLink&>(*refused->url).full["outbounds"][0]["streamSettings"] = Json{{"network", "quic"}};
  const QList<ServerPtr> list = {serverOf(vmess), refused, serverOf(ss)};
  CorePinger pinger({.os = os, .prefs = stage.data.prefs()});

  std::vector<std::unique_ptr<TaskProbe<int>>> probes;
  for (const ServerPtr& s : list) probes.push_back(std::make_unique<TaskProbe<int>>(pinger.xray(s, list)));
  ASSERT_TRUE(waitFor([&] { return std::all_of(probes.begin(), probes.end(), [](const auto& p) { return p->done(); }); }));
  EXPECT_GT(probes[0]->get(), 0);
  EXPECT_EQ(probes[1]->get(), -1);
  EXPECT_GT(probes[2]->get(), 0);
  // The first tester ended at once; the second runs without the refused server.
  EXPECT_EQ(os.starts, 2);
  EXPECT_EQ(pinger.links(), (QStringList{list[0]->link, list[2]->link}));
  ASSERT_TRUE(pinger.refused().contains(refused->link));
  EXPECT_TRUE(pinger.refused()[refused->link].contains(QStringLiteral("QUIC transport"))) << pinger.refused()[refused->link].toStdString();
  // Asked again, it costs no restart; the others go on being measured.
  EXPECT_EQ(run(pinger.xray(refused, list)), -1);
  EXPECT_GT(run(pinger.xray(list[2], list)), 0);
  EXPECT_EQ(os.starts, 2);
  EXPECT_FALSE(QFile::exists(stage.data.dataDir() + QStringLiteral("/ping-test.json")));
  pinger.stop();
  EXPECT_TRUE(pinger.refused().isEmpty());
}

// The tester of a run that crashed still holds 10900: it is recorded, so the next run ends it
// instead of measuring the new servers through the old list.
TEST(PingerFixedPorts, ATesterLeftBehindIsEndedNotMeasuredThrough) {
  CoreStage stage;
  V2rayServer old(V2rayServer::Vmess);
  QTemporaryDir dir;
  const QString file = dir.filePath(QStringLiteral("ping.json"));
  {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(configs::pingConfig({*serverOf(old)->url}).toUtf8());
  }
  Child leftover(standInCoreDir() + QStringLiteral("/kestro-xray"), {QStringLiteral("run"), QStringLiteral("-c"), file}, coreEnvironment());
  ASSERT_TRUE(waitForPort(cores::kPingBasePort, &leftover));
  Json record{{"pid", leftover.pid()}, {"image", processPath(leftover.pid()).value_or(std::string())}};
  run(stage.data.prefs().set(keys::pingCore, QString::fromUtf8(toJsonBytes(record))));

  // Through the leftover this server would seem to answer; it is down.
  const ServerPtr down = Server::fromLink(-1, QStringLiteral("down"), QStringLiteral("trojan://pw@127.0.0.1:%1?sni=localhost#down").arg(freePort()));
  CorePinger pinger({.prefs = stage.data.prefs()});
  EXPECT_EQ(run(pinger.xray(down, {down})), -1);
  EXPECT_GE(leftover.waitExit(5000), 0) << "the leftover tester still runs";
  EXPECT_GT(pinger.pid(), 0);
  const auto owner = tcpListener("127.0.0.1", cores::kPingBasePort);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->pid, pinger.pid());
  // Our own tester is recorded while it runs, and the record goes with it.
  EXPECT_EQ(jsonInt(parseJson(stage.data.prefs().get(keys::pingCore).toUtf8()), "pid"), pinger.pid());
  const qint64 pid = pinger.pid();
  pinger.stop();
  ASSERT_TRUE(waitFor([&] { return !stage.data.prefs().find(keys::pingCore) && !kestro::alive(pid); }));
}

// A program of someone else's on the tester's port would answer for our servers: nothing is
// measured through it, and it is left alone.
TEST(PingerFixedPorts, PortsHeldByAnotherProgramAreNotTrusted) {
  CoreStage stage;
  V2rayServer vmess(V2rayServer::Vmess);
  QTcpServer squatter;
  ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, cores::kPingBasePort));
  int connections = 0;
  QObject::connect(&squatter, &QTcpServer::newConnection, [&] {
    while (QTcpSocket* s = squatter.nextPendingConnection()) {
      ++connections;
      s->write("HTTP/1.1 200 Connection established\r\n\r\n");
    }
  });
  CorePinger pinger({.prefs = stage.data.prefs()});
  const ServerPtr s = serverOf(vmess);
  EXPECT_EQ(run(pinger.xray(s, {s})), -1);
  EXPECT_EQ(connections, 0);
  EXPECT_TRUE(squatter.isListening());
  squatter.close();
  // Once it is gone the tester runs as usual.
  EXPECT_GT(run(pinger.xray(s, {s})), 0);
}

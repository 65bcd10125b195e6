// Split tunnelling with real traffic on loopback, in full-VPN mode through the real connection
// service: a program entry and a site entry go direct, everything else through the tunnel (a
// real VLESS server). The stand-in sing-box brings up no interface: what programs would send
// into it enters on a loopback port instead (KESTRO_STANDIN_TUN_ENTRY), where it finds the
// program behind each connection as sing-box does and routes by the rules the app wrote.
#include <gtest/gtest.h>

#include <QFile>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QTcpSocket>

#include "kit/json.h"
#include "support/core_stage.h"
#include "support/harness.h"
#include "support/service_fixture.h"
#include "engine/server.h"

using namespace kestro;
using namespace kestro::test;

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) { *os << '"' << l.join(QStringLiteral("\", \"")).toStdString() << '"'; }

namespace {

// The sites this test makes up; the VLESS server and the direct outbound resolve them here.
const QStringList kSites = {QStringLiteral("tunnel.example"), QStringLiteral("program.example"), QStringLiteral("bank.example"),
                            QStringLiteral("www.bank.example")};

QStringList withPort(const QStringList& hosts, quint16 port) {
  QStringList out;
  for (const QString& h : hosts) out << QStringLiteral("tcp:%1:%2").arg(h).arg(port);
  return out;
}

// The stand-in core's log lines about the connection to `destination` (its id's lines).
QStringList routeOf(const QString& log, const QString& destination) {
  QString id;
  for (const QString& line : log.split(QLatin1Char('\n')))
    if (line.contains(QStringLiteral("inbound connection to ") + destination)) id = line.section(QLatin1Char('['), 1, 1).left(8);
  QStringList out;
  if (id.isEmpty()) return out;
  for (const QString& line : log.split(QLatin1Char('\n')))
    if (line.contains(QLatin1Char('[') + id + QLatin1Char(']'))) out << line.section(QLatin1Char(']'), 1).trimmed();
  return out;
}

bool anyContains(const QStringList& lines, const QString& part) {
  return std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.contains(part); });
}

}  // namespace

TEST(BypassFixedPorts, AProgramAndASiteGoDirectAndTheRestThroughTheTunnel) {
  const quint16 entry = freePort();
  QStringList hosts;
  for (const QString& s : kSites) hosts << s + QStringLiteral("=127.0.0.1");
  Service service({}, servicePath(),
                  {QStringLiteral("KESTRO_STANDIN_TUN_ENTRY=%1").arg(entry), QStringLiteral("KESTRO_STANDIN_HOSTS=") + hosts.join(QLatin1Char(','))});
  ASSERT_TRUE(service.ready()) << service.process().output().toStdString();
  V2rayServer vless(V2rayServer::Vless, QStringLiteral("127.0.0.1"), kSites);
  CoreStage stage{service.socketPath()};
  stage.diag.tunnelUp = [] { return true; };
  ProcessRunner core(stage.runner());
  core.attach({[](StatusPtr) {}, [](std::optional<QString>) {}, [] { return QList<ServerPtr>(); }});
  run(core.setProxyOnly(false));
  run(core.initialize());
  const QString program = QFileInfo(QStringLiteral(KESTRO_TEST_FETCH_PATH)).fileName();
  run(core.start(Server::fromLink(-1, vless.kind(), vless.link()), {program, QStringLiteral("site:bank.example")}, false));
  struct Down {
    ProcessRunner& core;
    ~Down() {
      try {
        run(core.stop());
      } catch (...) {
      }
    }
  } down{core};
  ASSERT_TRUE(core.live() && core.live()->tun);
  service.track(jsonInt(run(stage.service.call(Json{{"cmd", "status"}}, 3000)), "pid"));
  ASSERT_TRUE(waitForPort(entry)) << "the interface's stand-in entry";
  const quint16 web = stage.target.httpPort();
  auto page = [&](const QString& host) { return stage.target.url(QStringLiteral("/page"), false, host); };

  // This test program, to a site no entry names: through the tunnel.
  const Fetched tunnelled = run(fetch(page(QStringLiteral("tunnel.example")), Via::Socks5, entry));
  EXPECT_EQ(tunnelled.status, 200) << tunnelled.error.toStdString();
  // The bypassed site and its subdomain, from the same program: direct.
  for (const QString& host : {QStringLiteral("bank.example"), QStringLiteral("www.bank.example")}) {
    const Fetched f = run(fetch(page(host), Via::Socks5, entry));
    EXPECT_EQ(f.status, 200) << host.toStdString() << ": " << f.error.toStdString();
  }
  // The bypassed program, to a site no entry names: direct.
  Child fetcher(QStringLiteral(KESTRO_TEST_FETCH_PATH), {QStringLiteral("--socks"), QString::number(entry), page(QStringLiteral("program.example"))});
  EXPECT_EQ(fetcher.waitExit(15'000), 0) << fetcher.output().toStdString();
  EXPECT_TRUE(fetcher.output().contains(QStringLiteral("Kestro test page")));

  // The web saw every request; the tunnel's server carried only the one that was not bypassed.
  const QStringList requests = stage.target.requests();
  for (const QString& host : kSites)
    EXPECT_TRUE(anyContains(requests, QStringLiteral("%1:%2 /page").arg(host).arg(web))) << host.toStdString();
  EXPECT_EQ(vless.carried().filter(QStringLiteral(".example:")), withPort({QStringLiteral("tunnel.example")}, web));

  // And the core says why, rule by rule.
  const QString log = Service::readAll(service.logFile());
  const QStringList viaProgram = routeOf(log, QStringLiteral("program.example:%1").arg(web));
  EXPECT_TRUE(anyContains(viaProgram, QStringLiteral("found process path: ") + QFileInfo(QStringLiteral(KESTRO_TEST_FETCH_PATH)).canonicalFilePath()))
      << viaProgram.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(std::any_of(viaProgram.begin(), viaProgram.end(), [&](const QString& l) {
    return l.contains(QStringLiteral("match[")) && l.contains(QStringLiteral("process_name=[")) && l.contains(program) &&
           l.endsWith(QStringLiteral("=> route(direct)"));
  })) << viaProgram.join(QLatin1Char('\n')).toStdString();
  const QStringList viaSite = routeOf(log, QStringLiteral("www.bank.example:%1").arg(web));
  EXPECT_TRUE(anyContains(viaSite, QStringLiteral("domain_suffix=bank.example => route(direct)"))) << viaSite.join(QLatin1Char('\n')).toStdString();
  const QStringList viaTunnel = routeOf(log, QStringLiteral("tunnel.example:%1").arg(web));
  EXPECT_TRUE(anyContains(viaTunnel, QStringLiteral("final => route(proxy)"))) << viaTunnel.join(QLatin1Char('\n')).toStdString();

  // What made the program's request direct was the program: the same site from this test goes
  // through the tunnel.
  const Fetched control = run(fetch(page(QStringLiteral("program.example")), Via::Socks5, entry));
  EXPECT_EQ(control.status, 200) << control.error.toStdString();
  EXPECT_TRUE(vless.carried().contains(QStringLiteral("tcp:program.example:%1").arg(web)));
}

// Programs that name an address rather than a site (as they do behind a real interface):
// sniffing reads the site from the request, so the site entry still sends them direct.
TEST(BypassFixedPorts, ASiteIsRecognisedInTheRequestOfAConnectionToAnAddress) {
  const quint16 entry = freePort();
  Service service({}, servicePath(), {QStringLiteral("KESTRO_STANDIN_TUN_ENTRY=%1").arg(entry)});
  ASSERT_TRUE(service.ready()) << service.process().output().toStdString();
  V2rayServer vless(V2rayServer::Vless);
  CoreStage stage{service.socketPath()};
  stage.diag.tunnelUp = [] { return true; };
  ProcessRunner core(stage.runner());
  core.attach({[](StatusPtr) {}, [](std::optional<QString>) {}, [] { return QList<ServerPtr>(); }});
  run(core.setProxyOnly(false));
  run(core.initialize());
  run(core.start(Server::fromLink(-1, vless.kind(), vless.link()), {QStringLiteral("site:bank.example")}, false));
  struct Down {
    ProcessRunner& core;
    ~Down() {
      try {
        run(core.stop());
      } catch (...) {
      }
    }
  } down{core};
  service.track(jsonInt(run(stage.service.call(Json{{"cmd", "status"}}, 3000)), "pid"));
  ASSERT_TRUE(waitForPort(entry));
  const quint16 web = stage.target.httpPort();
  // To 127.0.0.1 itself, the site named only in the request's Host line.
  QTcpSocket s;
  s.setProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), entry));
  s.connectToHost(QHostAddress(QHostAddress::LocalHost), web);
  ASSERT_TRUE(s.waitForConnected(5000)) << s.errorString().toStdString();
  s.write(QByteArray("GET /page HTTP/1.1\r\nHost: www.bank.example:") + QByteArray::number(web) + "\r\nConnection: close\r\n\r\n");
  QByteArray got;
  while (s.state() == QAbstractSocket::ConnectedState && s.waitForReadyRead(5000)) got += s.readAll();
  got += s.readAll();
  EXPECT_TRUE(got.startsWith("HTTP/1.1 200")) << got.toStdString();
  const QStringList lines = routeOf(Service::readAll(service.logFile()), QStringLiteral("127.0.0.1:%1").arg(web));
  EXPECT_TRUE(anyContains(lines, QStringLiteral("sniffed protocol: http, domain: www.bank.example"))) << lines.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(anyContains(lines, QStringLiteral("domain_suffix=bank.example => route(direct)"))) << lines.join(QLatin1Char('\n')).toStdString();
}

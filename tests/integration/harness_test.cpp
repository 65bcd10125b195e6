// The harness proves itself: every real server kind carries traffic through the Xray stand-in,
// and the sing-box stand-in routes, reports and refuses as the app relies on.
#include <gtest/gtest.h>

#include <QFile>
#include <QTcpSocket>
#include <functional>

#include "support/harness.h"
#include "test_support.h"
#include "engine/clash.h"
#include "engine/cores.h"

using namespace kestro;
using namespace kestro::test;

namespace {

// A CONNECT tunnel through an HTTP proxy, held open so that /connections lists it.
struct HeldTunnel {
  // The tunnel lives as long as this member: destroying the struct closes the socket, so the
  // object has to stay in scope while /connections is read.
  QTcpSocket socket;
  // Returns true only when the proxy accepts the CONNECT with a 200. The waitFor calls block
  // without turning this thread's event loop, so the proxy must be able to answer without it.
  bool open(quint16 proxyPort, const QString& host, quint16 port) {
    socket.connectToHost(QHostAddress::LocalHost, proxyPort);
    if (!socket.waitForConnected(5000)) return false;
    socket.write("CONNECT " + host.toUtf8() + ':' + QByteArray::number(port) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // The reply head may arrive in pieces, so bytes are gathered until its blank line. The five
    // seconds apply to each wait, not to the whole reply; when a wait fails the loop ends and
    // whatever came so far is judged, so an empty reply counts as a refusal.
    QByteArray got;
    while (!got.contains("\r\n\r\n") && socket.waitForReadyRead(5000)) got += socket.readAll();
    return got.startsWith("HTTP/1.1 200");
  }
};

// Turns the event loop until the answer is there and hands back the parsed JSON. A refused secret
// comes out as a KestroError, which the secret test below relies on.
Json connections(quint16 clashPort, const QString& secret) {
  return run(cores::clashGet(clashPort, secret, QString::fromLatin1(cores::kConnectionsPath), 3000));
}

// The result points into `answer`, so the caller must keep that Json in a variable while using it;
// a temporary would leave the pointer dangling. Without a match it is nullptr, which callers check
// before dereferencing.
const Json* findConnection(const Json& answer, const std::function<bool(const Json&)>& pred) {
  for (const Json& c : answer["connections"])
    if (pred(c)) return &c;
  return nullptr;
}

}  // namespace

// The target outlives the loop while server, ports and Xray are made anew in each round, so one
// kind cannot be carried by the chain of another.
TEST(Harness, EveryServerKindCarriesTrafficThroughTheXrayStandIn) {
  Target target;
  // Factories instead of finished servers: each server is started inside its own round and
  // destroyed at the end of it.
  const std::function<std::unique_ptr<ProxyServer>()> kinds[] = {
      [] { return std::make_unique<V2rayServer>(V2rayServer::Vmess); },
      [] { return std::make_unique<V2rayServer>(V2rayServer::Vless); },
      [] { return std::make_unique<ShadowsocksServer>(); },
      [] { return std::make_unique<TrojanServer>(); },
  };
  for (const auto& make : kinds) {
    auto server = make();
    SCOPED_TRACE(server->kind().toStdString());
    // Two inbounds lead into the same outbound, so one chain is tried through SOCKS5 and through
    // an HTTP proxy.
    const quint16 socks = freePort(), http = freePort();
    StandInXray xray(xrayClientConfig(server->outbound(), socks, http));
    ASSERT_TRUE(xray.ready()) << xray.process().output().toStdString();

    const Fetched page = run(fetch(target.url(QStringLiteral("/page")), Via::Socks5, socks));
    EXPECT_EQ(page.status, 200) << page.error.toStdString();
    EXPECT_TRUE(page.body.contains("Kestro test page"));
    // The `true` asks for the https address of the target, so this request needs a CONNECT tunnel
    // through the HTTP inbound, whereas the page above went as plain HTTP over SOCKS5.
    const Fetched check = run(fetch(target.url(QStringLiteral("/generate_204"), true), Via::HttpProxy, http));
    EXPECT_EQ(check.status, 204) << check.error.toStdString();
    EXPECT_TRUE(target.requests().contains(QStringLiteral("https GET localhost:%1 /generate_204").arg(target.httpsPort())));

    // The path runs through the server: without it nothing passes. (Once is enough: v2ray
    // retries a dead server for seconds before it gives up.)
    if (server->kind() == QLatin1String("vmess")) {
      server->stop();
      // Status 0 stands for no HTTP answer at all. The target itself is still running here, so a
      // direct way round the server would have shown up as 200.
      EXPECT_EQ(run(fetch(target.url(QStringLiteral("/page")), Via::Socks5, socks)).status, 0);
    }
  }
}

// With -test the process has to end by itself, so its exit code is the verdict: zero for a
// configuration it accepts, anything else for a missing file or an unknown flag.
TEST(Harness, XrayStandInTakesXraysCommandLine) {
  QTemporaryDir dir;
  V2rayServer vmess(V2rayServer::Vmess);
  const QString good = dir.filePath(QStringLiteral("good.json"));
  QFile f(good);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(toJsonBytes(xrayClientConfig(vmess.outbound(), freePort())));
  // Closing writes out what QFile still buffers; the child opens the file by its path and would
  // otherwise find it empty or cut off.
  f.close();
  const QString xray = standInCoreDir() + QStringLiteral("/kestro-xray");
  Child ok(xray, {"run", "-test", "-c", good});
  EXPECT_EQ(ok.waitExit(20'000), 0) << ok.output().toStdString();
  Child missing(xray, {"run", "-test", "-c", dir.filePath(QStringLiteral("missing.json"))});
  EXPECT_NE(missing.waitExit(20'000), 0);
  Child wrong(xray, {"run", "--frobnicate"});
  EXPECT_NE(wrong.waitExit(20'000), 0);
}

TEST(SingboxStandIn, RoutesByOurRulesAndReportsTheRoute) {
  Target target;
  V2rayServer vmess(V2rayServer::Vmess);
  // The way of a proxied request is mixed → socks → VMess server → target, while clash is only the
  // port of the API that reports on it.
  const quint16 socks = freePort(), mixed = freePort(), clash = freePort();
  StandInXray xray(xrayClientConfig(vmess.outbound(), socks));
  ASSERT_TRUE(xray.ready()) << xray.process().output().toStdString();
  const QString secret = QStringLiteral("Xk4mPq7RtW2z");
  StandInSingbox box(singboxProxyConfig(mixed, socks, clash, secret));
  ASSERT_TRUE(box.ready()) << box.process().output().toStdString();

  // Plain HTTP through the HTTP proxy, CONNECT for HTTPS, and SOCKS5, all by name: through "proxy".
  const Fetched bytes = run(fetch(target.url(QStringLiteral("/bytes/100000")), Via::HttpProxy, mixed));
  EXPECT_EQ(bytes.status, 200) << bytes.error.toStdString();
  EXPECT_EQ(bytes.body.size(), 100000);
  EXPECT_EQ(run(fetch(target.url(QStringLiteral("/page"), true), Via::HttpProxy, mixed)).status, 200);
  EXPECT_EQ(run(fetch(target.url(QStringLiteral("/cdn-cgi/trace")), Via::Socks5, mixed)).status, 200);

  // Read after all three fetches. The 100000-byte body alone sets the lower bound, and it is a
  // bound rather than an equality because the other two fetches count as well.
  const Json totals = connections(clash, secret);
  EXPECT_GE(totals["downloadTotal"].get<qint64>(), 100000);
  EXPECT_GT(totals["uploadTotal"].get<qint64>(), 0);

  {
    HeldTunnel byName, byAddress;
    ASSERT_TRUE(byName.open(mixed, QStringLiteral("localhost"), target.httpPort()));
    ASSERT_TRUE(byAddress.open(mixed, QStringLiteral("127.0.0.1"), target.httpPort()));
    const Json open = connections(clash, secret);
    const Json* proxied = findConnection(open, [](const Json& c) { return c["metadata"]["host"] == "localhost"; });
    ASSERT_NE(proxied, nullptr) << open.dump();
    EXPECT_EQ((*proxied)["chains"], Json::array({"proxy"}));
    EXPECT_EQ((*proxied)["rule"], "final");
    // The API reports the port as a string, so the number is converted before the comparison.
    EXPECT_EQ((*proxied)["metadata"]["destinationPort"], std::to_string(target.httpPort()));
    EXPECT_TRUE((*proxied)["metadata"].contains("process"));
    const Json* direct = findConnection(open, [](const Json& c) { return c["metadata"]["destinationIP"] == "127.0.0.1"; });
    ASSERT_NE(direct, nullptr) << open.dump();
    EXPECT_EQ((*direct)["chains"], Json::array({"direct"}));
    EXPECT_EQ((*direct)["rule"], "ip_is_private=true => route(direct)");
  }

  // With the server gone, names stop passing; a private address still leaves directly.
  vmess.stop();
  EXPECT_EQ(run(fetch(target.url(QStringLiteral("/page")), Via::HttpProxy, mixed)).status, 0);
  // The third argument replaces the host in the URL, so the same page is asked for by address. It
  // passes although the server is stopped, because the private-address rule never hands it to
  // "proxy".
  EXPECT_EQ(run(fetch(target.url(QStringLiteral("/page"), false, QStringLiteral("127.0.0.1")), Via::Socks5, mixed)).status, 200);

  QFile log(box.dataDir() + QStringLiteral("/sing-box.log"));
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(log.readAll());
  EXPECT_TRUE(text.contains(QStringLiteral("outbound/socks[proxy]: outbound connection to localhost:")));
  // The number in match[3] is the position of the rule in the route list, counted from zero. A
  // rule put in front of the private-address rule in singboxProxyConfig changes this text and also
  // the index 3 used by the tests below.
  EXPECT_TRUE(text.contains(QStringLiteral("router: match[3] ip_is_private=true => route(direct)")));
}

TEST(SingboxStandIn, ClashApiWantsTheSecretAndMeasuresDelayThroughProxy) {
  Target target;
  V2rayServer vless(V2rayServer::Vless);
  const quint16 socks = freePort(), mixed = freePort(), clash = freePort();
  StandInXray xray(xrayClientConfig(vless.outbound(), socks));
  ASSERT_TRUE(xray.ready());
  const QString secret = QStringLiteral("a2b3c4d5e6f7");
  StandInSingbox box(singboxProxyConfig(mixed, socks, clash, secret));
  ASSERT_TRUE(box.ready()) << box.process().output().toStdString();

  // The right secret has to work first; otherwise the refusals below could come from an API that
  // answers nobody.
  EXPECT_NO_THROW(connections(clash, secret));
  // The first wrong secret differs from the right one in its last character only, so a comparison
  // of a prefix or of the length would not be enough.
  for (const QString& wrong : {QStringLiteral("a2b3c4d5e6f8"), QString()})
    EXPECT_THROW(connections(clash, wrong), KestroError);

  // The sing-box process already has its environment by now, so this value can only take effect in
  // the test process, where clashDelay runs. It points the measurement at the local target.
  ScopedEnv check("KESTRO_CHECK_HOST", QByteArray("localhost:") + QByteArray::number(target.httpsPort()));
  const int delay = run(cores::clashDelay(clash, secret, 6000));
  EXPECT_GT(delay, 0);
  EXPECT_TRUE(target.requests().contains(QStringLiteral("https HEAD localhost:%1 /generate_204").arg(target.httpsPort())));
  // A refused secret is an ordinary -1 here, the same value as for a dead route below, while
  // clashGet throws for it.
  EXPECT_EQ(run(cores::clashDelay(clash, QStringLiteral("wrong"), 6000)), -1);
  vless.stop();
  EXPECT_EQ(run(cores::clashDelay(clash, secret, 6000)), -1);
}

// The same request is sent twice, without and with a resolve rule. Only the added rule can explain
// why the second one passes.
TEST(SingboxStandIn, ResolveRuleLetsAddressRulesSeeANameOnlyWhenAsked) {
  Target target;
  // "proxy" points at a port where nothing listens: only what leaves directly can pass.
  Json config = singboxProxyConfig(freePort(), freePort(), freePort(), QStringLiteral("s"));
  // The port was chosen while the configuration was built, so it is read back from there instead
  // of being kept in a variable beforehand.
  const quint16 mixed = quint16(config["inbounds"][0]["listen_port"].get<int>());
  {
    // The inner scope ends this process before the second one starts, since both listen on the
    // same ports.
    StandInSingbox box(config);
    ASSERT_TRUE(box.ready()) << box.process().output().toStdString();
    EXPECT_EQ(run(fetch(target.url(QStringLiteral("/page")), Via::Socks5, mixed)).status, 0);
  }
  // A reference into `config`, so the insertion below changes the configuration that the second
  // process gets.
  Json& rules = config["route"]["rules"];
  // Order matters: the new rule takes index 3 and moves the private-address rule to 4. "localhost"
  // is first resolved to an IPv4 address, and the next rule then sees a private address and sends
  // the request out directly. Placed after that rule, the resolve step would come too late for it.
  rules.insert(rules.begin() + 3, Json{{"domain_suffix", Json::array({"localhost"})}, {"action", "resolve"},
                                       {"server", "local"}, {"strategy", "ipv4_only"}});
  StandInSingbox box(config);
  ASSERT_TRUE(box.ready()) << box.process().output().toStdString();
  EXPECT_EQ(run(fetch(target.url(QStringLiteral("/page")), Via::Socks5, mixed)).status, 200);
}

TEST(SingboxStandIn, ExitsNonZeroOnAConfigurationItCannotServe) {
  const quint16 mixed = freePort(), socks = freePort(), clash = freePort();
  const Json good = singboxProxyConfig(mixed, socks, clash, QStringLiteral("s"));
  // `spoil` edits a copy of the good configuration, and `says` is a part of the message that the
  // process must print about it.
  struct Case {
    const char* name;
    std::function<void(Json&)> spoil;
    const char* says;
  };
  // Each case breaks one thing only, so the message can be traced to it. Setting route.final to
  // "vpn", for example, must yield "outbound not found: vpn", which names the missing tag and not
  // just the failure.
  const Case cases[] = {
      {"unknown top-level field", [](Json& j) { j["routes"] = Json::object(); }, "unknown field \"routes\""},
      {"unknown inbound type", [](Json& j) { j["inbounds"][0]["type"] = "socks5"; }, "unknown inbound type"},
      {"legacy tun address field", [](Json& j) { j["inbounds"][0] = {{"type", "tun"}, {"tag", "tun-in"}, {"inet4_address", "172.19.0.1/30"}}; },
       "legacy tun address fields are deprecated in sing-box 1.10.0 and removed in sing-box 1.12.0"},
      {"mixed without a port", [](Json& j) { j["inbounds"][0].erase("listen_port"); }, "missing listen_port"},
      {"rule to a missing outbound", [](Json& j) { j["route"]["rules"][3]["outbound"] = "bypass"; }, "outbound not found: bypass"},
      {"final to a missing outbound", [](Json& j) { j["route"]["final"] = "vpn"; }, "outbound not found: vpn"},
      {"DNS rule to a missing server", [](Json& j) { j["dns"]["rules"][0]["server"] = "dns-local"; }, "DNS server not found"},
      {"unknown rule action", [](Json& j) { j["route"]["rules"][0]["action"] = "sniff-all"; }, "unknown rule action"},
      {"geoip rule set", [](Json& j) { j["route"]["rules"][3]["rule_set"] = "geoip-ir"; }, "rule-set not found"},
      {"bad clash address", [](Json& j) { j["experimental"]["clash_api"]["external_controller"] = "localhost"; }, "bad address"},
      {"duplicate tags", [](Json& j) { j["outbounds"][1]["tag"] = "proxy"; }, "duplicate"},
  };
  const QString singbox = standInCoreDir() + QStringLiteral("/kestro-singbox");
  QTemporaryDir dir;
  for (const Case& c : cases) {
    Json config = good;
    c.spoil(config);
    const QString file = dir.filePath(QStringLiteral("bad.json"));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(toJsonBytes(config));
    f.close();
    Child box(singbox, {"run", "-c", file, "-D", dir.path(), "--disable-color"});
    // The code has to be exactly 1, not merely something other than zero, so another way of ending
    // does not count as a refusal.
    EXPECT_EQ(box.waitExit(10'000), 1) << c.name;
    EXPECT_TRUE(box.output().contains(QLatin1String(c.says))) << c.name << ": " << box.output().toStdString();
  }
  // Not JSON at all, and a port that is taken.
  QFile f(dir.filePath(QStringLiteral("broken.json")));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // An object that breaks off after its first key, so the failure comes from parsing and not from
  // checking fields.
  f.write("{\"log\": ");
  f.close();
  Child broken(singbox, {"run", "-c", f.fileName()});
  EXPECT_EQ(broken.waitExit(10'000), 1);
  // Stays alive to the end of the test and so keeps the mixed port occupied for the second
  // process.
  StandInSingbox first(good);
  ASSERT_TRUE(first.ready());
  Json again = good;
  // The second process gets an API port of its own, which leaves the mixed port as the only clash
  // between the two.
  again["experimental"]["clash_api"]["external_controller"] = "127.0.0.1:" + std::to_string(freePort());
  StandInSingbox second(again);
  EXPECT_EQ(second.process().waitExit(10'000), 1);
  EXPECT_TRUE(second.process().output().contains(QLatin1String("listen tcp 127.0.0.1:"))) << second.process().output().toStdString();
}

TEST(SingboxStandIn, AcceptsTheTunInboundAndKeepsWireGuardUnreachableUnlessTold) {
  Target target;
  const quint16 clash = freePort();
  const QString secret = QStringLiteral("tunSecret234");
  Json config = singboxProxyConfig(freePort(), freePort(), clash, secret);
  // Replaces the whole inbound list, so there is no mixed port any more and the clash API is the
  // only way left to send a probe.
  config["inbounds"] = Json::array({{{"type", "tun"}, {"tag", "tun-in"}, {"interface_name", "Kestro"},
                                     {"address", Json::array({"172.19.0.1/30", "fdfe:dcba:9876::1/126"})}, {"mtu", 9000},
                                     {"auto_route", true}, {"strict_route", true}, {"stack", "mixed"}}});
  // The SOCKS outbound "proxy" is dropped because the WireGuard endpoint below takes over its tag.
  // The route still refers to "proxy" and needs no change.
  config["outbounds"] = Json::array({{{"type", "direct"}, {"tag", "direct"}}});
  config["endpoints"] = Json::array({{{"type", "wireguard"}, {"tag", "proxy"}, {"address", Json::array({"10.7.0.2/32"})},
                                      {"private_key", "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs="},
                                      {"peers", Json::array({{{"address", "127.0.0.1"}, {"port", 51820},
                                                              {"public_key", "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg="},
                                                              {"allowed_ips", Json::array({"0.0.0.0/0"})}}})}}});
  config["dns"]["servers"][0] = {{"type", "udp"}, {"tag", "remote"}, {"server", "1.1.1.1"}, {"detour", "proxy"}};
  ScopedEnv check("KESTRO_CHECK_HOST", QByteArray("localhost:") + QByteArray::number(target.httpsPort()));
  {
    // Being ready and passing traffic are separate things: the configuration is accepted, yet the
    // probe through the WireGuard endpoint yields -1.
    StandInSingbox box(config);
    ASSERT_TRUE(box.ready()) << box.process().output().toStdString();
    EXPECT_EQ(run(cores::clashDelay(clash, secret, 5000)), -1);
  }
  // Same configuration, same target, one more environment variable: the measured delay can only
  // come from that. The first process has ended with its scope, which frees the API port.
  StandInSingbox box(config, {QStringLiteral("KESTRO_STANDIN_WG_REACHABLE=1")});
  ASSERT_TRUE(box.ready()) << box.process().output().toStdString();
  EXPECT_GT(run(cores::clashDelay(clash, secret, 5000)), 0);
}

TEST(CoreProcess, PortWaitFollowsTheCore) {
  const quint16 mixed = freePort();
  const QString singbox = standInCoreDir() + QStringLiteral("/kestro-singbox");
  QTemporaryDir dir;
  QFile f(dir.filePath(QStringLiteral("proxy.json")));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(toJsonBytes(singboxProxyConfig(mixed, freePort(), freePort(), QStringLiteral("s"))));
  f.close();
  {
    Child box(singbox, {"run", "-c", f.fileName(), "-D", dir.path()});
    // The callback tells the wait whether the core is still alive, so that it can give up early
    // instead of going on with a port that will not open.
    EXPECT_TRUE(run(cores::waitForPort(mixed, [&box] { return box.running(); })));
  }
  // A core that exits at once is noticed at the next attempt, not after all 80.
  Child gone(singbox, {"run", "-c", dir.filePath(QStringLiteral("missing.json"))});
  // Waiting for the exit first makes running() false from the very first call, which is what
  // allows an exact count of attempts below.
  ASSERT_EQ(gone.waitExit(10'000), 1);
  int attempts = 0;
  // The process from the block above has ended, so nothing of this test listens on `mixed` and the
  // wait can only end through the callback.
  EXPECT_FALSE(run(cores::waitForPort(mixed, [&] {
    ++attempts;
    return gone.running();
  })));
  EXPECT_EQ(attempts, 1);
}

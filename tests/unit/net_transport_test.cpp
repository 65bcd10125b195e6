// The backend path of the transport against the stand-in cluster on 127.0.0.2 … 127.0.0.9,
// with the manual clock where the transport counts time. Loopback traffic itself runs in real
// time: the tests pump the event loop until what they wait for has happened.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <functional>

#include "kit/keys.h"
#include "kit/log.h"
#include "net.h"
#include "support/backend_stand_in.h"
#include "test_support.h"

namespace kestro {
namespace {

using test::BackendWorld;
using test::ScopedEnv;

constexpr int kMain = BackendWorld::kMain, kFirst = BackendWorld::kFirst, kSecond = BackendWorld::kSecond,
              kEdge = BackendWorld::kEdge;

using test::pumpUntil;

using test::letTrafficFlow;

using test::LogMark;

// The world, the manual clock and one client; at the end the losers' last steps run out
// before anything they refer to goes away.
struct Stage {
  explicit Stage(const QStringList& extraHosts = {}) : world(clock, extraHosts) {}
  ~Stage() {
    client.reset();
    letTrafficFlow(100);
  }
  NetClient& make(int proxyPort = 9) {
    client.emplace(world.deps(proxyPort));
    return *client;
  }
  // The main domain not due: a host answered lately and the main domain had its chance.
  void remember(const QString& host) {
    world.net->_worked(host);
    world.net->_triedMain();
  }
  Net& net() { return *world.net; }
  test::BackendHostStandIn& host(int i) { return world.cluster[i]; }

  ManualClock clock;
  BackendWorld world;
  std::optional<NetClient> client;
};

template <class T>
bool settles(TaskProbe<T>& probe) {
  return pumpUntil([&] { return probe.done(); });
}

TEST(NetTransport, APoisonedAnswerGivesWayToFixedAddressesAndTheFirstAnswerWins) {
  Stage s;
  ASSERT_TRUE(s.world.cluster.ready());
  LogMark log;
  s.host(kMain).hold();
  s.host(kFirst).answer(200, "from first");
  s.host(kSecond).hold();
  NetClient& c = s.make();
  // Nothing remembered: the main domain is due and every host starts at once.
  TaskProbe<HttpReply> probe(c.get(s.world.url(QStringLiteral("/api/x?q=1"))));
  ASSERT_TRUE(settles(probe));
  const HttpReply reply = probe.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "from first");
  EXPECT_EQ(s.net().remembered(), QStringLiteral("first.test"));

  // The poisoned system answer was dropped for the fixed addresses.
  EXPECT_EQ(s.world.resolver.asked.count(QStringLiteral("main.test")), 1);
  EXPECT_EQ(log.filter(QStringLiteral("dns main.test: system answer unusable, Cloudflare IPs")).size(), 1);
  EXPECT_EQ(log.filter(QStringLiteral("net GET /api/x: first.test won in ")).size(), 1) << log.lines().join('\n').toStdString();

  // TLS went to the address we chose with the URL's host as its name; path and query kept.
  ASSERT_EQ(s.host(kFirst).requests().size(), 1);
  EXPECT_EQ(s.host(kFirst).requests()[0].target, "/api/x?q=1");
  EXPECT_EQ(s.host(kFirst).requests()[0].header("host"), QByteArray("first.test:") + QByteArray::number(s.world.cluster.port()));

  // The losers were reached, then force-closed with the race decided.
  EXPECT_EQ(s.host(kMain).requests().size(), 1);
  EXPECT_TRUE(pumpUntil([&] { return s.host(kMain).open() == 0 && s.host(kSecond).open() == 0; }));
  s.host(kMain).release();
  s.host(kSecond).release();
  letTrafficFlow();
  EXPECT_EQ(log.filter(QStringLiteral(" won in ")).size(), 1) << log.lines().join('\n').toStdString();
  EXPECT_EQ(s.net().remembered(), QStringLiteral("first.test"));
}

TEST(NetTransport, TheFirstHostHasItsHeadStartUnlessItFails) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "first host refused" : "first host silent");
    Stage s;
    ASSERT_TRUE(s.world.cluster.ready());
    s.remember(QStringLiteral("first.test"));
    if (refused)
      s.host(kFirst).refuse();
    else
      s.host(kFirst).hold(200, "first");
    s.host(kMain).answer(200, "main");
    s.host(kSecond).hold(200, "second");
    LogMark log;
    TaskProbe<HttpReply> probe(s.make().get(s.world.url(QStringLiteral("/api/y"))));
    if (!refused) {
      ASSERT_TRUE(pumpUntil([&] { return s.host(kFirst).held() == 1; }));
      letTrafficFlow();
      s.clock.advance(NetClient::kHeadStartMs - 1);
      letTrafficFlow();
      EXPECT_EQ(s.host(kMain).connections(), 0);
      EXPECT_EQ(s.host(kSecond).connections(), 0);
      EXPECT_FALSE(probe.done());
      s.clock.advance(1);
    }
    // Without the clock moving when the first host is refused.
    ASSERT_TRUE(settles(probe));
    EXPECT_EQ(probe.get().body, "main");
    if (refused) {
      const QStringList failed = log.filter(QStringLiteral("net GET /api/y first.test: refused "));
      EXPECT_EQ(failed.size(), 1) << log.lines().join('\n').toStdString();
    } else {
      // The first host's late answer is dropped, its connection closed.
      EXPECT_TRUE(pumpUntil([&] { return s.host(kFirst).open() == 0; }));
      s.host(kFirst).release();
      letTrafficFlow();
      EXPECT_EQ(s.net().remembered(), QStringLiteral("main.test"));
    }
    EXPECT_EQ(log.filter(QStringLiteral(" won in ")).size(), 1);
  }
}

TEST(NetTransport, GatewayFailuresLoseAndOtherStatusesWin) {
  {
    Stage s;
    ASSERT_TRUE(s.world.cluster.ready());
    LogMark log;
    s.host(kMain).answer(503, "cdn");
    s.host(kFirst).hold(200, "slow but real");
    s.host(kSecond).answer(502, "cdn");
    TaskProbe<HttpReply> probe(s.make().get(s.world.url(QStringLiteral("/api/z"))));
    ASSERT_TRUE(pumpUntil([&] { return s.host(kFirst).held() == 1 && log.filter(QStringLiteral("gateway 502")).size() == 1; }));
    EXPECT_EQ(log.filter(QStringLiteral("net GET /api/z main.test: http gateway 503 ")).size(), 1)
        << log.lines().join('\n').toStdString();
    EXPECT_FALSE(probe.done());
    s.host(kFirst).release();
    ASSERT_TRUE(settles(probe));
    EXPECT_EQ(probe.get().body, "slow but real");
  }
  {
    Stage s;
    ASSERT_TRUE(s.world.cluster.ready());
    s.host(kMain).answer(404, "no such thing");
    s.host(kFirst).hold();
    s.host(kSecond).hold();
    TaskProbe<HttpReply> probe(s.make().get(s.world.url(QStringLiteral("/api/missing"))));
    ASSERT_TRUE(settles(probe));
    EXPECT_EQ(probe.get().status, 404);
    EXPECT_EQ(s.net().remembered(), QStringLiteral("main.test"));
  }
  {
    // Every host a gateway failure: the race fails with the last one.
    Stage s;
    ASSERT_TRUE(s.world.cluster.ready());
    for (int h : {kMain, kFirst, kSecond}) s.host(h).answer(504, "cdn");
    TaskProbe<HttpReply> probe(s.make().get(s.world.url(QStringLiteral("/api/z"))));
    ASSERT_TRUE(settles(probe));
    ASSERT_TRUE(probe.failed());
    EXPECT_EQ(errorText(probe.error()), QStringLiteral("gateway 504"));
    EXPECT_FALSE(s.net().remembered());
  }
}

TEST(NetTransport, TwoAnswersAtOnceMakeOneWinnerAndTheOtherIsDropped) {
  Stage s;
  ASSERT_TRUE(s.world.cluster.ready());
  LogMark log;
  s.host(kMain).hold(200, "main");
  s.host(kFirst).hold(200, "first");
  s.host(kSecond).stall();
  TaskProbe<HttpReply> probe(s.make().get(s.world.url(QStringLiteral("/api/both"))));
  ASSERT_TRUE(pumpUntil([&] { return s.host(kMain).held() == 1 && s.host(kFirst).held() == 1; }));
  s.host(kMain).release();
  s.host(kFirst).release();
  ASSERT_TRUE(settles(probe));
  const QByteArray body = probe.get().body;
  ASSERT_TRUE(body == "main" || body == "first") << body.toStdString();
  const QString winner = body == "main" ? QStringLiteral("main.test") : QStringLiteral("first.test");
  EXPECT_EQ(s.net().remembered(), winner);
  const QStringList won = log.filter(QStringLiteral(" won in "));
  ASSERT_EQ(won.size(), 1);
  EXPECT_TRUE(won[0].contains(winner + QStringLiteral(" won in ")));
  // The loser's connection is closed whether its answer came in or not; the winner's may stay.
  const int loser = body == "main" ? kFirst : kMain;
  EXPECT_TRUE(pumpUntil([&] { return s.host(loser).open() == 0 && s.host(kSecond).open() == 0; }));
}

TEST(NetTransport, AddressesJoinAtGrowingOffsetsAndNoneAfterTheDecision) {
  struct Case {
    const char* name;
    QStringList edges;  // host indexes of the cluster
    int answering;      // the edge that answers
    qint64 startsAt;    // its offset
  };
  const Case cases[] = {
      {"second address at 600 ms", {QStringLiteral("5"), QStringLiteral("6")}, 5, 600},
      {"third address at 900 ms", {QStringLiteral("4"), QStringLiteral("5")}, 5, 900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage s;
    ASSERT_TRUE(s.world.cluster.ready());
    // Main's own address and the other domains refuse; the CDN's edges of the case follow.
    QStringList edges;
    for (const QString& i : c.edges) edges << test::BackendStandIn::address(i.toInt());
    ScopedEnv edgesEnv("KESTRO_CDN_EDGES", edges.join(QLatin1Char(',')).toUtf8());
    for (int h : {kMain, kFirst, kSecond}) s.host(h).refuse();
    if (c.edges.first() == QStringLiteral("4")) s.host(4).refuse();
    s.host(c.answering).answer(200, "edge");
    TaskProbe<HttpReply> probe(s.make().get(s.world.url(QStringLiteral("/api/e"))));
    letTrafficFlow();
    s.clock.advance(c.startsAt - 1);
    letTrafficFlow();
    EXPECT_EQ(s.host(c.answering).connections(), 0);
    s.clock.advance(1);
    ASSERT_TRUE(settles(probe));
    EXPECT_EQ(probe.get().body, "edge");
    // The race is decided: the edge after the winner never gets a connection.
    const int after = c.answering + 1;
    s.clock.advance(5'000);
    letTrafficFlow();
    EXPECT_EQ(s.host(after).connections(), 0);
    // TLS checked the URL's host on the edge's address.
    ASSERT_FALSE(s.host(c.answering).requests().isEmpty());
  }
}

TEST(NetTransport, NoConnectionOpensAfterTheRaceIsDecided) {
  Stage s;
  ASSERT_TRUE(s.world.cluster.ready());
  // The second domain's own address refuses; its edge address would join at 600 ms.
  s.host(kSecond).refuse();
  s.host(kFirst).hold();
  s.host(kMain).answer(200, "main");
  TaskProbe<HttpReply> probe(s.make().get(s.world.url(QStringLiteral("/api/n"))));
  ASSERT_TRUE(settles(probe));
  EXPECT_EQ(probe.get().body, "main");
  const int edgeBefore = s.host(kEdge).connections();
  const int firstBefore = s.host(kFirst).connections();
  s.clock.advance(10'000);
  letTrafficFlow();
  EXPECT_EQ(s.host(kEdge).connections(), edgeBefore);
  EXPECT_EQ(s.host(kFirst).connections(), firstBefore);
  EXPECT_TRUE(pumpUntil([&] { return s.host(kFirst).open() == 0; }));
}

TEST(NetTransport, APostGoesToOneHostAtATime) {
  Stage s;
  ASSERT_TRUE(s.world.cluster.ready());
  s.remember(QStringLiteral("first.test"));
  s.host(kFirst).hold(502, "cdn");
  s.host(kMain).answer(201, "made");
  s.host(kSecond).answer(201, "made twice");
  TaskProbe<HttpReply> probe(s.make().post(s.world.url(QStringLiteral("/api/buy")), "{\"n\":1}",
                                           {{"Content-Type", "application/json"}}));
  ASSERT_TRUE(pumpUntil([&] { return s.host(kFirst).held() == 1; }));
  // Long past any head start: nobody else has it.
  s.clock.advance(10'000);
  letTrafficFlow();
  EXPECT_EQ(s.host(kMain).requests().size(), 0);
  EXPECT_EQ(s.host(kSecond).requests().size(), 0);
  s.host(kFirst).release();
  ASSERT_TRUE(settles(probe));
  EXPECT_EQ(probe.get().body, "made");
  ASSERT_EQ(s.host(kMain).requests().size(), 1);
  EXPECT_EQ(s.host(kMain).requests()[0].method, "POST");
  EXPECT_EQ(s.host(kMain).requests()[0].body, "{\"n\":1}");
  EXPECT_EQ(s.host(kSecond).requests().size(), 0);
  EXPECT_EQ(s.net().remembered(), QStringLiteral("main.test"));
}

TEST(NetTransport, APostWhileTheMainDomainIsDueFirstPicksAHost) {
  Stage s;
  ASSERT_TRUE(s.world.cluster.ready());
  s.host(kMain).stall();
  s.host(kSecond).stall();
  s.host(kFirst).answer(200, "posted");
  s.host(kFirst).mirrors(s.world.signer.mirrorList({QStringLiteral("m1.second.test")}));
  TaskProbe<HttpReply> probe(s.make().post(s.world.url(QStringLiteral("/api/p")), "{}"));
  ASSERT_TRUE(settles(probe));
  EXPECT_EQ(probe.get().body, "posted");
  // The pick raced all hosts for the mirror list; the one that won got the POST first.
  EXPECT_EQ(s.net().signedDomains(), QStringList{QStringLiteral("m1.second.test")});
  EXPECT_EQ(s.net().mirrorsAtMs(), s.clock.nowMs());
  EXPECT_EQ(s.world.data.prefs().get(keys::netHost), QStringLiteral("first.test"));
  int posts = 0;
  for (int h : {kMain, kFirst, kSecond})
    for (const auto& r : s.host(h).requests()) posts += r.method == "POST";
  EXPECT_EQ(posts, 1);
}

TEST(NetTransport, ALongPollTriesTheRememberedHostAloneThenTheOthersAtOnce) {
  for (const bool rememberedWorks : {true, false}) {
    SCOPED_TRACE(rememberedWorks ? "remembered host answers" : "remembered host refuses");
    Stage s;
    ASSERT_TRUE(s.world.cluster.ready());
    s.remember(QStringLiteral("first.test"));
    if (!rememberedWorks) s.host(kFirst).refuse();
    s.host(kMain).answer(200, "main");
    s.host(kSecond).hold(200, "second");
    NetClient& c = s.make();
    c.tryTimeout = 40'000;
    TaskProbe<HttpReply> probe(c.get(s.world.url(QStringLiteral("/api/poll"))));
    ASSERT_TRUE(settles(probe));
    EXPECT_EQ(probe.get().body, rememberedWorks ? "ok" : "main");
    EXPECT_EQ(s.host(kMain).connections() > 0, !rememberedWorks);
    EXPECT_EQ(s.host(kSecond).connections() > 0, !rememberedWorks);
  }
}

TEST(NetTransport, TlsIsCheckedAgainstTheUrlsHostOnAddressesWeChose) {
  Stage s;
  ASSERT_TRUE(s.world.cluster.ready());
  // A name the stand-in has no certificate for, on the first fallback domain's address.
  ScopedEnv first("KESTRO_FALLBACK1_DOMAIN", "unlisted.test");
  s.host(kMain).refuse();
  s.host(kSecond).refuse();
  s.host(kEdge).refuse();
  LogMark log;
  TaskProbe<HttpReply> probe(s.make().get(s.world.url(QStringLiteral("/api/t"))));
  letTrafficFlow();
  s.clock.advance(1'000);  // the edge address joins the fronted domains' races
  ASSERT_TRUE(settles(probe));
  ASSERT_TRUE(probe.failed());
  EXPECT_EQ(log.filter(QStringLiteral("net GET /api/t unlisted.test: tls ")).size(), 1) << log.lines().join('\n').toStdString();
  EXPECT_TRUE(s.host(kFirst).requests().isEmpty());
  EXPECT_GT(s.host(kFirst).connections(), 0);
}

TEST(NetTransport, TheProxyProbeIsHeldFiveSecondsWhenNothingListens) {
  Stage s;
  ASSERT_TRUE(s.world.cluster.ready());
  QTcpServer placeholder;
  ASSERT_TRUE(placeholder.listen(QHostAddress::LocalHost, 0));
  const quint16 port = placeholder.serverPort();
  placeholder.close();  // nothing listens on the proxy's port now
  for (int h : {kMain, kFirst, kSecond}) s.host(h).answer(200, "direct");
  s.host(4).answer(200, "proxied");
  const auto fetch = [&]() {
    NetClient c(s.world.deps(port));
    TaskProbe<HttpReply> probe(c.get(s.world.url(QStringLiteral("/api/p"))));
    EXPECT_TRUE(settles(probe));
    return probe.failed() ? QByteArray("failed") : probe.get().body;
  };
  EXPECT_EQ(fetch(), "direct");
  // The tunnel comes up on that port: the answer "not listening" still holds for 5 s.
  test::TestConnectProxy proxy(test::BackendStandIn::address(4), port);
  ASSERT_TRUE(proxy.listening());
  s.clock.advance(NetClient::kProbeSilentHeldMs - 1);
  EXPECT_EQ(fetch(), "direct");
  EXPECT_EQ(proxy.connections(), 0);
  s.clock.advance(1);
  EXPECT_EQ(fetch(), "proxied");
  EXPECT_EQ(proxy.targets(), QStringList{QStringLiteral("main.test:%1").arg(s.world.cluster.port())});
  // Listening is held for 30 s: one probe for both requests.
  const int connections = proxy.connections();
  EXPECT_EQ(fetch(), "proxied");
  EXPECT_EQ(proxy.connections(), connections + 1);  // the tunnel only
}

TEST(NetTransport, AProxiedTimeOutSkipsTheProxyForAMinute) {
  Stage s;
  ASSERT_TRUE(s.world.cluster.ready());
  // The tunnel's proxy reaches a host that never answers; the direct hosts do answer.
  test::TestConnectProxy proxy(test::BackendStandIn::address(4));
  s.host(4).stall();
  for (int h : {kMain, kFirst, kSecond}) s.host(h).answer(200, "direct");
  LogMark log;
  const auto start = [&]() {
    auto c = std::make_shared<NetClient>(s.world.deps(proxy.port()));
    auto probe = std::make_shared<TaskProbe<HttpReply>>(c->get(s.world.url(QStringLiteral("/api/q"))));
    return std::make_pair(c, probe);
  };
  auto [c1, p1] = start();
  ASSERT_TRUE(pumpUntil([&] { return s.host(4).requests().size() == 1; }));
  EXPECT_FALSE(p1->done());
  s.clock.advance(NetClient::kTryTimeoutMs);
  ASSERT_TRUE(settles(*p1));
  EXPECT_EQ(p1->get().body, "direct");
  EXPECT_EQ(log.filter(QStringLiteral("net GET /api/q proxy: timeout ")).size(), 1) << log.lines().join('\n').toStdString();

  // Within the minute the proxy is not asked, though it listens.
  s.clock.advance(NetClient::kProxyBackOffMs - NetClient::kProbeListeningHeldMs);
  const int tunnels = int(proxy.targets().size());
  auto [c2, p2] = start();
  ASSERT_TRUE(settles(*p2));
  EXPECT_EQ(p2->get().body, "direct");
  EXPECT_EQ(proxy.targets().size(), tunnels);

  // After it, the proxy is tried again (and times out again).
  s.clock.advance(NetClient::kProxyBackOffMs);
  auto [c3, p3] = start();
  ASSERT_TRUE(pumpUntil([&] { return proxy.targets().size() == tunnels + 1; }));
  s.clock.advance(NetClient::kTryTimeoutMs);
  ASSERT_TRUE(settles(*p3));
  EXPECT_EQ(p3->get().body, "direct");
}

TEST(NetTransport, ASuccessRefreshesTheMirrorListOnceInSixHours) {
  Stage s;
  ASSERT_TRUE(s.world.cluster.ready());
  s.remember(QStringLiteral("first.test"));
  s.host(kFirst).answer(200, "ok");
  const Json good = s.world.signer.mirrorList({QStringLiteral("m1.second.test"), QStringLiteral("m2.main.test")});
  s.host(kFirst).mirrors(good);
  const auto mirrorFetches = [&]() {
    int n = 0;
    for (const auto& r : s.host(kFirst).requests()) n += r.target == settings::mirrorsPath().toUtf8() && r.header("x-kestro") == "1";
    return n;
  };
  const auto get = [&]() {
    NetClient c(s.world.deps());
    TaskProbe<HttpReply> probe(c.get(s.world.url(QStringLiteral("/api/r"))));
    EXPECT_TRUE(settles(probe));
    letTrafficFlow();
  };
  s.clock.advance(Net::kMirrorsEveryMs);
  s.net()._triedMain();
  LogMark log;
  get();
  ASSERT_TRUE(pumpUntil([&] { return !s.net().signedDomains().isEmpty(); }));
  EXPECT_EQ(s.net().signedDomains(), QStringList({QStringLiteral("m1.second.test"), QStringLiteral("m2.main.test")}));
  EXPECT_EQ(mirrorFetches(), 1);
  const QString stored = s.world.data.prefs().get(keys::netMirrors);

  // Within 6 hours no other fetch; after them, one more, whose one-byte-changed document is
  // refused and leaves the stored list as it was.
  get();
  EXPECT_EQ(mirrorFetches(), 1);
  Json changed = s.world.signer.mirrorList({QStringLiteral("evil.second.test")});
  std::string payload = changed["payload"];
  payload[payload.find("evil")] = 'd';
  changed["payload"] = payload;
  s.host(kFirst).mirrors(changed);
  s.clock.advance(Net::kMirrorsEveryMs);
  s.net()._triedMain();
  get();
  ASSERT_TRUE(pumpUntil([&] { return mirrorFetches() == 2; })) << log.lines().join('\n').toStdString();
  letTrafficFlow();
  EXPECT_EQ(s.net().signedDomains(), QStringList({QStringLiteral("m1.second.test"), QStringLiteral("m2.main.test")}));
  EXPECT_EQ(s.world.data.prefs().get(keys::netMirrors), stored);
  EXPECT_FALSE(s.net().ours(QStringLiteral("dvil.second.test")));
}

TEST(NetTransport, AMirrorHostIsReachedThroughTheCdnEdge) {
  // A name under the second domain has no address of its own anywhere: the edge serves it.
  Stage s({QStringLiteral("m1.second.test")});
  ASSERT_TRUE(s.world.cluster.ready());
  s.remember(QStringLiteral("m1.second.test"));
  s.host(kEdge).answer(200, "via edge");
  s.host(kMain).hold();
  s.host(kFirst).hold();
  s.host(kSecond).hold();
  TaskProbe<HttpReply> probe(s.make().get(s.world.url(QStringLiteral("/api/m"), QStringLiteral("main.test"))));
  ASSERT_TRUE(settles(probe));
  EXPECT_EQ(probe.get().body, "via edge");
  ASSERT_FALSE(s.host(kEdge).requests().isEmpty());
  EXPECT_TRUE(s.host(kEdge).requests()[0].header("host").startsWith("m1.second.test:"));
  EXPECT_EQ(s.world.resolver.asked.count(QStringLiteral("m1.second.test")), 1);
}

TEST(NetTransport, NamesWithoutAnyAddressFailWithoutConnecting) {
  Stage s({QStringLiteral("nowhere.test")});
  ASSERT_TRUE(s.world.cluster.ready());
  LogMark log;
  NetClient& c = s.make();
  TaskProbe<HttpResponse> probe(c._raceHosts(HttpRequest(s.world.url(QStringLiteral("/api/a"))),
                                             {QStringLiteral("nowhere.test")}, 0, 9'000));
  ASSERT_TRUE(settles(probe));
  ASSERT_TRUE(probe.failed());
  EXPECT_EQ(errorText(probe.error()), QStringLiteral("no address for nowhere.test"));
  EXPECT_EQ(log.filter(QStringLiteral("net GET /api/a nowhere.test: socket no address for nowhere.test ")).size(), 1);
  EXPECT_EQ(s.world.cluster.connections(), 0);

  TaskProbe<HttpResponse> none2(c._raceHosts(HttpRequest(s.world.url(QStringLiteral("/api/a"))), {}, 0, 9'000));
  ASSERT_TRUE(settles(none2));
  EXPECT_EQ(errorText(none2.error()), QStringLiteral("unreachable"));
}

TEST(NetTransport, TheAttemptLogTextIsOneShortLine) {
  EXPECT_EQ(NetClient::logText(QStringLiteral("  connect  \t failed\nsecond line")), QStringLiteral("connect failed"));
  const QString longText = QString(200, QLatin1Char('x'));
  EXPECT_EQ(NetClient::logText(longText).size(), NetClient::kLogTextMax);
}

}  // namespace
}  // namespace kestro

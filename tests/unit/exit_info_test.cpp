// Where traffic leaves the tunnel: ExitInfo's answers per connection and WgGeo's learned and
// known WireGuard countries, against stand-in geolocation services on loopback.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include "exit_info.h"
#include "geo.h"
#include "servers.h"
#include "support/fake_core.h"
#include "support/geo_stand_in.h"
#include "test_support.h"
#include "vpn.h"

using namespace kestro;
using test::FakeCore;
using test::GeoStandIn;
using test::ScopedEnv;

namespace {

// Each number gives another host, so links 1 and 2 count as two different servers.
QString proxyLink(int i) { return QStringLiteral("socks://h%1.example.com:1080").arg(i); }

// Only the endpoint varies. It is also the key under which WgGeo stores a learned country, so two
// endpoints are two separate entries.
QString wgConf(const QString& endpoint) {
  return QStringLiteral(
             "[Interface]\nPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\nAddress = 10.0.0.2\n"
             "[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nEndpoint = %1\n")
      .arg(endpoint);
}
// learn() and Server::fromLink() take this link form, while flag() and place() take the parsed
// configuration.
QString wgLink(const QString& endpoint) { return WgConfig::toLink(wgConf(endpoint), QStringLiteral("wg")); }

// Each pair is the server's name first, then its link.
Json service(const QList<std::pair<QString, QString>>& entries) {
  Json list = Json::array();
  for (const auto& [name, link] : entries) list.push_back(Json{{"name", toStd(name)}, {"link", toStd(link)}});
  return Json{{"id", 1}, {"name", "svc"}, {"servers", list}};
}

// Runs the event loop and moves the manual clock until `done` or 5 s of real time.
template <class F>
bool until(ManualClock& clock, F done, qint64 stepMs = 100) {
  // Two clocks are at work: real time bounds the wait and lets loopback traffic through, while the
  // manual clock jumps by stepMs each turn so that timers fire. processEvents() returns early when
  // nothing is pending, so manual time can run far ahead of real time.
  QElapsedTimer real;
  real.start();
  while (!done() && real.elapsed() < 5'000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    clock.advance(stepMs);
  }
  // Asks once more, so a condition met during the last turn still counts.
  return done();
}
// Lets the clock run for ms (with real time for the network in between).
void pass(ManualClock& clock, qint64 ms) {
  // Time moves in whole steps of 100 ms, so other values are rounded up: 250 takes three steps and
  // advances 300 ms.
  for (qint64 t = 0; t < ms; t += 100) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    clock.advance(100);
  }
  // Handles what the last step set off, such as a reply still on its way, without moving the clock
  // further.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Runs ExitInfo against a Vpn whose core is faked, so a test controls the connection states and
// the geolocation answer.
class ExitInfoTest : public ::testing::Test {
 protected:
  ExitInfoTest()
      : core(clock),
        vpn(Vpn::Deps{.core = core, .prefs = data.prefs(), .secure = data.secure, .clock = clock}),
        geo(WgGeo::Deps{.prefs = &data.prefs(), .clock = clock, .proxy = ProxyChoice::direct()}),
        info(ExitInfo::Deps{.vpn = vpn, .wgGeo = geo, .clock = clock, .proxy = ProxyChoice::direct()}) {
    // The country code is in lower case on purpose; the first test expects it as DE.
    b.answer(R"({"ip":"203.0.113.7","country":"Germany","country_code":"de","city":"Frankfurt"})");
    vpn.setService(service({{QStringLiteral("A"), proxyLink(1)}, {QStringLiteral("B"), proxyLink(2)}}));
    // Started before any connection, so a test sees the whole course from its first connect.
    info.start();
  }
  // Both waits move the manual clock, so some time has already passed when this returns. A failed
  // ASSERT here leaves only this helper, and the calling test goes on.
  void connectTo(const QString& link) {
    TaskProbe<void> choose(vpn.choose(link));
    until(clock, [&] { return choose.done(); });
    TaskProbe<std::optional<QString>> c(vpn.connect());
    until(clock, [&] { return c.done(); });
    ASSERT_EQ(vpn.state(), ConnectionStatus::kConnected);
  }

  test::FreshData data;
  ManualClock clock;
  FakeCore core;
  Vpn vpn;
  GeoStandIn b;
  ScopedEnv geoB{"KESTRO_GEO_B_URL", b.url().toUtf8()};
  WgGeo geo;
  ExitInfo info;
};

TEST_F(ExitInfoTest, AsksOncePerConnectionAfterTheTunnelSettles) {
  connectTo(proxyLink(1));
  // The 200 ms margin allows for the step of up to 100 ms that connectTo() may add after the
  // tunnel came up.
  pass(clock, ExitInfo::kAskDelayMs - 200);
  EXPECT_TRUE(b.asked().isEmpty()) << "asked before the tunnel settled";
  ASSERT_TRUE(until(clock, [&] { return info.now().has_value(); }));
  EXPECT_EQ(b.asked(), QStringList{QStringLiteral("/?fields=ip,country,country_code,city")});
  // value(0) yields an empty string when nothing was asked, so a missing request fails the
  // comparison instead of reading past the end.
  EXPECT_EQ(b.agents().value(0), geo::userAgent());
  // Lower case is accepted and upper-cased; the rest as the service gives it.
  EXPECT_EQ(*info.now(), (ExitPlace{"203.0.113.7", "DE", "Germany", "Frankfurt"}));
  EXPECT_EQ(info.nowMap().value(QStringLiteral("cc")).toString(), QStringLiteral("DE"));

  // The status goes on changing every second; the answer stays and nothing is asked again.
  core.report(ConnectionStatus::kConnected);
  pass(clock, 3'000);
  EXPECT_EQ(b.asked().size(), 1);
  EXPECT_TRUE(info.now().has_value());
}

TEST_F(ExitInfoTest, AsksAgainOnlyAfterADisconnect) {
  connectTo(proxyLink(1));
  ASSERT_TRUE(until(clock, [&] { return info.now().has_value(); }));
  // Back through CONNECTING to the same server, without a DISCONNECTED: nothing new.
  core.report(ConnectionStatus::kConnecting);
  // The states are reported by the core itself, so Vpn is not asked to disconnect in between.
  core.report(ConnectionStatus::kConnected);
  pass(clock, 3'000);
  EXPECT_EQ(b.asked().size(), 1);
  EXPECT_TRUE(info.now().has_value());

  // A disconnect clears the answer; connecting to the same server asks again.
  TaskProbe<void> off(vpn.disconnect());
  until(clock, [&] { return off.done(); });
  EXPECT_FALSE(info.now().has_value());
  // A different country from the first answer, so a leftover DE cannot pass for the new result.
  b.answer(R"({"ip":"198.51.100.1","country":"Netherlands","country_code":"NL","city":""})");
  connectTo(proxyLink(1));
  EXPECT_FALSE(info.now().has_value()) << "the old answer stays until the new one arrives";
  ASSERT_TRUE(until(clock, [&] { return info.now().has_value(); }));
  EXPECT_EQ(b.asked().size(), 2);
  EXPECT_EQ(info.now()->cc, QStringLiteral("NL"));
}

// A usable answer is a JSON object with a two-letter code and a success status. The last row has a
// good code, so its 503 status alone must cause the refusal.
TEST_F(ExitInfoTest, BadAnswersPublishNothing) {
  const struct {
    const char* what;
    QByteArray body;
    int status;
  } cases[] = {
      {"three letters", R"({"ip":"1.2.3.4","country_code":"DEU"})", 200},
      {"empty code", R"({"ip":"1.2.3.4","country_code":""})", 200},
      {"no code", R"({"ip":"1.2.3.4"})", 200},
      {"a number", R"({"country_code":12})", 200},
      {"not JSON", "<html>blocked</html>", 200},
      {"not an object", R"(["DE"])", 200},
      {"an error status", R"({"country_code":"DE"})", 503},
  };
  for (const auto& c : cases) {
    b.answer(c.body, c.status);
    // Earlier rows have left requests in the list, so the wait below looks for one more than this
    // count.
    const qsizetype before = b.asked().size();
    connectTo(proxyLink(1));
    ASSERT_TRUE(until(clock, [&] { return b.asked().size() > before; })) << c.what;
    pass(clock, 500);
    EXPECT_FALSE(info.now().has_value()) << c.what;
    // Without a disconnect the next row would connect to the same server again and nothing would
    // be asked.
    TaskProbe<void> off(vpn.disconnect());
    until(clock, [&] { return off.done(); });
  }
}

TEST_F(ExitInfoTest, AnAnswerForAServerNoLongerCurrentIsDropped) {
  QStringList shown;
  // Records each country published, even briefly. Looking only at the final value would miss a DE
  // that was shown and then replaced.
  QObject::connect(&info, &ExitInfo::nowChanged, [&] {
    if (info.now()) shown << info.now()->cc;
  });
  b.answer(R"({"country_code":"DE"})");
  connectTo(proxyLink(1));
  pass(clock, 500);
  // The user switches before the first server's answer has come.
  TaskProbe<void> sw(vpn.switchTo(proxyLink(2)));
  until(clock, [&] { return sw.done(); });
  ASSERT_EQ(vpn.current()->link, proxyLink(2));
  ASSERT_TRUE(until(clock, [&] { return b.asked().size() == 1; }));
  // Changed only after the first request was seen, so the second request brings a different code.
  b.answer(R"({"country_code":"FR"})");
  ASSERT_TRUE(until(clock, [&] { return info.now().has_value(); }));
  pass(clock, 2'000);
  // Two requests but one published country: the first answer belonged to the server the user had
  // left, so it was dropped and the question asked again.
  EXPECT_EQ(b.asked().size(), 2);
  EXPECT_EQ(shown, QStringList{QStringLiteral("FR")});
}

TEST_F(ExitInfoTest, AnUnreachableServicePublishesNothing) {
  // Overrides the fixture's address for the same variable. This works because the address is
  // looked up after ExitInfo was built.
  ScopedEnv nowhere("KESTRO_GEO_B_URL", QByteArray("http://127.0.0.1:9/"));
  connectTo(proxyLink(1));
  // Nothing observable marks a failed request, so the test waits a fixed time.
  pass(clock, 3'000);
  EXPECT_FALSE(info.now().has_value());
}

// ---- WgGeo

class WgGeoTest : public ::testing::Test {
 protected:
  // Tests make their own WgGeo, and a second one over the same preferences stands for a restart.
  // It is a QObject and cannot be copied, so the return value is built directly in the caller's
  // variable.
  WgGeo make() { return WgGeo(WgGeo::Deps{.prefs = &data.prefs(), .clock = clock, .proxy = ProxyChoice::direct()}); }
  // Waits for the learner to finish, whether or not it stored a country.
  void learn(WgGeo& g, const QString& link) {
    TaskProbe<void> p(g.learn(link));
    until(clock, [&] { return p.done(); });
    ASSERT_TRUE(p.done());
  }
  test::FreshData data;
  ManualClock clock;
  GeoStandIn a, b;
  ScopedEnv geoA{"KESTRO_GEO_A_URL", a.url().toUtf8()};
  ScopedEnv geoB{"KESTRO_GEO_B_URL", b.url().toUtf8()};
  ScopedEnv suffix{"KESTRO_WG_HOST_SUFFIX", QByteArray(".wg.example.net")};
};

TEST_F(WgGeoTest, KnownHostsHaveFlagAndPlaceWithoutAsking) {
  WgGeo g = make();
  // The upper-case label must still match the known host, so host names are compared without
  // regard to case.
  const WgConfig vs7 = WgConfig::parse(wgConf(QStringLiteral("VS7.wg.example.net:51820")));
  EXPECT_EQ(g.flag(vs7), QStringLiteral("🇫🇷"));
  EXPECT_EQ(WgGeo::place(vs7, QStringLiteral("en")), QStringLiteral("France · Gravelines"));
  EXPECT_EQ(WgGeo::place(vs7, QStringLiteral("de")), QStringLiteral("France · Gravelines"));
  EXPECT_EQ(WgGeo::place(vs7, QStringLiteral("ru")), QStringLiteral("Франция · Гравлин"));
  // The country of a known host is already settled, so learning it must finish without a request
  // to either service.
  learn(g, WgConfig::toLink(vs7.text, QStringLiteral("x")));
  EXPECT_TRUE(a.asked().isEmpty());
  EXPECT_TRUE(b.asked().isEmpty());

  // Kyiv in Persian keeps its zero-width non-joiner.
  const WgConfig vs14 = WgConfig::parse(wgConf(QStringLiteral("vs14.wg.example.net:51820")));
  // The escape makes the invisible character visible in the source; an editor could drop a literal
  // one unnoticed. The next check names it directly.
  EXPECT_EQ(WgGeo::place(vs14, QStringLiteral("fa")), QStringLiteral("اوکراین · کی\u200Cیف"));
  EXPECT_TRUE(WgGeo::place(vs14, QStringLiteral("fa"))->contains(QChar(0x200C)));
  EXPECT_EQ(WgGeo::place(vs14, QStringLiteral("tr")), QStringLiteral("Ukrayna · Kiev"));

  // Not the maker's: a label of the table under another domain, an unknown label.
  for (const char* host : {"vs7.example.org:51820", "vs99.wg.example.net:51820", "198.51.100.4:51820"}) {
    const WgConfig other = WgConfig::parse(wgConf(QLatin1String(host)));
    EXPECT_EQ(g.flag(other), std::nullopt) << host;
    EXPECT_EQ(WgGeo::place(other, QStringLiteral("en")), std::nullopt) << host;
  }
}

TEST_F(WgGeoTest, StoresACountryOnlyWhenBothServicesAgreeAndNeverIran) {
  // The services use different fields: A gives its code in "country", B in "country_code". Both
  // must hold the same two letters, whatever their case.
  const struct {
    const char* what;
    QByteArray a, b;
    std::optional<QString> stored;
  } cases[] = {
      {"they disagree", R"({"country":"DE"})", R"({"country_code":"NL"})", std::nullopt},
      {"both say IR", R"({"country":"IR"})", R"({"country_code":"ir"})", std::nullopt},
      {"A has no code", R"({"ip":"1.2.3.4"})", R"({"country_code":"SE"})", std::nullopt},
      {"B is broken", R"({"country":"SE"})", "not json", std::nullopt},
      {"three letters", R"({"country":"SWE"})", R"({"country_code":"SWE"})", std::nullopt},
      {"both agree, any case", R"({"country":"se"})", R"({"country_code":"SE"})", QStringLiteral("SE")},
  };
  // Each row gets its own endpoint, starting at port 51001. The rows share one store, so a country
  // learned for one must not answer for another.
  int port = 51000;
  for (const auto& c : cases) {
    const QString endpoint = QStringLiteral("198.51.100.9:%1").arg(++port);
    WgGeo g = make();
    a.answer(c.a);
    b.answer(c.b);
    learn(g, wgLink(endpoint));
    EXPECT_EQ(g.learned(endpoint), c.stored) << c.what;
    const WgConfig config = WgConfig::parse(wgConf(endpoint));
    // The flag follows from the learned code alone: SE gives its flag, and a row that stored
    // nothing gives none.
    EXPECT_EQ(g.flag(config), c.stored ? std::optional(servers::flag(*c.stored)) : std::nullopt) << c.what;
    EXPECT_EQ(WgGeo::place(config, QStringLiteral("en")), std::nullopt) << "learned countries have no place";
  }
  EXPECT_EQ(a.asked().value(0), QStringLiteral("/"));
  EXPECT_EQ(b.asked().value(0), QStringLiteral("/"));
}

TEST_F(WgGeoTest, LearnedCountriesSurviveARestartAndShowInTheServerList) {
  a.answer(R"({"country":"FI"})");
  b.answer(R"({"country_code":"FI"})");
  const QString endpoint = QStringLiteral("198.51.100.20:51820");
  {
    // The block ends this object's life, so the one made after it can know the country only from
    // the preferences.
    WgGeo g = make();
    int revs = 0;
    QObject::connect(&g, &WgGeo::revChanged, [&] { ++revs; });
    // The first learn() also loads the store, which accounts for one of the two signals.
    learn(g, wgLink(endpoint));
    EXPECT_EQ(revs, 2);  // loaded, then learned
    // Learning the same again changes nothing.
    learn(g, wgLink(endpoint));
    EXPECT_EQ(revs, 2);
  }
  // The store is one JSON object from endpoint, port included, to upper-case country code.
  EXPECT_EQ(data.prefs().get(keys::wgExitCc), QStringLiteral(R"({"198.51.100.20:51820":"FI"})"));
  WgGeo again = make();
  TaskProbe<void> load(again.load());
  until(clock, [&] { return load.done(); });
  EXPECT_EQ(again.flag(WgConfig::parse(wgConf(endpoint))), QStringLiteral("🇫🇮"));
}

TEST_F(WgGeoTest, ABrokenStoreIsIgnoredOnce) {
  const struct {
    const char* what;
    QString stored;
  } cases[] = {
      {"not JSON", QStringLiteral("{oops")},
      {"not an object", QStringLiteral(R"(["FI"])")},
      {"not two upper-case letters", QStringLiteral(R"({"198.51.100.20:51820":"fi"})")},
  };
  // A store that is refused still counts as loaded: the first load() signals once, and the second
  // neither reads it again nor signals. Lower case is refused here although services may send it,
  // because learned codes are upper-cased before they are stored.
  for (const auto& c : cases) {
    runSync(data.prefs().set(keys::wgExitCc, c.stored));
    WgGeo g = make();
    int revs = 0;
    QObject::connect(&g, &WgGeo::revChanged, [&] { ++revs; });
    TaskProbe<void> load(g.load());
    until(clock, [&] { return load.done(); });
    TaskProbe<void> second(g.load());
    until(clock, [&] { return second.done(); });
    EXPECT_EQ(revs, 1) << c.what;
    EXPECT_EQ(g.flag(WgConfig::parse(wgConf(QStringLiteral("198.51.100.20:51820")))), std::nullopt) << c.what;
  }
}

TEST_F(WgGeoTest, ALearnWhileAnotherRunsIsDropped) {
  a.answer(R"({"country":"DE"})");
  b.answer(R"({"country_code":"DE"})");
  WgGeo g = make();
  // The event loop has not run between the two calls, so the first is still under way when the
  // second starts.
  TaskProbe<void> first(g.learn(wgLink(QStringLiteral("198.51.100.30:51820"))));
  TaskProbe<void> second(g.learn(wgLink(QStringLiteral("198.51.100.31:51820"))));
  until(clock, [&] { return first.done() && second.done(); });
  EXPECT_EQ(g.learned(QStringLiteral("198.51.100.30:51820")), QStringLiteral("DE"));
  EXPECT_EQ(g.learned(QStringLiteral("198.51.100.31:51820")), std::nullopt);
  // One request in all: the second call finished without asking and was not queued for later.
  EXPECT_EQ(a.asked().size(), 1);
}

// The server list shows a learned flag instead of the globe once the process learner has it.
TEST(ServerFlag, AWireguardServerShowsItsLearnedCountry) {
  const QString endpoint = QStringLiteral("198.51.100.40:51820");
  // This test works on the process-wide preferences and learner, since serverFlag() is given only
  // the server. The text must be stored before load(), which reads it.
  runSync(Prefs::I().set(keys::wgExitCc, QStringLiteral(R"({"198.51.100.40:51820":"NL"})")));
  const ServerPtr wg = Server::fromLink(1, QStringLiteral("🇩🇪 wg"), wgLink(endpoint));
  // Same name and service as the first server, but an endpoint that is not in the store, so any
  // difference in flag comes from the endpoint.
  const ServerPtr other = Server::fromLink(1, QStringLiteral("🇩🇪 wg"), wgLink(QStringLiteral("198.51.100.41:51820")));
  runSync(WgGeo::I().load());
  // The name carries a German flag and the store says NL, so the Dutch flag can only come from the
  // learned country.
  EXPECT_EQ(servers::serverFlag(*wg), QStringLiteral("🇳🇱"));
  // The flag in a WireGuard name says nothing about its exit.
  EXPECT_EQ(servers::serverFlag(*other), QStringLiteral("🌐"));
}

}  // namespace

// The exit question goes through the tunnel: a real chain (the Xray stand-in with its in-app HTTP
// inbound on 127.0.0.1:10872, a real VLESS server) in front of a stand-in geolocation service.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>

#include "exit_info.h"
#include "net.h"
#include "support/fake_core.h"
#include "support/geo_stand_in.h"
#include "support/harness.h"
#include "test_support.h"
#include "vpn.h"

using namespace kestro;
using namespace kestro::test;

namespace {

// Waits (real time, at most 15 s) for the exit question to end.
bool askEnds(ExitInfo& info) {
  QEventLoop loop;
  bool ended = false;
  QObject scope;
  QObject::connect(&info, &ExitInfo::asked, &scope, [&] {
    ended = true;
    loop.quit();
  });
  QTimer::singleShot(15'000, &loop, &QEventLoop::quit);
  loop.exec();
  return ended;
}

Json service(const QString& link) {
  return Json{{"id", 1}, {"name", "svc"}, {"servers", Json::array({{{"name", "A"}, {"link", toStd(link)}}})}};
}

}  // namespace

TEST(ExitInfoFixedPorts, TheExitAnswerComesThroughTheTunnelNotDirect) {
  FreshData data;
  FakeCore core(Clock::I());
  Vpn vpn(Vpn::Deps{.core = core, .prefs = data.prefs(), .secure = data.secure});
  WgGeo geo(WgGeo::Deps{.prefs = &data.prefs()});
  ExitInfo info(ExitInfo::Deps{.vpn = vpn, .wgGeo = geo});  // the product's proxy choice
  GeoStandIn b;
  b.answer(R"({"ip":"192.0.2.44","country":"Finland","country_code":"FI","city":"Helsinki"})");
  // A name, not an address: nothing on the way may treat it as a local address.
  ScopedEnv geoB("KESTRO_GEO_B_URL", b.url().replace(QStringLiteral("127.0.0.1"), QStringLiteral("localhost")).toUtf8());

  V2rayServer vless(V2rayServer::Vless);
  std::optional<StandInXray> xray;
  xray.emplace(xrayClientConfig(vless.outbound(), freePort(), NetClient::kProxyPort));
  ASSERT_TRUE(xray->ready()) << xray->process().output().toStdString();

  vpn.setService(service(QStringLiteral("socks://exit.example.com:1080")));
  info.start();
  ASSERT_EQ(run(vpn.connect()), std::nullopt);

  // Through the chain: the answer arrives.
  ASSERT_TRUE(askEnds(info));
  ASSERT_TRUE(info.now().has_value());
  EXPECT_EQ(*info.now(), (ExitPlace{"192.0.2.44", "FI", "Finland", "Helsinki"}));
  ASSERT_EQ(b.asked().size(), 1);
  EXPECT_TRUE(b.asked()[0].endsWith(QLatin1String("/?fields=ip,country,country_code,city"))) << b.asked()[0].toStdString();

  // The tunnel's server gone while its proxy still listens: no answer, and the service was not
  // reached some other way.
  vless.stop();
  run(vpn.disconnect());
  EXPECT_FALSE(info.now().has_value());
  ASSERT_EQ(run(vpn.connect()), std::nullopt);
  ASSERT_TRUE(askEnds(info));
  EXPECT_FALSE(info.now().has_value());
  EXPECT_EQ(b.asked().size(), 1);

  // Nothing listens on the proxy port: the question goes directly.
  xray.reset();
  run(vpn.disconnect());
  ASSERT_EQ(run(vpn.connect()), std::nullopt);
  ASSERT_TRUE(askEnds(info));
  EXPECT_EQ(b.asked().size(), 2);
  ASSERT_TRUE(info.now().has_value());
  EXPECT_EQ(info.now()->cc, QStringLiteral("FI"));
  run(vpn.disconnect());
}

// The connection controller over the real core runner: the automatic choice measures real
// servers through the latency tester, connects in proxy-only mode through a real VLESS server,
// and a second controller (the app after a restart) adopts the running tunnel.
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "l10n/lang.h"
#include "support/core_stage.h"
#include "support/harness.h"
#include "test_support.h"
#include "vpn.h"
#include "engine/core_os.h"
#include "engine/process_runner.h"
#include "engine/cores.h"
#include "engine/pinger.h"

using namespace kestro;
using namespace kestro::test;

namespace {

// A controller over a fresh real runner of the stage; whatever it left running is brought down
// at the end unless it goes away as the app does on a restart (`restart`).
struct Controller {
  explicit Controller(CoreStage& stage)
      : runner(stage.runner()), vpn({.core = runner, .prefs = stage.data.prefs(), .secure = stage.data.secure}) {}
  ~Controller() {
    if (!restart) {
      try {
        run(vpn.core().stop());
      } catch (...) {
      }
    }
  }
  ProcessRunner runner;
  Vpn vpn;
  bool restart = false;
};

bool waitUntil(const std::function<bool()>& pred, int ms = 5000) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  return true;
}

}  // namespace

TEST(VpnCoreFixedPorts, AutomaticChoiceConnectsThroughARealServerAndARestartAdoptsIt) {
  CoreStage stage;
  V2rayServer vless(V2rayServer::Vless);
  V2rayServer dearer(V2rayServer::Vmess);
  // Germany first: should the tester be slow to start on a loaded machine, the race's time
  // cap falls back to the first normal server, and the test still connects.
  const QString dead = QStringLiteral("vless://%1@127.0.0.1:%2?security=none&type=tcp#dead").arg(vless.id()).arg(freePort());
  const Json service = {{"id", -1001},
                        {"name", "Local"},
                        {"servers", Json::array({Json{{"name", "🇩🇪 Germany"}, {"link", toStd(vless.link())}},
                                                 Json{{"name", "🇺🇸 US 2.5x"}, {"link", toStd(dearer.link())}},
                                                 Json{{"name", "Dead"}, {"link", toStd(dead)}}})}};
  auto first = std::make_unique<Controller>(stage);
  Vpn& vpn = first->vpn;
  run(vpn.core().setProxyOnly(true));
  vpn.setService(service);
  run(vpn.init());
  ASSERT_TRUE(vpn.ready());
  ASSERT_EQ(vpn.state(), ConnectionStatus::kDisconnected);

  const std::optional<QString> r = run(vpn.connect());
  ASSERT_EQ(r, std::nullopt) << r->toStdString();
  EXPECT_EQ(vpn.state(), ConnectionStatus::kConnected);
  ASSERT_TRUE(vpn.current());
  EXPECT_EQ(vpn.current()->link, vless.link());
  EXPECT_TRUE(vpn.pings().contains(vless.link()));
  EXPECT_TRUE(CoreOs::I().proxyIsOurs());

  const Fetched page = run(fetch(stage.target.url(QStringLiteral("/page")), Via::HttpProxy, cores::kMixedPort));
  EXPECT_EQ(page.status, 200) << page.error.toStdString();
  EXPECT_TRUE(page.body.contains("Kestro test page"));
  // The watch reports what passed.
  EXPECT_TRUE(waitUntil([&] { return vpn.download() > 0; }));

  // Every server measured: the dead one fails, the live ones answer.
  run(vpn.testAll());
  EXPECT_FALSE(vpn.testing());
  ASSERT_EQ(vpn.servers()->size(), 3);
  EXPECT_GE(vpn.servers()->at(0)->ping.value_or(0), 1);
  EXPECT_GE(vpn.servers()->at(1)->ping.value_or(0), 1);
  EXPECT_LT(vpn.servers()->at(2)->ping.value_or(1), 1);
  ASSERT_TRUE(vpn.fastest());
  EXPECT_EQ(vpn.fastest()->link, vless.link());

  // The app ends without disconnecting; the next run adopts the tunnel that is still up.
  first->restart = true;
  first.reset();
  Controller second(stage);
  second.vpn.setService(service);
  run(second.vpn.init());
  EXPECT_EQ(second.vpn.state(), ConnectionStatus::kConnected);
  ASSERT_TRUE(second.vpn.current());
  EXPECT_EQ(second.vpn.current()->link, vless.link());
  const Fetched again = run(fetch(stage.target.url(QStringLiteral("/page")), Via::HttpProxy, cores::kMixedPort));
  EXPECT_EQ(again.status, 200) << again.error.toStdString();

  run(second.vpn.disconnect());
  EXPECT_EQ(second.vpn.state(), ConnectionStatus::kDisconnected);
  EXPECT_FALSE(CoreOs::I().proxyIsOurs());
  EXPECT_FALSE(run(cores::accepts(cores::kMixedPort, 300)));
  EXPECT_FALSE(run(stage.data.secure.read(keys::liveRecord)).has_value());
}

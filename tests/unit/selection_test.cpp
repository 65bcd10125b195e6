// The chosen local config and what it hands the controller.
#include <gtest/gtest.h>

#include "kit/prefs.h"
#include "selection.h"
#include "test_support.h"
#include "vpn.h"

using namespace kestro;
using kestro::test::run;

namespace {

// A runner that is never asked to do anything here.
class IdleCore final : public CoreRunner {
 public:
  void attach(Hooks) override {}
  void setCheckFor(qint64) override {}
  QCoro::Task<> initialize() override { co_return; }
  QCoro::Task<> start(ServerPtr, QSet<QString>, bool) override { co_return; }
  QCoro::Task<> stop(bool) override { co_return; }
  QCoro::Task<> cancel() override { co_return; }
  QCoro::Task<bool> requestPermission() override { co_return true; }
  QCoro::Task<int> connectedDelay() override { co_return -1; }
  QCoro::Task<int> delay(ServerPtr, QList<ServerPtr>) override { co_return -1; }
  QCoro::Task<> setProxyOnly(bool) override { co_return; }
  bool proxyOnly() const override { return true; }
};

Json record(qint64 id, const QString& server) {
  return Json{
      {"id", id},
      {"name", "cfg"},
      {"servers", Json::array({Json{{"name", toStd(server)}, {"link", "vless://b831381d-6324-4d53-ad4f-8cda48b30811@" +
                                                                         toStd(server.toLower()) + ".example.com:443?security=none#x"}}})}};
}

QStringList names(const Vpn& vpn) {
  QStringList n;
  for (const ServerPtr& s : *vpn.servers()) n << s->name;
  return n;
}

class SelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run(data.secure.write(keys::localServices, toJsonText(Json::array({record(-1001, QStringLiteral("A")), record(-1002, QStringLiteral("B"))}))));
    run(local.load());
  }
  test::FreshData data;
  IdleCore core;
  Vpn vpn{{.core = core, .prefs = data.prefs(), .secure = data.secure}};
  LocalServices local{{.secure = data.secure, .clock = Clock::I(), .net = {}}};
  Selection selection{{.local = local, .vpn = vpn, .prefs = data.prefs()}};
};

}  // namespace

TEST_F(SelectionTest, ThePreferenceNamesTheConfigElseTheFirstFeedsTheController) {
  Prefs& prefs = data.prefs();
  // Nothing chosen: the first config.
  selection.feed();
  EXPECT_EQ(names(vpn), QStringList{QStringLiteral("A")});

  run(selection.choose(-1002));
  EXPECT_EQ(prefs.find(keys::service), -1002);
  EXPECT_EQ(names(vpn), QStringList{QStringLiteral("B")});
  for (const ServerPtr& s : *vpn.servers()) EXPECT_EQ(s->id, -1002);

  // A choice that names no config falls back to the first without touching the preference.
  run(prefs.set(keys::service, qint64(-4242)));
  EXPECT_EQ(jsonInt(*selection.selected(), "id"), -1001);
  EXPECT_EQ(prefs.find(keys::service), -4242);

  // Removing the chosen config forgets the choice; removing another keeps it.
  run(selection.choose(-1002));
  run(local.remove(-1001));
  run(selection.removed(-1001));
  EXPECT_EQ(prefs.find(keys::service), -1002);
  run(local.remove(-1002));
  run(selection.removed(-1002));
  EXPECT_FALSE(prefs.find(keys::service).has_value());
  EXPECT_TRUE(vpn.servers()->isEmpty());

  // No configs at all: no servers.
  EXPECT_EQ(selection.selected(), nullptr);
  selection.feed();
  EXPECT_TRUE(vpn.servers()->isEmpty());
}

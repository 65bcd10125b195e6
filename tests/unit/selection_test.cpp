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

LocalServices::Record record(qint64 id, const QString& server) {
  return std::make_shared<Json>(Json{
      {"id", id},
      {"name", "cfg"},
      {"servers", Json::array({Json{{"name", toStd(server)}, {"link", "vless://b831381d-6324-4d53-ad4f-8cda48b30811@" +
                                                                         toStd(server.toLower()) + ".example.com:443?security=none#x"}}})}});
}

QStringList names(const Vpn& vpn) {
  QStringList n;
  for (const ServerPtr& s : *vpn.servers()) n << s->name;
  return n;
}

class Selection : public ::testing::Test {
 protected:
  void SetUp() override {
    Vpn::install(&vpn);
    LocalServices::items() = {record(-1001, QStringLiteral("A")), record(-1002, QStringLiteral("B"))};
  }
  void TearDown() override {
    Vpn::install(nullptr);
    LocalServices::items().clear();
  }
  test::FreshData data;
  Vpn vpn{std::make_unique<IdleCore>()};
};

}  // namespace

TEST_F(Selection, ThePreferenceNamesTheConfigElseTheFirstFeedsTheController) {
  // Nothing chosen: the first config.
  selection::feed();
  EXPECT_EQ(names(vpn), QStringList{QStringLiteral("A")});

  run(selection::choose(-1002));
  EXPECT_EQ(Prefs::I().integer(QStringLiteral("service")), -1002);
  EXPECT_EQ(names(vpn), QStringList{QStringLiteral("B")});
  for (const ServerPtr& s : *vpn.servers()) EXPECT_EQ(s->id, -1002);

  // A choice that names no config falls back to the first without touching the preference.
  run(Prefs::I().setInteger(QStringLiteral("service"), -4242));
  EXPECT_EQ(jsonInt(*selection::selected(), "id"), -1001);
  EXPECT_EQ(Prefs::I().integer(QStringLiteral("service")), -4242);

  // Removing the chosen config forgets the choice; removing another keeps it.
  run(selection::choose(-1002));
  run(selection::removed(-1001));
  EXPECT_EQ(Prefs::I().integer(QStringLiteral("service")), -1002);
  LocalServices::items().pop_back();
  run(selection::removed(-1002));
  EXPECT_FALSE(Prefs::I().integer(QStringLiteral("service")).has_value());
  EXPECT_EQ(names(vpn), QStringList{QStringLiteral("A")});

  // No configs at all: no servers.
  LocalServices::items().clear();
  EXPECT_EQ(selection::selected(), nullptr);
  selection::feed();
  EXPECT_TRUE(vpn.servers()->isEmpty());
}

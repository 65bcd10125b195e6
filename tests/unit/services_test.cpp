// The account's services merged with the local configs, through the real API client and
// transport against the backend's stand-in: the WireGuard mapping, local expiry, the choice,
// hidden WireGuard services, the caches, single-flight refreshes and failures that keep what
// was there.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "account.h"
#include "api.h"
#include "engine/wireguard.h"
#include "local_services.h"
#include "services.h"
#include "stand-ins/backend/backend_api.h"
#include "support/backend_stand_in.h"
#include "test_support.h"

namespace kestro {
namespace {

using test::BackendApiStandIn;
using test::BackendWorld;
using test::ScriptedAnswer;

using test::pumpUntil;

using test::settle;

const char* kWgConf =
    "[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\nAddress = 10.7.0.2/32\n"
    "[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nEndpoint = nl.example.net:51820\nAllowedIPs = 0.0.0.0/0\n";

// Now on the manual clock: 2027-01-01T12:00:00Z.
constexpr qint64 kNow = 1'798'804'800'000;

Json world() {
  Json wg = Json::array();
  wg.push_back(Json{{"id", 21},
                    {"name", "WG Netherlands"},
                    {"status", "active"},
                    {"expires_at", "2027-03-01T00:00:00Z"},
                    {"total_bytes", 53687091200LL},
                    {"used_bytes", 10737418240LL},
                    {"remaining_bytes", 42949672960LL},
                    {"waiting", false},
                    {"configs", Json::array({Json{{"name", "Amsterdam 1"}, {"conf", std::string("  ") + kWgConf + "\n"}}})}});
  wg.push_back(Json{{"id", 22}, {"name", "WG new"}, {"status", "active"}, {"waiting", true}, {"configs", nullptr}});
  Json services = Json::array();
  services.push_back(Json{{"id", 11},
                          {"name", "Gold"},
                          {"type", "⭐ Gold"},
                          {"status", "active"},
                          {"expires_at", "2027-02-01T00:00:00Z"},
                          {"servers", Json::array({Json{{"name", "de"}, {"link", "vless://b831381d-6324-4d53-ad4f-8cda48b30811@de.example:443?security=none#de"}}})}});
  services.push_back(Json{{"id", 12},
                          {"name", "Old"},
                          {"status", "active"},
                          {"expires_at", "2026-12-01T00:00:00Z"},
                          {"servers", Json::array({Json{{"name", "fr"}, {"link", "vless://b831381d-6324-4d53-ad4f-8cda48b30811@fr.example:443?security=none#fr"}}})}});
  services.push_back(Json{{"id", 13}, {"name", "Done"}, {"status", "finished"}});
  return Json{{"accounts", Json::array({Json{{"email", "u@example.com"},
                                             {"password", "pw-123456"},
                                             {"me", Json{{"id", 7}, {"name", "Sara"}, {"balance", 1200}}},
                                             {"services", services},
                                             {"wireguard", wg}}})}};
}

Json localRecord(qint64 id, const QString& name) {
  return Json{{"id", id},
              {"name", toStd(name)},
              {"status", "active"},
              {"local", true},
              {"servers", Json::array({Json{{"name", "x"}, {"link", "vless://b831381d-6324-4d53-ad4f-8cda48b30811@x.example:443?security=none#x"}}})}};
}

struct Stage {
  Stage() : world(clock), backend(kestro::world()) {
    clock.setNow(kNow);
    backend.serveOn(world.cluster);
    world.net->_worked(QStringLiteral("main.test"));
    world.net->_triedMain();
    test::run(world.data.secure.write(keys::localServices, toJsonText(Json::array({localRecord(-1001, QStringLiteral("Mine"))}))));
    test::run(local.load());
  }
  ~Stage() { pumpUntil([] { return false; }, 50); }
  void signIn() { test::run(api.saveToken(backend.signIn(QStringLiteral("u@example.com")))); }
  // A second run of the app on the same stores.
  std::unique_ptr<Services> again() {
    return std::make_unique<Services>(Services::Deps{.api = api, .local = local, .prefs = world.data.prefs(), .secure = world.data.secure, .clock = clock});
  }
  Services::Record record(qint64 id) const {
    for (const Services::Record& r : services.list())
      if (jsonInt(*r, "id") == id) return r;
    return nullptr;
  }
  QList<qint64> ids() const {
    QList<qint64> out;
    for (const Services::Record& r : services.list()) out << jsonInt(*r, "id");
    return out;
  }
  std::optional<Json> cache() {
    const std::optional<QString> text = world.data.secure.values().contains(keys::servicesCache.name)
                                            ? std::optional(world.data.secure.values().value(keys::servicesCache.name))
                                            : std::nullopt;
    return text ? std::optional(parseJson(*text)) : std::nullopt;
  }

  ManualClock clock;
  BackendWorld world;
  BackendApiStandIn backend;
  Api api{{.secure = world.data.secure, .prefs = world.data.prefs(), .clock = clock, .net = world.deps()}};
  LocalServices local{{.secure = world.data.secure, .clock = clock, .net = world.deps()}};
  Services services{{.api = api, .local = local, .prefs = world.data.prefs(), .secure = world.data.secure, .clock = clock}};
};

}  // namespace

TEST(Services, ARefreshMergesTheAccountsServicesWireguardAndTheLocalConfigs) {
  Stage s;
  s.signIn();
  settle(s.services.refresh());
  // The account's services, its WireGuard services, then the local configs.
  EXPECT_EQ(s.ids(), (QList<qint64>{11, 12, 13, 21, 22, -1001}));
  EXPECT_FALSE(s.services.loading());

  // WireGuard: sizes in GB of 2^30 bytes, no renewal, a link per config that parses back.
  const Services::Record wg = s.record(21);
  EXPECT_EQ(jsonText(*wg, "protocol"), QStringLiteral("wireguard"));
  EXPECT_DOUBLE_EQ((*wg)["total_gb"].get<double>(), 50.0);
  EXPECT_DOUBLE_EQ((*wg)["used_gb"].get<double>(), 10.0);
  EXPECT_DOUBLE_EQ((*wg)["left_gb"].get<double>(), 40.0);
  EXPECT_FALSE(jsonBool(*wg, "renew", true));
  EXPECT_TRUE((*wg)["subscription"].is_null());
  ASSERT_EQ((*wg)["servers"].size(), 1u);
  const QString link = fromStd((*wg)["servers"][0]["link"].get<std::string>());
  EXPECT_TRUE(link.startsWith(QLatin1String("wireguard://")));
  EXPECT_TRUE(link.endsWith(QLatin1String("#Amsterdam%201"))) << link.toStdString();
  EXPECT_FALSE(link.section(QLatin1Char('#'), 0, 0).contains(QLatin1Char('=')));
  EXPECT_EQ(WgConfig::parseLink(link).host, QStringLiteral("nl.example.net"));
  // Waiting for its first config: pending, and no configs means no servers.
  EXPECT_EQ(jsonText(*s.record(22), "status"), QStringLiteral("pending"));
  EXPECT_TRUE((*s.record(22))["servers"].empty());

  // Ended before now: listed as finished without servers, while the cache keeps it as sent.
  EXPECT_EQ(jsonText(*s.record(12), "status"), QStringLiteral("finished"));
  EXPECT_TRUE((*s.record(12))["servers"].empty());
  ASSERT_TRUE(pumpUntil([&] { return s.cache().has_value(); }));
  const Json cache = *s.cache();
  ASSERT_EQ(cache.size(), 5u);  // the local config is not the account's
  EXPECT_EQ(cache[1]["status"], "active");
  EXPECT_EQ(cache[1]["servers"].size(), 1u);

  // Nothing chosen yet: the first active service.
  EXPECT_EQ(s.services.selected(), 11);
  EXPECT_EQ(jsonInt(*s.services.current(), "id"), 11);
}

TEST(Services, TheChoiceFollowsThePreferenceOnlyWhileItIsActive) {
  Stage s;
  s.signIn();
  // The preference names a finished service: the first active one is selected, the preference
  // is left alone.
  test::run(s.world.data.prefs().set(keys::service, qint64(13)));
  settle(s.services.refresh());
  EXPECT_EQ(s.services.selected(), 11);
  EXPECT_EQ(s.world.data.prefs().find(keys::service), 13);

  // A local config chosen on purpose stays chosen across refreshes and a new run.
  settle(s.services.choose(-1001));
  EXPECT_EQ(s.world.data.prefs().find(keys::service), -1001);
  settle(s.services.refresh());
  EXPECT_EQ(s.services.selected(), -1001);
  auto next = s.again();
  settle(next->loadSaved());
  EXPECT_EQ(next->selected(), -1001);

  // Every active service gone: only the local config is left to choose.
  s.backend.setServices(QStringLiteral("u@example.com"), Json::array({Json{{"id", 11}, {"name", "Gold"}, {"status", "finished"}}}));
  s.backend.setWireguard(QStringLiteral("u@example.com"), Json(nullptr));
  settle(s.services.choose(11));
  settle(s.services.refresh());
  EXPECT_EQ(s.services.selected(), -1001);
}

TEST(Services, TwoRefreshesAtOnceMakeOneRequestPair) {
  Stage s;
  s.signIn();
  s.backend.hold(QStringLiteral("/api/app/services"));
  TaskProbe<void> first(s.services.refresh());
  ASSERT_TRUE(pumpUntil([&] { return s.backend.held(QStringLiteral("/api/app/services")) == 1; }));
  EXPECT_TRUE(s.services.loading());
  TaskProbe<void> second(s.services.refresh());
  s.backend.release();
  ASSERT_TRUE(pumpUntil([&] { return first.done() && second.done(); }));
  EXPECT_FALSE(first.failed());
  EXPECT_FALSE(second.failed());
  EXPECT_EQ(s.backend.served(QStringLiteral("/api/app/services")).size(), 1);
  EXPECT_EQ(s.backend.served(QStringLiteral("/api/app/wireguard")).size(), 1);
  EXPECT_EQ(s.services.list().size(), 6u);
}

TEST(Services, A404EmptiesTheWireguardServicesAndOtherFailuresKeepThem) {
  Stage s;
  s.signIn();
  settle(s.services.refresh());
  ASSERT_TRUE(s.record(21));

  // A time-out of the WireGuard call: the last known ones stay.
  s.backend.stall(QStringLiteral("/api/app/wireguard"));
  TaskProbe<void> timedOut(s.services.refresh(10'000));
  ASSERT_TRUE(pumpUntil([&] { return s.backend.served(QStringLiteral("/api/app/services")).size() == 2; }));
  s.clock.advance(10'001);
  ASSERT_TRUE(pumpUntil([&] { return timedOut.done(); }));
  EXPECT_FALSE(timedOut.failed());
  EXPECT_TRUE(s.record(21));
  EXPECT_TRUE(s.record(22));

  // A server error of the WireGuard call: kept too.
  s.backend.script(QStringLiteral("/api/app/wireguard"), ScriptedAnswer{500, R"({"error":"down"})", {}});
  settle(s.services.refresh());
  EXPECT_TRUE(s.record(21));

  // 404: the account has no WireGuard services any more.
  s.backend.setWireguard(QStringLiteral("u@example.com"), Json(nullptr));
  settle(s.services.refresh());
  EXPECT_FALSE(s.record(21));
  EXPECT_FALSE(s.record(22));
  EXPECT_EQ(s.ids(), (QList<qint64>{11, 12, 13, -1001}));
}

TEST(Services, AFailedOrMisshapenServicesAnswerChangesNothing) {
  Stage s;
  s.signIn();
  settle(s.services.refresh());
  ASSERT_TRUE(pumpUntil([&] { return s.cache().has_value(); }));
  const Json cacheBefore = *s.cache();
  const QList<qint64> before = s.ids();
  const ScriptedAnswer answers[] = {
      {200, R"("items")", {}},
      {200, R"({"items":{"id":11}})", {}},
      {200, R"({"items":[{"name":"no id"}]})", {}},
      {500, R"({"error":"down"})", {}},
  };
  for (const ScriptedAnswer& a : answers) {
    SCOPED_TRACE(a.body.toStdString() + " " + std::to_string(a.status));
    s.backend.script(QStringLiteral("/api/app/services"), a);
    TaskProbe<void> probe(s.services.refresh());
    ASSERT_TRUE(pumpUntil([&] { return probe.done(); }));
    EXPECT_TRUE(probe.failed());
    EXPECT_FALSE(s.services.loading());
    EXPECT_EQ(s.ids(), before);
    pumpUntil([] { return false; }, 30);
    EXPECT_EQ(*s.cache(), cacheBefore);
  }
}

TEST(Services, AHiddenWireguardServiceStaysHiddenUntilItChanges) {
  Stage s;
  s.signIn();
  settle(s.services.refresh());
  settle(s.services.removeWireguard(s.record(21)));
  EXPECT_FALSE(s.record(21));
  EXPECT_TRUE(s.record(22));

  // Still hidden in the next run and after its refresh.
  auto next = s.again();
  settle(next->loadSaved());
  settle(next->refresh());
  for (const Services::Record& r : next->list()) EXPECT_NE(jsonInt(*r, "id"), 21);

  // Renewed on the backend (a new end date): it shows again.
  s.backend.editAccount(QStringLiteral("u@example.com"), [](Json& account) {
    for (Json& w : account["wireguard"])
      if (w["id"] == 21) w["expires_at"] = "2027-06-01T00:00:00Z";
  });
  settle(next->refresh());
  bool shown = false;
  for (const Services::Record& r : next->list()) shown = shown || jsonInt(*r, "id") == 21;
  EXPECT_TRUE(shown);

  // A local WireGuard record is deleted, not hidden.
  test::run(s.local.importText(QString::fromLatin1(kWgConf)));
  const qint64 localId = jsonInt(*s.local.items().back(), "id");
  settle(s.services.localChanged(localId));
  settle(s.services.removeWireguard(s.record(localId)));
  EXPECT_FALSE(s.record(localId));
  for (const LocalServices::Record& r : s.local.items()) EXPECT_NE(jsonInt(*r, "id"), localId);
}

TEST(Services, TheCachedListFillsTheStartUnlessARefreshCameFirst) {
  Stage s;
  s.signIn();
  settle(s.services.refresh());
  ASSERT_TRUE(pumpUntil([&] { return s.cache().has_value(); }));
  settle(s.services.choose(21));

  // A new run reads the cache: the same list and choice before the network answers.
  auto next = s.again();
  settle(next->loadSaved());
  QList<qint64> ids;
  for (const Services::Record& r : next->list()) ids << jsonInt(*r, "id");
  EXPECT_EQ(ids, s.ids());
  EXPECT_EQ(next->selected(), 21);

  // A refresh that got there first wins over the cache.
  s.backend.setServices(QStringLiteral("u@example.com"), Json::array({Json{{"id", 31}, {"name", "Fresh"}, {"status", "active"}}}));
  auto third = s.again();
  settle(third->refresh());
  settle(third->loadSaved());
  EXPECT_EQ(jsonInt(*third->list().front(), "id"), 31);

  // A damaged cache reads as none.
  test::run(s.world.data.secure.write(keys::servicesCache, QStringLiteral("[{broken")));
  auto fourth = s.again();
  settle(fourth->loadSaved());
  ASSERT_EQ(fourth->list().size(), 1u);
  EXPECT_EQ(jsonInt(*fourth->list().front(), "id"), -1001);
}

TEST(Services, LocalConfigsWorkSignedOutAndSurviveASignOut) {
  Stage s;
  // Signed out: only the local configs, chosen and connectable.
  settle(s.services.loadSaved());
  EXPECT_EQ(s.ids(), QList<qint64>{-1001});
  EXPECT_EQ(s.services.selected(), -1001);

  s.signIn();
  settle(s.services.refresh());
  Account account{{.api = s.api, .prefs = s.world.data.prefs()}};
  settle(account.refresh());
  ASSERT_TRUE(account.me());
  EXPECT_EQ(jsonText(*account.me(), "name"), QStringLiteral("Sara"));

  // Sign-out: the account's services and caches go, the local configs stay.
  settle(s.services.clearSaved());
  settle(account.clearSaved());
  EXPECT_EQ(s.ids(), QList<qint64>{-1001});
  EXPECT_FALSE(s.world.data.secure.values().contains(keys::servicesCache.name));
  EXPECT_FALSE(account.me());
  EXPECT_FALSE(s.world.data.prefs().contains(keys::meCache));

  // An import after the sign-out shows only local services, the new one chosen.
  test::run(s.local.importText(QStringLiteral("vless://b831381d-6324-4d53-ad4f-8cda48b30811@y.example:443?security=none#y")));
  const qint64 id = jsonInt(*s.local.items().back(), "id");
  settle(s.services.localChanged(id));
  EXPECT_EQ(s.ids(), (QList<qint64>{-1001, id}));
  EXPECT_EQ(s.services.selected(), id);
}

TEST(Services, AnAccountAnswerOfTheWrongShapeKeepsTheCachedRecord) {
  Stage s;
  s.signIn();
  Account account{{.api = s.api, .prefs = s.world.data.prefs()}};
  settle(account.refresh());
  const QString cached = s.world.data.prefs().get(keys::meCache);
  ASSERT_FALSE(cached.isEmpty());
  s.backend.script(QStringLiteral("/api/app/me"), ScriptedAnswer{200, R"(["not", "an", "object"])", {}});
  TaskProbe<void> probe(account.refresh());
  ASSERT_TRUE(pumpUntil([&] { return probe.done(); }));
  EXPECT_TRUE(probe.failed());
  EXPECT_EQ(jsonText(*account.me(), "name"), QStringLiteral("Sara"));
  EXPECT_EQ(s.world.data.prefs().get(keys::meCache), cached);

  // The next run shows the cached record before any answer.
  Account next{{.api = s.api, .prefs = s.world.data.prefs()}};
  next.loadSaved();
  EXPECT_EQ(jsonInt(*next.me(), "balance"), 1200);
}

}  // namespace kestro

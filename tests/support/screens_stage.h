#pragma once
// A signed-in account for the screens' models: the backend's stand-in (reached through the
// real transport on loopback) with a world of the test's, the API client, the local configs
// and the services over it, and the controller on a scripted core. As the connect screen does
// in the app, the controller follows the chosen service.
#include <QCoreApplication>

#include "api.h"
#include "kit/async.h"
#include "local_services.h"
#include "screens/servers_tab.h"
#include "services.h"
#include "stand-ins/backend/backend_api.h"
#include "support/backend_stand_in.h"
#include "support/fake_core.h"
#include "test_support.h"
#include "vpn.h"

namespace kestro::test {

class ScreensStage {
 public:
  // 2027-01-01T12:00:00Z on the manual clock.
  static constexpr qint64 kNow = 1'798'804'800'000;

  explicit ScreensStage(const Json& worldJson, const QString& email = QStringLiteral("u@example.com"))
      : world(clock), backend(worldJson), core(clock) {
    clock.setNow(kNow);
    backend.serveOn(world.cluster);
    world.net->_worked(QStringLiteral("main.test"));
    world.net->_triedMain();
    run(api.saveToken(backend.signIn(email)));
    QObject::connect(&services, &Services::changed, [this] { feed(); });
    run(services.refresh());
  }

  void feed() {
    const Services::Record r = services.current();
    vpn.setService(r ? std::optional<Json>(*r) : std::nullopt);
  }
  void choose(qint64 id) { run(services.choose(id)); }
  Services::Record record(qint64 id) const {
    for (const Services::Record& r : services.list())
      if (jsonInt(*r, "id") == id) return r;
    return nullptr;
  }
  // Lets queued work and what is due on the clock now run.
  void settle() {
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    clock.advance(0);
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  }
  // Runs a step that may wait on the clock (a reconnect pauses), moving the clock as it waits.
  template <class T>
  T drive(QCoro::Task<T> task) {
    TaskProbe<T> probe(std::move(task));
    for (int i = 0; i < 100 && !probe.done(); ++i) {
      settle();
      if (!probe.done()) clock.advance(100);
    }
    EXPECT_TRUE(probe.done());
    return probe.get();
  }

  ScopedLanguage english{QStringLiteral("en")};
  ManualClock clock;
  BackendWorld world;
  BackendApiStandIn backend;
  Api api{{.secure = world.data.secure, .prefs = world.data.prefs(), .clock = clock, .net = world.deps()}};
  LocalServices local{{.secure = world.data.secure, .clock = clock, .net = world.deps()}};
  Services services{{.api = api, .local = local, .prefs = world.data.prefs(), .secure = world.data.secure, .clock = clock}};
  FakeCore core;
  Vpn vpn{{.core = core, .prefs = world.data.prefs(), .secure = world.data.secure, .clock = clock}};
  ServersTab tab{{.prefs = world.data.prefs()}};
};

}  // namespace kestro::test

#pragma once
// The signed-in app's account side against the backend's stand-in, on a manual clock: the
// stand-in cluster and its API, the real API client and transport, the local configs, the
// services and the account. Tests of the parts that keep the app current build on it.
#include <functional>

#include "account.h"
#include "api.h"
#include "kit/log.h"
#include "local_services.h"
#include "services.h"
#include "stand-ins/backend/backend_api.h"
#include "support/backend_stand_in.h"
#include "test_support.h"

namespace kestro::test {

constexpr const char* kUser = "u@example.com";

inline Json accountWorld(Json services = Json::array()) {
  return Json{{"accounts", Json::array({Json{{"email", kUser},
                                             {"password", "pw-123456"},
                                             {"me", Json{{"id", 7}, {"name", "Sara"}, {"balance", 1200}}},
                                             {"services", std::move(services)},
                                             {"wireguard", nullptr}}})}};
}

struct AccountStage {
  explicit AccountStage(const Json& world = accountWorld()) : net(clock), backend(world) {
    clock.setNow(1'798'804'800'000);  // 2027-01-01T12:00:00Z
    backend.serveOn(net.cluster);
    // The backend's host is known and the main domain had its chance: a request goes to one
    // host, as it does in a running app.
    net.net->_worked(QStringLiteral("main.test"));
    net.net->_triedMain();
  }
  ~AccountStage() { letTrafficFlow(50); }

  void signIn() { run(api.saveToken(backend.signIn(QString::fromLatin1(kUser)))); }
  int served(const char* path) const { return int(backend.served(QString::fromLatin1(path)).size()); }
  Prefs& prefs() { return net.data.prefs(); }

  ManualClock clock;
  BackendWorld net;
  BackendApiStandIn backend;
  Api api{{.secure = net.data.secure, .prefs = net.data.prefs(), .clock = clock, .net = net.deps()}};
  LocalServices local{{.secure = net.data.secure, .clock = clock, .net = net.deps()}};
  Services services{{.api = api, .local = local, .prefs = net.data.prefs(), .secure = net.data.secure, .clock = clock}};
  Account account{{.api = api, .prefs = net.data.prefs()}};
};

}  // namespace kestro::test

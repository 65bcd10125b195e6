#pragma once
// The stage of every test and benchmark that runs the real cores: a data folder with stores of
// its own, the stand-in cores, and the test target as the connectivity check (its certificate
// trusted by us and by the cores). Runners made from it share its stores and its tester.
#include "engine/diag.h"
#include "engine/pinger.h"
#include "engine/process_runner.h"
#include "engine/service_client.h"
#include "support/harness.h"
#include "test_support.h"

namespace kestro::test {

struct CoreStage {
  // serviceSocket: where the runners find the connection service (empty: the installed one's).
  explicit CoreStage(const QString& serviceSocket = {}) : service({.socket = serviceSocket}) {}

  // What a runner of this stage uses; `client` replaces the stage's service client.
  ProcessRunner::Deps runner(StartCheckFactory checks = nullptr, ServiceClient* client = nullptr) {
    return {.pinger = pinger,
            .service = client ? *client : service,
            .prefs = data.prefs(),
            .secure = data.secure,
            .diag = diag,
            .checks = std::move(checks)};
  }

  FreshData data;
  Target target;
  ScopedEnv coreDir{"KESTRO_CORE_DIR", standInCoreDir().toUtf8()};
  ScopedEnv check{"KESTRO_CHECK_HOST", QByteArray("localhost:") + QByteArray::number(target.httpsPort())};
  ScopedEnv checkUrl{"KESTRO_CHECK_HTTP_URL", target.url(QStringLiteral("/generate_204")).toUtf8()};
  ScopedEnv trace{"KESTRO_TRACE_URL", target.url(QStringLiteral("/cdn-cgi/trace")).toUtf8()};
  ScopedEnv telegram{"KESTRO_TELEGRAM_API_HOST", QByteArray("localhost:") + QByteArray::number(target.httpsPort())};
  ScopedEnv ca{"KESTRO_CA_FILE", testCa().caFile.toUtf8()};
  ScopedEnv coreCa{"SSL_CERT_FILE", testCa().caFile.toUtf8()};
  ServiceClient service;
  // The diagnostics of every start (tests of the TUN may pretend its interface is up).
  Diag::Deps diag;
  // The latency tester; its Xray ends with the stage.
  CorePinger pinger;
};

}  // namespace kestro::test

// The connection service as a real process on 127.0.0.1:48710 with the sing-box stand-in as its
// core (clash API on 10874), and the app's client of it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QProcess>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <functional>

#include "kit/async.h"
#include "l10n/lang.h"
#include "support/harness.h"
#include "support/service_fixture.h"
#include "test_support.h"
#include "engine/configs.h"
#include "engine/core_errors.h"
#include "engine/clash.h"
#include "engine/cores.h"
#include "engine/service_client.h"
#include "screens/service_dialog.h"
#include "os/native.h"
#include "os/service_paths.h"

using namespace kestro;
using namespace kestro::test;

namespace {

Json tunConfig() {
  configs::SingboxOptions o;
  o.bypass = {QStringLiteral("site:example.ir")};
  o.serverHosts = {QStringLiteral("server.example")};
  return configs::singboxConfig(true, std::nullopt, o);
}

Json startRequest(const QString& secret, bool keep = false, Json config = tunConfig()) {
  return Json{{"cmd", "start"}, {"config", config}, {"secret", secret.toStdString()}, {"keep", keep}, {"debug", true}};
}

Json call(ServiceClient& client, const Json& request, qint64 timeoutMs = 40'000) { return run(client.call(request, timeoutMs)); }
Json status(ServiceClient& client) { return call(client, Json{{"cmd", "status"}}, 3000); }

// Whether the clash API on 10874 answers with this secret.
bool clashAnswers(const QString& secret) {
  try {
    run(cores::clashGet(cores::kClashTunPort, secret, QString::fromLatin1(cores::kConnectionsPath), 3000));
    return true;
  } catch (...) {
    return false;
  }
}

// Polls (without the event loop: the service is another process) until pred holds, at most ms.
bool eventually(const std::function<bool()>& pred, int ms = 10'000) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    if (pred()) return true;
    QThread::msleep(50);
  }
  return pred();
}


}  // namespace

TEST(ServiceFixedPorts, StatusStartReplaceAndStop) {
  Service service;
  ASSERT_TRUE(service.ready()) << service.process().output().toStdString();
  ExpectService expect;

  EXPECT_TRUE(run(expect.client.listening()));
  EXPECT_TRUE(run(expect.client.installed()));
  EXPECT_FALSE(run(expect.client.running()));
  EXPECT_EQ(status(expect.client)["running"], false);

  Json answer = call(expect.client, startRequest(QStringLiteral("firstSecret1")));
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  Json s = status(expect.client);
  EXPECT_EQ(s["running"], true);
  EXPECT_TRUE(run(expect.client.running()));
  const Pid first = jsonInt(s, "pid");
  service.track(first);
  ASSERT_TRUE(alive(first));
  // The clash API is the service's, on 10874 with the client's secret.
  EXPECT_TRUE(clashAnswers(QStringLiteral("firstSecret1")));
  EXPECT_FALSE(clashAnswers(QStringLiteral("wrongSecret1")));
  // Its configuration lies in the service's state, with the log and clash API set there.
  const Json written = parseJson(Service::readAll(service.stateFile(QStringLiteral("tun.json"))).toUtf8());
  EXPECT_EQ(written["log"]["output"], service.logFile().toStdString());
  EXPECT_EQ(written["experimental"]["clash_api"]["external_controller"], "127.0.0.1:10874");
  EXPECT_EQ(written["inbounds"][0]["type"], "tun");
  // The log lists destinations: the user's own, mode 0600.
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(service.logFile()).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, getuid());

  // A new start replaces the running core.
  answer = call(expect.client, startRequest(QStringLiteral("secondSecret"), true));
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  s = status(expect.client);
  const Pid second = jsonInt(s, "pid");
  service.track(second);
  EXPECT_NE(second, first);
  EXPECT_FALSE(alive(first));
  EXPECT_EQ(s["keep"], true);
  EXPECT_TRUE(clashAnswers(QStringLiteral("secondSecret")));
  EXPECT_FALSE(clashAnswers(QStringLiteral("firstSecret1")));

  answer = call(expect.client, Json{{"cmd", "stop"}});
  EXPECT_EQ(answer["ok"], true);
  EXPECT_FALSE(alive(second));
  EXPECT_FALSE(run(expect.client.running()));
  EXPECT_FALSE(QFile::exists(service.stateFile(QStringLiteral("tun.json"))));  // it holds the secret
  EXPECT_FALSE(run(cores::accepts(cores::kClashTunPort, 500)));
  // Unknown commands and broken requests are answered, not obeyed.
  EXPECT_EQ(call(expect.client, Json{{"cmd", "format-disk"}})["ok"], false);
  EXPECT_EQ(call(expect.client, Json::array({1, 2}))["ok"], false);
}

TEST(ServiceFixedPorts, KeepStartsADeadCoreAgainAndWithoutKeepItStaysDown) {
  Service service;
  ASSERT_TRUE(service.ready()) << service.process().output().toStdString();
  ExpectService expect;

  ASSERT_EQ(call(expect.client, startRequest(QStringLiteral("keptSecret12"), true))["ok"], true);
  const Pid first = jsonInt(status(expect.client), "pid");
  service.track(first);
  ::kill(pid_t(first), SIGKILL);
  // The kill switch's tunnel comes back on its own, with the same secret.
  Pid again = 0;
  EXPECT_TRUE(eventually([&]() {
    const Json s = status(expect.client);
    again = jsonInt(s, "pid");
    return s["running"] == true && again != first;
  }));
  service.track(again);
  EXPECT_TRUE(clashAnswers(QStringLiteral("keptSecret12")));

  ASSERT_EQ(call(expect.client, startRequest(QStringLiteral("plainSecret1"), false))["ok"], true);
  const Pid plain = jsonInt(status(expect.client), "pid");
  service.track(plain);
  ::kill(pid_t(plain), SIGKILL);
  EXPECT_TRUE(eventually([&]() { return status(expect.client)["running"] == false; }));
  QThread::msleep(1500);  // longer than the pause before a restart
  const Json s = status(expect.client);
  EXPECT_EQ(s["running"], false);
  EXPECT_FALSE(s.contains("pid"));
}

TEST(ServiceFixedPorts, AConfigurationNamingAFileIsRefusedAndTheRunningCoreStays) {
  Service service;
  ASSERT_TRUE(service.ready()) << service.process().output().toStdString();
  ExpectService expect;
  ASSERT_EQ(call(expect.client, startRequest(QStringLiteral("runningOne12")))["ok"], true);
  service.track(jsonInt(status(expect.client), "pid"));

  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"rule set file", [](Json& c) { c["route"]["rule_set"] = Json::array({{{"type", "local"}, {"tag", "x"}, {"path", "/etc/shadow"}}}); },
       "route.rule_set[0].path"},
      {"certificate", [](Json& c) { c["outbounds"][0]["tls"] = {{"enabled", true}, {"certificate_path", "/root/x"}}; },
       "outbounds[0].tls.certificate_path"},
      {"hosts file", [](Json& c) { c["dns"]["servers"].push_back({{"type", "hosts"}, {"tag", "h"}, {"path", Json::array({"/etc/hosts"})}}); },
       "dns.servers[2].path"},
      {"acme folder", [](Json& c) { c["inbounds"][0]["tls"] = {{"acme", {{"data_directory", "/root"}}}}; },
       "inbounds[0].tls.acme.data_directory"},
      {"not an object", [](Json& c) { c = Json::array(); }, "config"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Json config = tunConfig();
    k.change(config);
    const Json answer = call(expect.client, startRequest(QStringLiteral("otherSecret1"), false, config));
    EXPECT_EQ(answer["ok"], false);
    EXPECT_NE(jsonText(answer, "error").indexOf(QString::fromLatin1(k.error)), -1) << answer.dump();
  }
  // The log and clash API of a request are replaced, not refused.
  Json config = tunConfig();
  config["log"] = {{"level", "warn"}, {"output", "/etc/passwd"}};
  config["experimental"] = {{"cache_file", {{"enabled", true}, {"path", "/etc/cache.db"}}}};
  const Json answer = call(expect.client, startRequest(QStringLiteral("newSecret123"), false, config));
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  service.track(jsonInt(status(expect.client), "pid"));
  const Json written = parseJson(Service::readAll(service.stateFile(QStringLiteral("tun.json"))).toUtf8());
  EXPECT_EQ(written["log"]["output"], service.logFile().toStdString());
  EXPECT_FALSE(written["experimental"].contains("cache_file"));
  // A start without a secret would leave the clash API open to every program.
  EXPECT_EQ(call(expect.client, Json{{"cmd", "start"}, {"config", tunConfig()}, {"secret", ""}})["ok"], false);
  EXPECT_EQ(status(expect.client)["running"], true);
  // A transport's HTTP path names no file (the stand-in then refuses the transport itself).
  config = tunConfig();
  config["outbounds"][0]["transport"] = {{"type", "ws"}, {"path", "/ws"}};
  const QString error = jsonText(call(expect.client, startRequest(QStringLiteral("newSecret123"), false, config)), "error");
  EXPECT_EQ(error.indexOf(QStringLiteral("names a file")), -1) << error.toStdString();
  EXPECT_NE(error.indexOf(QStringLiteral("sing-box exited: ")), -1) << error.toStdString();
  // A core that failed to start leaves nothing behind, and a stop then is harmless.
  EXPECT_EQ(status(expect.client)["running"], false);
  EXPECT_FALSE(QFile::exists(service.stateFile(QStringLiteral("tun.json"))));
  EXPECT_FALSE(QFile::exists(service.stateFile(QStringLiteral("sing-box.pid"))));
  EXPECT_EQ(call(expect.client, Json{{"cmd", "stop"}})["ok"], true);
}

TEST(ServiceFixedPorts, AClientThatIsNotTheProductGetsNothingAndStartsNothing) {
  // Only the product's programs (and none given by hand) may talk to it: not this test.
  Service service(QStringList{});
  ASSERT_TRUE(service.ready()) << service.process().output().toStdString();
  ExpectService expect;
  EXPECT_TRUE(run(expect.client.listening()));
  EXPECT_THROW(call(expect.client, startRequest(QStringLiteral("foreignOne12"))), KestroError);
  EXPECT_FALSE(run(expect.client.installed()));
  EXPECT_FALSE(QFile::exists(service.stateFile(QStringLiteral("tun.json"))));
  EXPECT_FALSE(QFile::exists(service.logFile()));
  EXPECT_FALSE(run(cores::accepts(cores::kClashTunPort, 500)));
  EXPECT_TRUE(eventually([&]() { return service.ownLog().contains(QStringLiteral("refused a client: ") + selfPath()); }));
}

TEST(ServiceFixedPorts, ACoreLeftByAKilledServiceIsEndedAtTheNextStart) {
  Pid left = 0;
  QTemporaryDir keepData;
  {
    auto service = std::make_unique<Service>();
    ASSERT_TRUE(service->ready()) << service->process().output().toStdString();
    ExpectService expect;
    ASSERT_EQ(call(expect.client, startRequest(QStringLiteral("crashSecret1")))["ok"], true);
    left = jsonInt(status(expect.client), "pid");
    service->track(left);
    // Killed outright: no chance to end its core.
    ::kill(pid_t(service->process().pid()), SIGKILL);
    service->process().waitExit(5000);
    ASSERT_TRUE(alive(left));
    ASSERT_TRUE(QFile::exists(service->stateFile(QStringLiteral("sing-box.pid"))));

    // The next run in the same folder ends the leftover before it serves.
    QProcessEnvironment env = coreEnvironment();
    env.insert(QStringLiteral("KESTRO_CORE_DIR"), standInCoreDir());
    Child next(servicePath(), {QStringLiteral("--data-dir"), service->dataDir(), QStringLiteral("--allow-client"), selfPath()}, env);
    ASSERT_TRUE(waitForPort(kServicePort, &next));
    EXPECT_FALSE(alive(left));
    EXPECT_FALSE(QFile::exists(service->stateFile(QStringLiteral("sing-box.pid"))));
    EXPECT_FALSE(QFile::exists(service->stateFile(QStringLiteral("tun.json"))));
    EXPECT_EQ(status(expect.client)["running"], false);
    ::kill(pid_t(next.pid()), SIGTERM);
    next.waitExit(10'000);
  }
  EXPECT_FALSE(alive(left));
}

TEST(ServiceFixedPorts, InstallWritesTheUnitAndAnAdminOnlyCopyThatRuns) {
  QTemporaryDir root;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("KESTRO_CORE_DIR"), standInCoreDir());
  Child install(servicePath(), {QStringLiteral("--install"), QStringLiteral("--root"), root.path()}, env);
  ASSERT_EQ(install.waitExit(30'000), 0) << install.output().toStdString();

  const QString dir = root.filePath(QStringLiteral("opt/kestro"));
  const QString copy = dir + QStringLiteral("/kestro-service");
  EXPECT_TRUE(QFileInfo(copy).isExecutable());
  EXPECT_TRUE(QFileInfo(dir + QStringLiteral("/core/kestro-singbox")).isExecutable());
  EXPECT_FALSE(QFileInfo(dir + QStringLiteral("/core/kestro-singbox")).isSymLink());  // a copy, not a link back
  EXPECT_EQ(Service::readAll(dir + QStringLiteral("/app-folder.txt")).trimmed(), QFileInfo(servicePath()).absolutePath());
  const QString unit = Service::readAll(root.filePath(QStringLiteral("etc/systemd/system/kestro-service.service")));
  EXPECT_TRUE(unit.contains(QStringLiteral("\nExecStart=/opt/kestro/kestro-service\n"))) << unit.toStdString();
  EXPECT_TRUE(unit.contains(QStringLiteral("\nWantedBy=multi-user.target\n")));
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(dir).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The copy serves with our layers linked in: it loads no library from the build tree or
  // from the folder it was installed to, only the system's.
  Service service({selfPath()}, copy);
  ASSERT_TRUE(service.ready()) << service.process().output().toStdString();
  const QString maps = Service::readAll(QStringLiteral("/proc/%1/maps").arg(service.process().pid()));
  const QString build = QFileInfo(servicePath()).canonicalPath().section(QLatin1Char('/'), 0, -3);
  for (const QString& line : maps.split(QLatin1Char('\n'))) {
    const QString file = line.section(QLatin1Char(' '), -1);
    if (!file.contains(QStringLiteral(".so"))) continue;
    EXPECT_FALSE(file.startsWith(build + QLatin1Char('/')) || file.startsWith(QFileInfo(root.path()).canonicalFilePath())) << file.toStdString();
  }

  // Run again, it repairs: the same files, written anew; an administrator may name the app's folder.
  const QString cliDir = QFileInfo(QStringLiteral(KESTRO_CLI_PATH)).absolutePath();
  Child repair(servicePath(), {QStringLiteral("--install"), QStringLiteral("--app-dir"), cliDir, QStringLiteral("--root"), root.path()}, env);
  EXPECT_EQ(repair.waitExit(30'000), 0) << repair.output().toStdString();
  EXPECT_EQ(Service::readAll(dir + QStringLiteral("/app-folder.txt")).trimmed(), cliDir);
  // Switches of the installer are not the server's.
  Child wrong(servicePath(), {QStringLiteral("--app-dir"), cliDir}, env);
  EXPECT_EQ(wrong.waitExit(10'000), 2);
}

// The service runs as root: it links only the lean layers, and none of what a privileged
// program has no use for (the keychain, D-Bus, curl, ZIP, the UI, the app module).
TEST(Service, LinksOnlyTheLeanLayers) {
  QProcess ldd;
  ldd.start(QStringLiteral("ldd"), {servicePath()});
  ASSERT_TRUE(ldd.waitForFinished(30'000));
  const QString libs = QString::fromLocal8Bit(ldd.readAllStandardOutput());
  ASSERT_TRUE(libs.contains(QStringLiteral("libQt6Core"))) << libs.toStdString();
  for (const char* unwanted : {"keychain", "libdbus", "Qt6DBus", "libcurl", "libzip", "Qt6Gui", "Qt6Qml", "Qt6Quick",
                               "Qt6Widgets", "kestro_app", "libsecret"})
    EXPECT_FALSE(libs.contains(QLatin1String(unwanted), Qt::CaseInsensitive)) << unwanted << " in\n" << libs.toStdString();
}

TEST(HelperFixedPorts, AnotherProgramOnThePortGetsNothing) {
  FakeService other("{\"ok\":true,\"running\":true}\n");
  ASSERT_TRUE(other.listening());
  ExpectService expect;  // the service of this build, which the listener is not
  EXPECT_TRUE(run(expect.client.listening()));
  EXPECT_FALSE(run(expect.client.installed()));
  EXPECT_FALSE(run(expect.client.running()));
  try {
    call(expect.client, startRequest(QStringLiteral("neverSent123")));
    FAIL() << "sent to a stranger";
  } catch (const CoreError& e) {
    EXPECT_EQ(e.message(), t().helperStuckTitle());
  }
  EXPECT_GE(other.connections(), 1);
  EXPECT_TRUE(other.received().isEmpty());
}

TEST(HelperFixedPorts, AnswersWithoutRunningAndSilenceAndNobody) {
  ExpectService expect(selfPath());  // the fakes below run in this process
  {
    FakeService service("{\"ok\":true}\n");
    ASSERT_TRUE(service.listening());
    EXPECT_TRUE(run(expect.client.installed()));
    EXPECT_FALSE(run(expect.client.running()));
    EXPECT_TRUE(service.received().startsWith("{\"cmd\":\"status\"}\n")) << service.received().toStdString();
  }
  {
    FakeService silent("");
    ASSERT_TRUE(silent.listening());
    EXPECT_TRUE(run(expect.client.listening()));
    EXPECT_FALSE(run(expect.client.installed()));  // after its 3 s
    EXPECT_THROW(call(expect.client, Json{{"cmd", "status"}}, 300), TimeoutError);
  }
  {
    FakeService garbled("not json\n");
    EXPECT_THROW(call(expect.client, Json{{"cmd", "status"}}, 3000), KestroError);
  }
  EXPECT_FALSE(run(expect.client.listening()));
  EXPECT_FALSE(run(expect.client.installed()));
  try {
    call(expect.client, Json{{"cmd", "status"}});
    FAIL() << "no error";
  } catch (const CoreError& e) {
    EXPECT_EQ(e.message(), t().helperTitle());
  }
}

TEST(HelperFixedPorts, InstallPollingFindsAServiceThatAppearsAfterFiveSeconds) {
  ManualClock manual;
  ExpectService expect(selfPath());
  std::unique_ptr<FakeService> service;
  int elevations = 0;
  ServiceDialog dialog({.setProxyOnly = [](bool) -> QCoro::Task<> { co_return; },
                       .elevate =
                           [&](const QString& program) {
                             ++elevations;
                             EXPECT_TRUE(program.endsWith(QStringLiteral("/kestro-service")));
                             // The installed service comes up 5 s after the prompt.
                             manual.schedule(5000, [&]() { service = std::make_unique<FakeService>("{\"ok\":true}\n"); });
                             return true;
                           },
                       .declined = [] { return false; },
                       .installed = [&expect]() { return expect.client.installed(); },
                       .clock = manual});
  QObject screen;
  QStringList toasts;
  QObject::connect(&dialog, &ServiceDialog::toast, [&](const QString& text) { toasts << text; });
  TaskProbe<bool> result(dialog.helperMissing(&screen, false));
  ASSERT_TRUE(dialog.open());
  dialog.answer(QStringLiteral("install"));
  for (int second = 0; second < 20 && !result.done(); ++second) {
    manual.advance(1000);
    // The status request is real I/O: let it finish before the next second.
    QElapsedTimer wait;
    wait.start();
    while (dialog.polls() <= second && !result.done() && wait.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  ASSERT_TRUE(result.done());
  EXPECT_TRUE(result.get());
  EXPECT_EQ(elevations, 1);
  EXPECT_GE(dialog.polls(), 5);
  EXPECT_LE(dialog.polls(), 6);
  EXPECT_EQ(toasts, QStringList{t().helperInstalled()});
}

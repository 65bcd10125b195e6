// The connection service as a real process (run as root) on a private socket with the sing-box
// stand-in as its core (clash API on 10874), the app's client of it, and the attacks a local
// user might try on it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QProcess>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <functional>

#include "kit/async.h"
#include "l10n/lang.h"
#include "support/harness.h"
#include "support/service_fixture.h"
#include "os/service_peer.h"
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

// The resident memory of a process, in KiB (0 when it is gone).
qint64 residentKiB(qint64 pid) {
  const QString status = Service::readAll(QStringLiteral("/proc/%1/status").arg(pid));
  for (const QString& line : status.split(QLatin1Char('\n')))
    if (line.startsWith(QLatin1String("VmRSS:"))) return line.mid(6).trimmed().section(QLatin1Char(' '), 0, 0).toLongLong();
  return 0;
}

// A connected Unix-domain socket to path (-1 when refused).
int connectTo(const QString& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, QFile::encodeName(path).constData(), sizeof addr.sun_path - 1);
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return s;
  if (s >= 0) ::close(s);
  return -1;
}


}  // namespace

// While a start waits for its core, the service keeps answering: the wait must not block it.
TEST(ServiceFixedPorts, AStartWaitingForItsCoreLeavesTheServiceAnswering) {
  QTemporaryDir dir;
  const QString release = dir.filePath(QStringLiteral("release"));
  qputenv("KESTRO_STANDIN_SINGBOX_HOLD", QFile::encodeName(release));
  Service service;
  qunsetenv("KESTRO_STANDIN_SINGBOX_HOLD");
  ASSERT_TRUE(service.ready()) << service.process().output().toStdString();
  ExpectService starter(service.socketPath());
  ExpectService asker(service.socketPath());

  std::optional<Json> started;
  spawn([](ServiceClient& c, std::optional<Json>& out) -> QCoro::Task<> {
    const Json request = startRequest(QStringLiteral("heldSecret12"));
    out = co_await c.call(request, 40'000);
  }(starter.client, started));
  // The start has reached the service once it wrote the core's configuration; the core then
  // opens no port until released, so the start is still waiting while we ask.
  QDeadlineTimer reached(20'000);
  while (!QFile::exists(service.stateFile(QStringLiteral("tun.json"))) && !reached.hasExpired())
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  ASSERT_FALSE(reached.hasExpired());
  QThread::msleep(300);
  const Json during = status(asker.client);
  EXPECT_TRUE(during.contains("running")) << during.dump();
  EXPECT_FALSE(started.has_value());

  QFile(release).open(QIODevice::WriteOnly);
  QDeadlineTimer waited(30'000);
  while (!started && !waited.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ((*started)["ok"], true) << started->dump();
  const Json after = status(asker.client);
  EXPECT_EQ(after["running"], true) << after.dump();
  service.track(jsonInt(after, "pid"));
}

// A core slow to end keeps nobody else waiting: while a stop gives it time to take its routes
// down, other clients are answered; the stop answers once the core is gone.
TEST(ServiceFixedPorts, AStopWaitingForItsCoreLeavesTheServiceAnswering) {
  QTemporaryDir dir;
  const QString release = dir.filePath(QStringLiteral("release"));
  qputenv("KESTRO_STANDIN_SINGBOX_LINGER", QFile::encodeName(release));
  Service service;
  qunsetenv("KESTRO_STANDIN_SINGBOX_LINGER");
  ASSERT_TRUE(service.ready()) << service.process().output().toStdString();
  ExpectService stopper(service.socketPath());
  ExpectService asker(service.socketPath());
  ASSERT_EQ(call(asker.client, startRequest(QStringLiteral("lingerSecret")))["ok"], true);
  const Pid core = jsonInt(status(asker.client), "pid");
  service.track(core);
  ASSERT_TRUE(alive(core));

  std::optional<Json> stopped;
  spawn([](ServiceClient& c, std::optional<Json>& out) -> QCoro::Task<> {
    const Json request{{"cmd", "stop"}};
    out = co_await c.call(request, 40'000);
  }(stopper.client, stopped));
  // The stop has reached the service once it logged it; the core then ends only when released.
  QDeadlineTimer reached(20'000);
  while (!service.ownLog().contains(QStringLiteral("stop for user")) && !reached.hasExpired())
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  ASSERT_FALSE(reached.hasExpired());
  const Json during = status(asker.client);
  EXPECT_EQ(during["running"], false) << during.dump();
  EXPECT_TRUE(alive(core));  // answered while the core was still ending
  EXPECT_FALSE(stopped.has_value());

  QFile(release).open(QIODevice::WriteOnly);
  QDeadlineTimer waited(30'000);
  while (!stopped && !waited.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ((*stopped)["ok"], true) << stopped->dump();
  EXPECT_FALSE(alive(core));
  EXPECT_FALSE(QFile::exists(service.stateFile(QStringLiteral("tun.json"))));
  EXPECT_EQ(status(asker.client)["running"], false);
}

// Stopped by the service manager (SIGTERM), the service ends its core before it exits.
TEST(ServiceFixedPorts, StoppedByTheSystemItEndsItsCoreFirst) {
  Service service;
  ASSERT_TRUE(service.ready()) << service.process().output().toStdString();
  ExpectService expect(service.socketPath());
  ASSERT_EQ(call(expect.client, startRequest(QStringLiteral("systemStop12")))["ok"], true);
  const Pid core = jsonInt(status(expect.client), "pid");
  service.track(core);
  ASSERT_TRUE(alive(core));
  ::kill(pid_t(service.process().pid()), SIGTERM);
  EXPECT_EQ(service.process().waitExit(10'000), 0);
  EXPECT_FALSE(alive(core));
  EXPECT_FALSE(QFile::exists(service.stateFile(QStringLiteral("tun.json"))));
  EXPECT_TRUE(service.ownLog().contains(QStringLiteral("sing-box %1 stopped").arg(core)));
}

TEST(ServiceFixedPorts, StatusStartReplaceAndStop) {
  Service service;
  ASSERT_TRUE(service.ready()) << service.process().output().toStdString();
  ExpectService expect(service.socketPath());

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
  ExpectService expect(service.socketPath());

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

// Only what the app writes for a TUN runs as root: a configuration with anything else is
// refused whole, and the core that runs stays.
TEST(ServiceFixedPorts, AConfigurationBeyondWhatTheAppWritesIsRefusedAndTheRunningCoreStays) {
  Service service;
  ASSERT_TRUE(service.ready()) << service.process().output().toStdString();
  ExpectService expect(service.socketPath());
  ASSERT_EQ(call(expect.client, startRequest(QStringLiteral("runningOne12")))["ok"], true);
  const Pid running = jsonInt(status(expect.client), "pid");
  service.track(running);

  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"rule set file", [](Json& c) { c["route"]["rule_set"] = Json::array({{{"type", "local"}, {"tag", "x"}, {"path", "/etc/shadow"}}}); },
       "route.rule_set: not allowed"},
      {"certificate", [](Json& c) { c["outbounds"][0]["tls"] = {{"enabled", true}, {"certificate_path", "/root/x"}}; },
       "outbounds[0].tls: not allowed"},
      {"hosts file", [](Json& c) { c["dns"]["servers"].push_back({{"type", "hosts"}, {"tag", "h"}, {"path", Json::array({"/etc/hosts"})}}); },
       "dns.servers[2].type"},
      {"upper-case PATH", [](Json& c) { c["PATH"] = "/etc/shadow"; }, "PATH: not allowed"},
      {"Certificate_Path", [](Json& c) { c["inbounds"][0]["Certificate_Path"] = "/root/key"; }, "inbounds[0].Certificate_Path: not allowed"},
      {"Log.Output", [](Json& c) { c.erase("log"); c["Log"] = {{"Output", "/etc/passwd"}}; }, "Log: differs from \"log\" in letter case"},
      {"log.output", [](Json& c) { c["log"]["output"] = "/etc/passwd"; }, "log.output: not allowed"},
      {"cache file", [](Json& c) { c["experimental"] = {{"cache_file", {{"enabled", true}, {"path", "/etc/cache.db"}}}}; },
       "experimental.cache_file: not allowed"},
      {"auto_redirect", [](Json& c) { c["inbounds"][0]["auto_redirect"] = true; }, "inbounds[0].auto_redirect: not allowed"},
      {"include_uid", [](Json& c) { c["inbounds"][0]["include_uid"] = Json::array({0}); }, "inbounds[0].include_uid: not allowed"},
      {"default_mark", [](Json& c) { c["route"]["default_mark"] = 255; }, "route.default_mark: not allowed"},
      {"an extra inbound on every address",
       [](Json& c) { c["inbounds"].push_back({{"type", "mixed"}, {"tag", "x"}, {"listen", "0.0.0.0"}, {"listen_port", 82}}); },
       "inbounds: expected exactly one TUN inbound"},
      {"SOCKS to another host", [](Json& c) { c["outbounds"][0]["server"] = "203.0.113.5"; }, "outbounds[0].server: must be"},
      {"not an object", [](Json& c) { c = Json::array(); }, "config"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Json config = tunConfig();
    k.change(config);
    const Json answer = call(expect.client, startRequest(QStringLiteral("otherSecret1"), false, config));
    EXPECT_EQ(answer["ok"], false);
    EXPECT_NE(jsonText(answer, "error").indexOf(QString::fromLatin1(k.error)), -1) << answer.dump();
    EXPECT_EQ(jsonInt(status(expect.client), "pid"), running);
  }
  EXPECT_TRUE(clashAnswers(QStringLiteral("runningOne12")));
  // A start without a secret would leave the clash API open to every program.
  EXPECT_EQ(call(expect.client, Json{{"cmd", "start"}, {"config", tunConfig()}, {"secret", ""}})["ok"], false);
  EXPECT_EQ(status(expect.client)["running"], true);
  // The log level of a request is kept; the log file is the service's own.
  Json config = tunConfig();
  config["log"] = {{"level", "debug"}, {"timestamp", true}};
  ASSERT_EQ(call(expect.client, startRequest(QStringLiteral("newSecret123"), false, config))["ok"], true);
  service.track(jsonInt(status(expect.client), "pid"));
  const Json written = parseJson(Service::readAll(service.stateFile(QStringLiteral("tun.json"))).toUtf8());
  EXPECT_EQ(written["log"]["output"], service.logFile().toStdString());
  EXPECT_EQ(written["log"]["level"], "debug");
  // A configuration the core itself refuses (a TUN without an address).
  config = tunConfig();
  config["inbounds"][0].erase("address");
  const QString error = jsonText(call(expect.client, startRequest(QStringLiteral("newSecret123"), false, config)), "error");
  EXPECT_NE(error.indexOf(QStringLiteral("sing-box exited: ")), -1) << error.toStdString();
  // A core that failed to start leaves nothing behind, and a stop then is harmless.
  EXPECT_EQ(status(expect.client)["running"], false);
  EXPECT_FALSE(QFile::exists(service.stateFile(QStringLiteral("tun.json"))));
  EXPECT_FALSE(QFile::exists(service.stateFile(QStringLiteral("sing-box.pid"))));
  EXPECT_EQ(call(expect.client, Json{{"cmd", "stop"}})["ok"], true);
}

// Who may use the service is the user the kernel names for the connection, taken when it was
// made: a user outside the group gets nothing, whatever program it runs or becomes.
TEST(ServiceFixedPorts, AUserOutsideTheGroupGetsNothingWhateverProgramItUses) {
  Service service;
  ASSERT_TRUE(service.ready()) << service.process().output().toStdString();
  ExpectService expect(service.socketPath());
  ASSERT_EQ(call(expect.client, startRequest(QStringLiteral("rootsTunnel1")))["ok"], true);
  const Pid running = jsonInt(status(expect.client), "pid");
  service.track(running);

  // A start that would run the attacker's own core, with a listener on every address.
  Json hostile = tunConfig();
  hostile["inbounds"].push_back({{"type", "mixed"}, {"tag", "x"}, {"listen", "0.0.0.0"}, {"listen_port", 82}});
  const QByteArray stop = "{\"cmd\":\"stop\"}";
  const QByteArray start = toJsonBytes(startRequest(QStringLiteral("attackerOne1"), false, hostile));
  QTemporaryDir outDir;
  ::chmod(QFile::encodeName(outDir.path()).constData(), 0777);
  const QString out = outDir.filePath(QStringLiteral("answer"));
  const QString cli = QFileInfo(QStringLiteral(KESTRO_CLI_PATH)).canonicalFilePath();

  // The real kestro-cli with a library preloaded that talks to the service before main.
  auto preloaded = [&](uid_t uid, gid_t gid, const QByteArray& request) {
    QFile::remove(out);
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(KESTRO_TEST_PRELOAD_PATH));
    env.insert(QStringLiteral("KESTRO_ATTACK_SOCKET"), service.socketPath());
    env.insert(QStringLiteral("KESTRO_ATTACK_REQUEST"), QString::fromUtf8(request));
    env.insert(QStringLiteral("KESTRO_ATTACK_OUT"), out);
    p.setProcessEnvironment(env);
    p.setChildProcessModifier([uid, gid]() {
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    });
    p.start(cli, {QStringLiteral("status")});
    EXPECT_TRUE(p.waitForFinished(15'000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAll().toStdString();  // the library ended it before main
    return Service::readAll(out).toUtf8();
  };
  // Connects and sends as nobody, then becomes the real kestro-cli on the same connection.
  auto connectThenExec = [&](const QByteArray& request) {
    const QByteArray sock = QFile::encodeName(service.socketPath()), exe = QFile::encodeName(cli);
    const QByteArray line = request + '\n';
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.constData(), sizeof addr.sun_path - 1);
    const pid_t pid = ::fork();
    if (pid == 0) {  // only async-signal-safe calls from here
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0) ::_exit(93);
      const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);  // inherited by the program it becomes
      if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(94);
      (void)!::send(s, line.constData(), std::size_t(line.size()), MSG_NOSIGNAL);
      const char* argv[] = {exe.constData(), "--help", nullptr};
      ::execv(exe.constData(), const_cast<char* const*>(argv));
      ::_exit(95);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    EXPECT_FALSE(WIFEXITED(st) && WEXITSTATUS(st) >= 93 && WEXITSTATUS(st) <= 95) << "the attack itself failed: " << st;
  };

  // The same ways work for root, so they are real ways in.
  EXPECT_TRUE(preloaded(0, 0, "{\"cmd\":\"status\"}").contains("\"running\":true"));
  EXPECT_TRUE(requestAs(0, 0, service.socketPath(), "{\"cmd\":\"status\"}\n").contains("\"ok\":true"));

  struct Attack {
    const char* what;
    std::function<QByteArray()> run;
  };
  const Attack attacks[] = {
      {"a plain client as nobody", [&]() { return requestAs(kNobody, kNogroup, service.socketPath(), start + '\n'); }},
      {"stop, preloaded into kestro-cli as nobody", [&]() { return preloaded(kNobody, kNogroup, stop); }},
      {"start, preloaded into kestro-cli as nobody", [&]() { return preloaded(kNobody, kNogroup, start); }},
      {"start as nobody, then exec kestro-cli",
       [&]() {
         connectThenExec(start);
         return QByteArray();
       }},
  };
  for (const Attack& a : attacks) {
    SCOPED_TRACE(a.what);
    EXPECT_EQ(a.run(), QByteArray());  // not even an answer
    const Json s = status(expect.client);
    EXPECT_EQ(s["running"], true);
    EXPECT_EQ(jsonInt(s, "pid"), running);  // root's tunnel goes on
    EXPECT_TRUE(clashAnswers(QStringLiteral("rootsTunnel1")));
    EXPECT_FALSE(run(cores::accepts(82, 300)));
  }
  EXPECT_TRUE(eventually([&]() { return service.ownLog().count(QStringLiteral("refused a client: uid 65534")) >= 4; }))
      << service.ownLog().toStdString();
  EXPECT_FALSE(service.ownLog().contains(QStringLiteral("start for user 65534")));
  EXPECT_FALSE(service.ownLog().contains(QStringLiteral("stop for user 65534")));
}

// Members of the service's group are served: nobody, once its group is the service's.
TEST(ServiceAttacks, TheGroupDecidesWhoIsServed) {
  Service service({QStringLiteral("--group"), QStringLiteral("nogroup")});
  ASSERT_TRUE(service.ready()) << service.process().output().toStdString();
  EXPECT_TRUE(requestAs(kNobody, kNogroup, service.socketPath(), "{\"cmd\":\"status\"}\n").contains("\"ok\":true"));
  Service strict;  // the group "kestro", which nobody is not in
  ASSERT_TRUE(strict.ready()) << strict.process().output().toStdString();
  EXPECT_EQ(requestAs(kNobody, kNogroup, strict.socketPath(), "{\"cmd\":\"status\"}\n"), QByteArray());
  // The socket's folder is root's and only root writes there.
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(strict.socketPath()).absolutePath()).constData(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// A request nesting 20,000 levels (41 KB) is refused before it is parsed; the service lives.
TEST(ServiceAttacks, DeepNestingIsRefusedAndTheServiceLives) {
  Service service;
  ASSERT_TRUE(service.ready()) << service.process().output().toStdString();
  ExpectService expect(service.socketPath());
  const QByteArray deep = QByteArray("{\"cmd\":\"start\",\"secret\":\"deepSecret12\",\"config\":{\"log\":") + QByteArray(20'000, '[') +
                          QByteArray(20'000, ']') + "}}";
  const QByteArray answer = requestAs(0, 0, service.socketPath(), deep + '\n', 10'000);
  EXPECT_TRUE(answer.contains("nests too deeply")) << answer.left(300).toStdString();
  // Brackets inside strings are text, not nesting.
  const QByteArray quoted = QByteArray("{\"cmd\":\"status\",\"note\":\"") + QByteArray(20'000, '[') + "\"}";
  EXPECT_TRUE(requestAs(0, 0, service.socketPath(), quoted + '\n').contains("\"ok\":true"));
  EXPECT_TRUE(service.process().running());
  EXPECT_EQ(status(expect.client)["ok"], true);
}

// The service's own log names users and what they asked: root's alone (0600, in a 0700
// folder) from its first line, whether it is new, left readable by an earlier version, or a
// link planted in its place (which is not followed).
TEST(ServiceAttacks, ItsOwnLogIsRootsAlone) {
  enum class Before { nothing, readable, link };
  for (const Before before : {Before::nothing, Before::readable, Before::link}) {
    SCOPED_TRACE(int(before));
    QTemporaryDir data, elsewhere;
    const QString state = data.filePath(QStringLiteral("state"));
    const QString log = state + QStringLiteral("/service.log");
    const QString target = elsewhere.filePath(QStringLiteral("target"));
    ASSERT_TRUE(QDir().mkpath(state));
    ::chmod(QFile::encodeName(state).constData(), 0755);
    if (before == Before::readable) {
      QFile f(log);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write("2026-01-01 00:00:00 an older line\n");
      f.close();
      ::chmod(QFile::encodeName(log).constData(), 0644);
    } else if (before == Before::link) {
      QFile f(target);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.close();
      ASSERT_TRUE(QFile::link(target, log));
    }
    Service service({QStringLiteral("--data-dir"), data.path()});
    ASSERT_TRUE(service.ready()) << service.process().output().toStdString();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(state).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    if (before == Before::link) {
      ASSERT_EQ(::lstat(QFile::encodeName(log).constData(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
      EXPECT_EQ(QFileInfo(target).size(), 0);
      continue;
    }
    ASSERT_TRUE(eventually([&]() { return Service::readAll(log).contains(QStringLiteral("serving on")); }));
    ASSERT_EQ(::lstat(QFile::encodeName(log).constData(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    if (before == Before::readable) {
      EXPECT_TRUE(Service::readAll(log).contains(QStringLiteral("an older line")));
    }
  }
}

// 60 connections of a served user, each sending 8 MiB without a newline: what the service
// holds stays bounded, and it answers afterwards.
TEST(ServiceAttacks, ManyLargeLinesStayWithinBoundedMemory) {
  Service service;
  ASSERT_TRUE(service.ready()) << service.process().output().toStdString();
  ExpectService expect(service.socketPath());
  const qint64 pid = service.process().pid();
  const qint64 before = residentKiB(pid);
  ASSERT_GT(before, 0);

  constexpr int kConnections = 60;
  constexpr qint64 kLine = 8 * 1024 * 1024;
  std::vector<int> sockets;
  std::vector<qint64> sent(kConnections, 0);
  for (int i = 0; i < kConnections; ++i) {
    const int s = connectTo(service.socketPath());
    if (s >= 0) ::fcntl(s, F_SETFL, O_NONBLOCK);
    sockets.push_back(s);
  }
  const QByteArray chunk(64 * 1024, 'a');
  qint64 peak = before;
  QElapsedTimer t;
  t.start();
  bool writing = true;
  while (writing && t.elapsed() < 60'000) {
    writing = false;
    for (int i = 0; i < kConnections; ++i) {
      if (sockets[std::size_t(i)] < 0 || sent[std::size_t(i)] >= kLine) continue;
      const ssize_t n = ::send(sockets[std::size_t(i)], chunk.constData(), std::size_t(chunk.size()), MSG_NOSIGNAL);
      if (n > 0) {
        sent[std::size_t(i)] += n;
        writing = true;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        writing = true;  // the service has not read yet
      } else {
        ::close(sockets[std::size_t(i)]);  // the service closed it
        sockets[std::size_t(i)] = -1;
      }
    }
    peak = std::max(peak, residentKiB(pid));
    if (writing) QThread::usleep(200);
  }
  qint64 total = 0;
  for (qint64 n : sent) total += n;
  for (int s : sockets)
    if (s >= 0) ::close(s);
  peak = std::max(peak, residentKiB(pid));
  // 60 × 8 MiB is 480 MiB; the service holds at most a few connections' worth.
  EXPECT_LT(peak - before, 48 * 1024) << "before " << before << " KiB, peak " << peak << " KiB, sent " << total;
  EXPECT_TRUE(service.process().running());
  EXPECT_EQ(status(expect.client)["ok"], true);
}

TEST(ServiceFixedPorts, ACoreLeftByAKilledServiceIsEndedAtTheNextStart) {
  Pid left = 0;
  QTemporaryDir keepData;
  {
    auto service = std::make_unique<Service>();
    ASSERT_TRUE(service->ready()) << service->process().output().toStdString();
    ExpectService expect(service->socketPath());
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
    Child next(servicePath(), {QStringLiteral("--data-dir"), service->dataDir(), QStringLiteral("--socket"), service->socketPath()}, env);
    ASSERT_TRUE(waitForSocket(service->socketPath(), &next));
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
  Service service({}, copy);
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

// --app-dir names the folder whose programs the installed service works for: one that anybody
// but root can change is refused, and nothing is written.
TEST(ServiceInstall, AnAppFolderOthersCanChangeIsRefused) {
  // Below the build's folder: root's, and writable by root alone (unlike /tmp).
  QTemporaryDir place(QCoreApplication::applicationDirPath() + QStringLiteral("/app-dir-XXXXXX"));
  ASSERT_TRUE(place.isValid());
  const QByteArray base = QFile::encodeName(place.path());
  ::chmod(base.constData(), 0755);
  auto folder = [&](const char* name, mode_t mode, uid_t owner) {
    const QString dir = place.filePath(QString::fromLatin1(name));
    QDir().mkpath(dir);
    ::chmod(QFile::encodeName(dir).constData(), mode);
    if (::chown(QFile::encodeName(dir).constData(), owner, 0) != 0) ADD_FAILURE() << "chown " << name;
    return dir;
  };
  const QString good = folder("good", 0755, 0);
  const QString usersOwn = folder("users", 0755, kNobody);
  const QString groupWritable = folder("group-writable", 0775, 0);
  folder("open", 0777, 0);
  const QString inOpen = folder("open/app", 0755, 0);
  QTemporaryDir tmp;  // under /tmp, which every user writes
  const QString link = place.filePath(QStringLiteral("link"));
  ASSERT_TRUE(QFile::link(tmp.path(), link));

  struct Case {
    const char* what;
    QString dir;
    const char* why;  // empty: accepted
  };
  const Case cases[] = {
      {"a folder of root's alone", good, ""},
      {"a folder of another user", usersOwn, "is owned by uid 65534, not root"},
      {"a folder its group may write", groupWritable, "is writable by other users"},
      {"inside a folder everyone writes", inOpen, "/open is writable by other users"},
      {"a link into /tmp", link, "is writable by other users"},
  };
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("KESTRO_CORE_DIR"), standInCoreDir());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QTemporaryDir root;
    Child install(servicePath(), {QStringLiteral("--install"), QStringLiteral("--app-dir"), c.dir, QStringLiteral("--root"), root.path()}, env);
    const int code = install.waitExit(30'000);
    const QString record = root.filePath(QStringLiteral("opt/kestro/app-folder.txt"));
    if (QByteArray(c.why).isEmpty()) {
      EXPECT_EQ(code, 0) << install.output().toStdString();
      EXPECT_EQ(Service::readAll(record).trimmed(), c.dir);
    } else {
      EXPECT_EQ(code, 1);
      EXPECT_TRUE(install.output().contains(QString::fromLatin1(c.why))) << install.output().toStdString();
      EXPECT_FALSE(QFile::exists(record));
      EXPECT_FALSE(QFile::exists(root.filePath(QStringLiteral("opt/kestro/kestro-service"))));
    }
  }
}

// The copy a package installed (PREFIX/bin/kestro-service beside PREFIX/lib/kestro) is the
// package manager's: it takes no test switches, and --install copies nothing; it only lets
// the user in and restarts the package's unit (systemctl and groupadd are stand-ins here).
TEST(ServiceInstall, ThePackagesCopyTakesNoTestSwitchesAndOnlyRepairs) {
  if (QFileInfo::exists(QStringLiteral("/opt/kestro"))) GTEST_SKIP() << "this machine has an installation in /opt/kestro";
  QTemporaryDir prefix, tools;
  ASSERT_TRUE(QDir().mkpath(prefix.filePath(QStringLiteral("bin"))));
  ASSERT_TRUE(QDir().mkpath(prefix.filePath(QStringLiteral("lib/kestro/core"))));
  const QString copy = prefix.filePath(QStringLiteral("bin/kestro-service"));
  if (::link(QFile::encodeName(servicePath()).constData(), QFile::encodeName(copy).constData()) != 0) {
    ASSERT_TRUE(QFile::copy(servicePath(), copy));
  }
  for (const char* tool : {"systemctl", "groupadd"})
    ASSERT_TRUE(QFile::link(QStringLiteral(KESTRO_SOURCE_DIR "/tests/stand-ins/") + QString::fromLatin1(tool),
                            tools.filePath(QString::fromLatin1(tool))));
  const QString calls = tools.filePath(QStringLiteral("calls"));
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("PATH"), tools.path());
  env.insert(QStringLiteral("KESTRO_SYSTEMCTL_LOG"), calls);
  env.remove(QStringLiteral("SUDO_UID"));
  env.remove(QStringLiteral("PKEXEC_UID"));

  const QStringList refused[] = {
      {QStringLiteral("--socket"), prefix.filePath(QStringLiteral("s.sock"))},
      {QStringLiteral("--group"), QStringLiteral("users")},
      {QStringLiteral("--data-dir"), prefix.filePath(QStringLiteral("data"))},
      {QStringLiteral("--install"), QStringLiteral("--root"), prefix.filePath(QStringLiteral("root"))},
      {QStringLiteral("--install"), QStringLiteral("--app-dir"), prefix.filePath(QStringLiteral("bin"))},
  };
  for (const QStringList& args : refused) {
    SCOPED_TRACE(args.join(QLatin1Char(' ')).toStdString());
    Child c(copy, args, env);
    EXPECT_EQ(c.waitExit(10'000), 2) << c.output().toStdString();
    EXPECT_TRUE(c.output().contains(QStringLiteral("installed"))) << c.output().toStdString();
  }
  EXPECT_FALSE(QFile::exists(calls));

  Child repair(copy, {QStringLiteral("--install")}, env);
  ASSERT_EQ(repair.waitExit(30'000), 0) << repair.output().toStdString();
  EXPECT_TRUE(repair.output().contains(QStringLiteral("enabled and (re)started kestro-service.service"))) << repair.output().toStdString();
  QStringList expected{QStringLiteral("daemon-reload"), QStringLiteral("enable kestro-service.service"),
                       QStringLiteral("restart kestro-service.service")};
  if (!::getgrnam(os::kServiceGroup)) expected.prepend(QStringLiteral("groupadd --system kestro"));
  EXPECT_EQ(Service::readAll(calls).split(QLatin1Char('\n'), Qt::SkipEmptyParts), expected);
  // Nothing copied, nothing written beside the program.
  EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/opt/kestro")));
  EXPECT_EQ(QDir(prefix.filePath(QStringLiteral("bin"))).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{QStringLiteral("kestro-service")});
  EXPECT_TRUE(QDir(prefix.filePath(QStringLiteral("lib/kestro/core"))).isEmpty());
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

// A process of another user where the app looks for the service (a socket someone moved or
// a stale path) is never sent a request.
TEST(Helper, AStrangerOnTheSocketGetsNothing) {
  StrangerService other("{\"ok\":true,\"running\":true}\n");
  ASSERT_TRUE(other.ready());
  ExpectService expect(other.path());
  EXPECT_TRUE(run(expect.client.listening()));
  EXPECT_FALSE(run(expect.client.installed()));
  EXPECT_FALSE(run(expect.client.running()));
  try {
    call(expect.client, startRequest(QStringLiteral("neverSent123")));
    FAIL() << "sent to a stranger";
  } catch (const CoreError& e) {
    EXPECT_EQ(e.message(), t().helperStuckTitle());
  }
  QThread::msleep(1200);  // the stranger reads for a second after each connection
  EXPECT_EQ(other.received(), QByteArray());
}

TEST(Helper, AnswersWithoutRunningAndSilenceAndNobody) {
  {
    FakeService service("{\"ok\":true}\n");
    ASSERT_TRUE(service.listening());
    ExpectService expect(service.path());
    EXPECT_TRUE(run(expect.client.installed()));
    EXPECT_FALSE(run(expect.client.running()));
    EXPECT_TRUE(service.received().startsWith("{\"cmd\":\"status\"}\n")) << service.received().toStdString();
  }
  {
    FakeService silent("");
    ASSERT_TRUE(silent.listening());
    ExpectService expect(silent.path());
    EXPECT_TRUE(run(expect.client.listening()));
    EXPECT_FALSE(run(expect.client.installed()));  // after its 3 s
    EXPECT_THROW(call(expect.client, Json{{"cmd", "status"}}, 300), TimeoutError);
  }
  {
    FakeService garbled("not json\n");
    ExpectService expect(garbled.path());
    EXPECT_THROW(call(expect.client, Json{{"cmd", "status"}}, 3000), KestroError);
  }
  QTemporaryDir nothing;
  ExpectService expect(nothing.filePath(QStringLiteral("service.sock")));
  EXPECT_FALSE(run(expect.client.listening()));
  EXPECT_FALSE(run(expect.client.installed()));
  try {
    call(expect.client, Json{{"cmd", "status"}});
    FAIL() << "no error";
  } catch (const CoreError& e) {
    EXPECT_EQ(e.message(), t().helperTitle());
  }
}

TEST(Helper, InstallPollingFindsAServiceThatAppearsAfterFiveSeconds) {
  ManualClock manual;
  QTemporaryDir dir;
  const QString socket = dir.filePath(QStringLiteral("service.sock"));
  ExpectService expect(socket);
  std::unique_ptr<FakeService> service;
  int elevations = 0;
  ServiceDialog dialog({.setProxyOnly = [](bool) -> QCoro::Task<> { co_return; },
                       .elevate =
                           [&](const QString& program) {
                             ++elevations;
                             EXPECT_TRUE(program.endsWith(QStringLiteral("/kestro-service")));
                             // The installed service comes up 5 s after the prompt.
                             manual.schedule(5000, [&]() { service = std::make_unique<FakeService>("{\"ok\":true}\n", socket); });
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

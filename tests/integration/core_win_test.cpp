// The core runner end to end in proxy-only mode: real proxy servers, the core stand-ins started
// by the runner itself, and the test target addressed by name. Uses the product's fixed ports.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QUrl>
#include <algorithm>
#include <functional>

#include "l10n/lang.h"
#include "support/harness.h"
#include "support/core_stage.h"
#include "support/service_fixture.h"
#include "test_support.h"
#include "engine/core_os.h"
#include "engine/process_runner.h"
#include "engine/clash.h"
#include "engine/cores.h"
#include "engine/diag.h"
#include "engine/pinger.h"
#include "engine/wireguard.h"

using namespace kestro;
using namespace kestro::test;

namespace {

// A runner over the stage that records every status and is brought down whatever the test's
// outcome.
struct Runner {
  ProcessRunner core;
  QList<StatusPtr> statuses;
  QList<std::optional<QString>> steps;
  QList<ServerPtr> servers;
  bool leaveRunning = false;  // an app that ends without disconnecting

  explicit Runner(CoreStage& stage, StartCheckFactory checks = nullptr, ServiceClient* client = nullptr)
      : core(stage.runner(std::move(checks), client)) {
    core.attach({[this](StatusPtr s) { statuses.append(s); }, [this](std::optional<QString> s) { steps.append(s); },
                 [this]() { return servers; }});
  }
  ~Runner() {
    if (leaveRunning) return;
    try {
      run(core.stop());
    } catch (...) {
    }
  }
  QString last() const { return statuses.isEmpty() ? QString() : statuses.last()->state; }
};

ServerPtr serverOf(const ProxyServer& s) { return Server::fromLink(-1, s.kind(), s.link()); }

// A failure as (kind, message).
std::pair<QString, QString> describe(std::exception_ptr e) {
  if (!e) return {QStringLiteral("none"), QString()};
  try {
    std::rethrow_exception(e);
  } catch (const Cancelled& x) {
    return {QStringLiteral("Cancelled"), x.message()};
  } catch (const NoTrafficError& x) {
    return {QStringLiteral("NoTrafficError"), x.message()};
  } catch (const CoreError& x) {
    return {QStringLiteral("CoreError"), x.message()};
  } catch (const std::exception& x) {
    return {QStringLiteral("other"), QString::fromUtf8(x.what())};
  }
  return {QStringLiteral("unknown"), QString()};
}

std::pair<QString, QString> failureOf(QCoro::Task<> task) {
  try {
    run(std::move(task));
  } catch (...) {
    return describe(std::current_exception());
  }
  return describe(nullptr);
}

// Runs the event loop until pred holds (true) or 5 s pass (false).
bool waitUntil(const std::function<bool()>& pred) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > 5000) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  return true;
}

// The lines of the newest diagnostics log.
QStringList lastDiagLines() {
  QDir dir(Diag::folder());
  const QStringList files = dir.entryList(QDir::Files, QDir::Name);
  if (files.isEmpty()) return {};
  QFile f(dir.filePath(files.last()));
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool hasLine(const QStringList& lines, const QString& part) {
  return std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.contains(part); });
}

bool storedLive(FreshData& data) { return run(data.secure.read(keys::liveRecord)).has_value(); }
bool accepting(quint16 port) { return run(cores::accepts(port, 300)); }

// The secret a server's link carries: the password (Trojan, Shadowsocks) or the user id.
QByteArray credentialOf(const ProxyServer& proxy) {
  if (const auto* v2 = dynamic_cast<const V2rayServer*>(&proxy)) return v2->id().toUtf8();
  const QUrl url(proxy.link());
  if (proxy.kind() == QLatin1String("trojan")) return url.userName().toUtf8();
  const QByteArray user = QByteArray::fromBase64(url.userName().toUtf8(), QByteArray::Base64UrlEncoding);
  return user.mid(user.indexOf(':') + 1);
}

// Files under dir (at any depth) that hold secret, and those that others than the owner may
// open.
QStringList filesHolding(const QString& dir, const QByteArray& secret) {
  QStringList out;
  QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    QFile f(it.next());
    if (f.open(QIODevice::ReadOnly) && f.readAll().contains(secret)) out << it.filePath();
  }
  return out;
}
QStringList filesNotPrivate(const QString& dir) {
  QStringList out;
  QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    struct stat st {};
    if (::stat(path.toLocal8Bit().constData(), &st) == 0 && (st.st_mode & 0777) != 0600)
      out << path + QStringLiteral(" ") + QString::number(st.st_mode & 0777, 8);
  }
  return out;
}

}  // namespace

TEST(CoreWinFixedPorts, ProxyOnlyCarriesTrafficThroughEachServerKind) {
  CoreStage stage;
  const std::function<std::unique_ptr<ProxyServer>()> kinds[] = {
      [] { return std::make_unique<V2rayServer>(V2rayServer::Vmess); },
      [] { return std::make_unique<V2rayServer>(V2rayServer::Vless); },
      [] { return std::make_unique<ShadowsocksServer>(); },
      [] { return std::make_unique<TrojanServer>(); },
  };
  for (const auto& make : kinds) {
    auto proxy = make();
    SCOPED_TRACE(proxy->kind().toStdString());
    Runner r(stage);
    run(r.core.setProxyOnly(true));
    run(r.core.initialize());
    ASSERT_EQ(r.last(), ConnectionStatus::kDisconnected);
    r.statuses.clear();

    run(r.core.start(serverOf(*proxy), {}, false));
    ASSERT_GE(r.statuses.size(), 2);
    EXPECT_EQ(r.statuses.first()->state, ConnectionStatus::kConnecting);
    EXPECT_EQ(r.last(), ConnectionStatus::kConnected);
    EXPECT_EQ(r.steps.first(), t().stepCore());
    EXPECT_TRUE(r.steps.contains(t().stepCheck()));
    EXPECT_EQ(r.steps.last(), std::nullopt);
    EXPECT_TRUE(CoreOs::I().proxyIsOurs());
    EXPECT_TRUE(storedLive(stage.data));
    // The core has read its configuration: the server's secret is in no file of ours, and every
    // file (diagnostics, logs, stores) is the user's only.
    const QByteArray secret = credentialOf(*proxy);
    ASSERT_GE(secret.size(), 8);
    EXPECT_FALSE(QFile::exists(stage.data.dataDir() + QStringLiteral("/xray.json")));
    EXPECT_EQ(filesHolding(stage.data.dataDir(), secret), QStringList());
    EXPECT_EQ(filesNotPrivate(stage.data.dataDir()), QStringList());
    // The attempt's diagnostics log holds its steps and the verdict.
    const QStringList diag = lastDiagLines();
    EXPECT_TRUE(hasLine(diag, QStringLiteral("step: checking"))) << diag.join('\n').toStdString();
    EXPECT_TRUE(hasLine(diag, QStringLiteral("RESULT: traffic passes"))) << diag.join('\n').toStdString();

    // The target by name: it can only be reached through the server.
    const int before = int(r.statuses.size());
    const Fetched got = run(fetch(stage.target.url(QStringLiteral("/bytes/200000")), Via::HttpProxy, cores::kMixedPort));
    EXPECT_EQ(got.status, 200) << got.error.toStdString();
    EXPECT_EQ(got.body.size(), 200000);
    // The watch reports it within a second or two, as totals and as speed.
    ASSERT_TRUE(waitUntil([&] { return r.statuses.last()->download >= 200000; }));
    EXPECT_EQ(r.last(), ConnectionStatus::kConnected);
    EXPECT_GT(r.statuses.last()->upload, 0);
    qint64 down = 0;
    for (qsizetype i = before; i < r.statuses.size(); ++i) down += r.statuses[i]->downSpeed;
    EXPECT_GE(down, 200000);
    // A quiet second shows no speed but keeps the totals.
    const int quiet = int(r.statuses.size());
    ASSERT_TRUE(waitUntil([&] { return r.statuses.size() > quiet + 1; }));
    EXPECT_EQ(r.statuses.last()->downSpeed, 0);
    EXPECT_GE(r.statuses.last()->download, 200000);
    EXPECT_NE(r.statuses.last()->duration, QStringLiteral("00:00:00"));
    EXPECT_GT(run(r.core.connectedDelay()), 0);

    proxy->stop();
    EXPECT_EQ(run(fetch(stage.target.url(QStringLiteral("/page")), Via::HttpProxy, cores::kMixedPort)).status, 0);

    run(r.core.stop());
    EXPECT_EQ(r.last(), ConnectionStatus::kDisconnected);
    EXPECT_FALSE(CoreOs::I().proxyIsOurs());
    EXPECT_FALSE(storedLive(stage.data));
    EXPECT_FALSE(accepting(cores::kMixedPort));
    EXPECT_FALSE(accepting(cores::kXraySocksPort));
    EXPECT_EQ(filesHolding(stage.data.dataDir(), secret), QStringList());
    EXPECT_EQ(filesNotPrivate(stage.data.dataDir()), QStringList());
  }
}

TEST(CoreWinFixedPorts, SingboxEndingAtOnceFailsWithProxyFailedAndLeavesNothing) {
  CoreStage stage;
  // A core folder whose sing-box exits at once beside the real Xray stand-in.
  QTemporaryDir dir;
  ASSERT_TRUE(QFile::link(standInCoreDir() + QStringLiteral("/kestro-xray"), dir.filePath(QStringLiteral("kestro-xray"))));
  {
    QFile box(dir.filePath(QStringLiteral("kestro-singbox")));
    ASSERT_TRUE(box.open(QIODevice::WriteOnly));
    box.write("#!/bin/sh\nexit 1\n");
    box.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  ScopedEnv coreDir("KESTRO_CORE_DIR", dir.path().toUtf8());
  V2rayServer vmess(V2rayServer::Vmess);
  Runner r(stage);
  run(r.core.setProxyOnly(true));
  run(r.core.initialize());

  const auto [kind, message] = failureOf(r.core.start(serverOf(vmess), {}, false));
  EXPECT_EQ(kind, QStringLiteral("CoreError"));
  EXPECT_EQ(message, t().proxyFailed());
  EXPECT_EQ(r.last(), ConnectionStatus::kDisconnected);
  EXPECT_FALSE(r.core.live());
  EXPECT_FALSE(accepting(cores::kXraySocksPort));  // Xray was ended
  EXPECT_FALSE(storedLive(stage.data));
  EXPECT_FALSE(CoreOs::I().proxyIsOurs());  // never switched
  EXPECT_EQ(r.steps.last(), std::nullopt);
}

TEST(CoreWinFixedPorts, XrayThatNeverListensFailsWithCoreFailed) {
  CoreStage stage;
  QTemporaryDir dir;
  // The real sing-box beside it: started together with Xray, it must go with it.
  ASSERT_TRUE(QFile::link(standInCoreDir() + QStringLiteral("/kestro-singbox"), dir.filePath(QStringLiteral("kestro-singbox"))));
  {
    QFile xray(dir.filePath(QStringLiteral("kestro-xray")));
    ASSERT_TRUE(xray.open(QIODevice::WriteOnly));
    xray.write("#!/bin/sh\nexit 3\n");
    xray.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  ScopedEnv coreDir("KESTRO_CORE_DIR", dir.path().toUtf8());
  V2rayServer vmess(V2rayServer::Vmess);
  Runner r(stage);
  run(r.core.setProxyOnly(true));
  run(r.core.initialize());
  const auto [kind, message] = failureOf(r.core.start(serverOf(vmess), {}, false));
  EXPECT_EQ(kind, QStringLiteral("CoreError"));
  EXPECT_EQ(message, t().coreFailed());
  EXPECT_FALSE(storedLive(stage.data));
  // The attempt's diagnostics say what happened to it.
  EXPECT_TRUE(hasLine(lastDiagLines(), QStringLiteral("ended before it accepted on 127.0.0.1:10871"))) << lastDiagLines().join(QLatin1Char('\n')).toStdString();
  EXPECT_FALSE(accepting(cores::kMixedPort));  // sing-box was ended
  EXPECT_FALSE(QFile::exists(stage.data.dataDir() + QStringLiteral("/proxy.json")));
  EXPECT_FALSE(QFile::exists(stage.data.dataDir() + QStringLiteral("/xray.json")));
  EXPECT_FALSE(CoreOs::I().proxyIsOurs());
}

TEST(CoreWinFixedPorts, AServerThatCarriesNothingFailsWithNoTraffic) {
  CoreStage stage;
  // Accepts connections and never answers.
  QTcpServer sink;
  QList<QTcpSocket*> held;
  ASSERT_TRUE(sink.listen(QHostAddress::LocalHost));
  QObject::connect(&sink, &QTcpServer::newConnection, [&] {
    while (QTcpSocket* s = sink.nextPendingConnection()) held.append(s);
  });
  // A Shadowsocks server in name only.
  const QString link = QStringLiteral("ss://") +
                       QString::fromLatin1(QByteArray("chacha20-ietf-poly1305:secret").toBase64(QByteArray::Base64UrlEncoding |
                                                                                                 QByteArray::OmitTrailingEquals)) +
                       QStringLiteral("@127.0.0.1:%1#mute").arg(sink.serverPort());

  Runner r(stage);
  run(r.core.setProxyOnly(true));
  run(r.core.initialize());
  r.core.setCheckFor(2000);
  const auto [kind, message] = failureOf(r.core.start(Server::fromLink(-1, QStringLiteral("mute"), link), {}, false));
  EXPECT_EQ(kind, QStringLiteral("NoTrafficError"));
  EXPECT_EQ(message, t().noTraffic());
  EXPECT_FALSE(held.isEmpty());  // the tunnel really tried the server
  EXPECT_TRUE(hasLine(lastDiagLines(), QStringLiteral("RESULT: no traffic after 2 s")));
  EXPECT_EQ(r.last(), ConnectionStatus::kDisconnected);
  EXPECT_FALSE(accepting(cores::kMixedPort));
  EXPECT_FALSE(CoreOs::I().proxyIsOurs());
  EXPECT_FALSE(storedLive(stage.data));
}

TEST(CoreWinFixedPorts, CancelDuringTheVerificationEndsTheCores) {
  CoreStage stage;
  V2rayServer vmess(V2rayServer::Vmess);
  // A check that never passes on its own, so that the cancel meets it mid-way.
  struct Hanging final : StartCheck {
    QStringList notes;
    bool* verifying;
    explicit Hanging(bool* v) : verifying(v) {}
    void note(const QString& text) override { notes.append(text); }
    QCoro::Task<bool> verify(quint16, QString, std::function<bool()> cancelled, std::optional<QString>, qint64) override {
      *verifying = true;
      while (!cancelled()) co_await sleepFor(20);
      co_return false;
    }
    qint64 downloadTotal() const override { return -1; }
  };
  bool verifying = false;
  std::shared_ptr<Hanging> check;
  Runner r(stage, [&](ProcessRunner&, const Server&, bool) { return check = std::make_shared<Hanging>(&verifying); });
  run(r.core.setProxyOnly(true));
  run(r.core.initialize());

  TaskProbe probe(r.core.start(serverOf(vmess), {}, false));
  while (!verifying) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  EXPECT_TRUE(accepting(cores::kMixedPort));
  run(r.core.cancel());
  while (!probe.done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  EXPECT_TRUE(probe.failed());
  const auto [kind, message] = describe(probe.error());
  EXPECT_EQ(kind, QStringLiteral("Cancelled"));
  EXPECT_EQ(message, QStringLiteral("cancelled"));
  EXPECT_EQ(check->notes.last(), QStringLiteral("cancelled by the user"));
  EXPECT_FALSE(accepting(cores::kMixedPort));
  EXPECT_FALSE(accepting(cores::kXraySocksPort));
  EXPECT_FALSE(storedLive(stage.data));
  EXPECT_EQ(r.last(), ConnectionStatus::kDisconnected);
}

TEST(CoreWinFixedPorts, TheWatchSeesADeadCoreAndDisconnects) {
  CoreStage stage;
  V2rayServer vmess(V2rayServer::Vmess);
  Runner r(stage);
  run(r.core.setProxyOnly(true));
  run(r.core.initialize());
  run(r.core.start(serverOf(vmess), {}, false));
  ASSERT_TRUE(r.core.live());
  CoreOs::I().end(r.core.live()->xray);
  while (CoreOs::I().alive(r.core.live()->xray)) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  run(r.core.watchTick());
  EXPECT_EQ(r.last(), ConnectionStatus::kDisconnected);
  EXPECT_FALSE(r.core.live());
  EXPECT_FALSE(accepting(cores::kMixedPort));  // sing-box ended with it
  EXPECT_FALSE(CoreOs::I().proxyIsOurs());
  EXPECT_FALSE(storedLive(stage.data));
}

TEST(CoreWinFixedPorts, ASecondRunnerAdoptsTheRunningConnection) {
  CoreStage stage;
  V2rayServer vmess(V2rayServer::Vmess);
  Runner first(stage);
  run(first.core.setProxyOnly(true));
  run(first.core.initialize());
  run(first.core.start(serverOf(vmess), {}, false));
  const qint64 since = first.core.live()->since;

  {
    Runner second(stage);
    run(second.core.initialize());
    ASSERT_FALSE(second.statuses.isEmpty());
    EXPECT_EQ(second.statuses.first()->state, ConnectionStatus::kConnected);
    ASSERT_TRUE(second.core.live());
    EXPECT_EQ(second.core.live()->since / 1000, since / 1000);
    EXPECT_EQ(second.core.live()->xray, first.core.live()->xray);
    EXPECT_TRUE(second.core.proxyOnly());
    // It can measure and watch what it adopted.
    run(second.core.watchTick());
    EXPECT_EQ(second.last(), ConnectionStatus::kConnected);
    // The second runner's guard stops the adopted connection.
  }
  EXPECT_FALSE(accepting(cores::kMixedPort));
  EXPECT_FALSE(storedLive(stage.data));
}

TEST(CoreWinFixedPorts, RecordsOfGoneOrForeignProcessesAreCleanedUp) {
  CoreStage stage;
  // A program that now holds the id the record names: it must survive.
  Child stranger(QStringLiteral("/bin/sleep"), {QStringLiteral("60")});
  ASSERT_TRUE(stranger.running());
  ProcessRunner::Live rec;
  rec.link = QStringLiteral("vmess://x");
  rec.since = Clock::I().nowMs() - 5000;
  rec.xray = stranger.pid();
  rec.xrayImage = QStringLiteral("/usr/bin/v2ray");
  rec.box = 0;
  run(stage.data.secure.write(keys::liveRecord, QString::fromUtf8(toJsonBytes(rec.toJson()))));

  Runner r(stage);
  run(r.core.initialize());
  EXPECT_FALSE(r.core.live());
  EXPECT_EQ(r.last(), ConnectionStatus::kDisconnected);
  EXPECT_FALSE(storedLive(stage.data));
  EXPECT_TRUE(stranger.running());
  stranger.stop();

  // A proxy left pointing at us without any record is switched off.
  CoreOs::I().proxyOn();
  Runner again(stage);
  run(again.core.initialize());
  EXPECT_FALSE(CoreOs::I().proxyIsOurs());
}

// ---------------------------------------------------------------- full-VPN mode

namespace {

// Full-VPN mode through the real connection service started for this test. The stand-in
// sing-box brings up no interface, so the diagnostics are told that the tunnel exists.
struct TunStage {
  TunStage() { stage.diag.tunnelUp = [] { return true; }; }
  Service service;
  CoreStage stage{service.socketPath()};
  Json status() { return run(stage.service.call(Json{{"cmd", "status"}}, 3000)); }
  qint64 core() { return jsonInt(status(), "pid"); }
};

}  // namespace

TEST(CoreWinFixedPorts, TunRunsThroughTheServiceAndReusesAMatchingCore) {
  TunStage tun;
  ASSERT_TRUE(tun.service.ready()) << tun.service.process().output().toStdString();
  V2rayServer vmess(V2rayServer::Vmess);
  Runner r(tun.stage);
  run(r.core.setProxyOnly(false));
  run(r.core.initialize());

  run(r.core.start(serverOf(vmess), {QStringLiteral("site:example.ir")}, true));
  EXPECT_EQ(r.last(), ConnectionStatus::kConnected);
  const ProcessRunner::LivePtr first = r.core.live();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->tun);
  EXPECT_EQ(first->box, 0);  // the service's core, not ours
  EXPECT_FALSE(CoreOs::I().proxyIsOurs());
  EXPECT_TRUE(storedLive(tun.stage.data));
  const qint64 core = tun.core();
  ASSERT_GT(core, 0);
  tun.service.track(core);
  // What the service runs is our TUN configuration, leading to our Xray.
  const Json config = parseJson(Service::readAll(tun.service.stateFile(QStringLiteral("tun.json"))).toUtf8());
  EXPECT_EQ(config["inbounds"][0]["type"], "tun");
  EXPECT_NE(config.dump().find("10871"), std::string::npos);
  // Its clash API on 10874 is ours through the secret.
  EXPECT_NO_THROW(run(r.core.clashGet(QString::fromLatin1(cores::kConnectionsPath))));
  const QStringList diag = lastDiagLines();
  EXPECT_TRUE(hasLine(diag, QStringLiteral("step: TUN up (helper)")));
  EXPECT_TRUE(hasLine(diag, QStringLiteral("RESULT: traffic passes")));

  // The same server and bypass again: the running TUN core goes on with its secret.
  run(r.core.start(serverOf(vmess), {QStringLiteral("site:example.ir")}, true));
  EXPECT_EQ(r.last(), ConnectionStatus::kConnected);
  EXPECT_EQ(tun.core(), core);
  EXPECT_EQ(r.core.live()->secret, first->secret);
  EXPECT_NE(r.core.live()->xray, first->xray);  // Xray itself was started anew

  // A reconnect with the kill switch keeps the TUN: no "stop" is sent.
  run(r.core.stop(true));
  EXPECT_EQ(tun.status()["running"], true);
  EXPECT_EQ(tun.core(), core);

  // Another bypass list needs a new core.
  run(r.core.start(serverOf(vmess), {}, false));
  EXPECT_EQ(r.last(), ConnectionStatus::kConnected);
  const qint64 second = tun.core();
  tun.service.track(second);
  EXPECT_NE(second, core);
  EXPECT_NE(r.core.live()->secret, first->secret);

  run(r.core.stop());
  EXPECT_EQ(tun.status()["running"], false);
  EXPECT_FALSE(storedLive(tun.stage.data));
}

TEST(CoreWinFixedPorts, TunWithTheKillSwitchIsAdoptedAndSurvivesADeadXray) {
  TunStage tun;
  ASSERT_TRUE(tun.service.ready()) << tun.service.process().output().toStdString();
  V2rayServer vmess(V2rayServer::Vmess);
  Runner r(tun.stage);
  run(r.core.setProxyOnly(false));
  run(r.core.initialize());
  run(r.core.start(serverOf(vmess), {}, true));
  ASSERT_EQ(r.last(), ConnectionStatus::kConnected);
  const qint64 core = tun.core();
  tun.service.track(core);

  {
    // The app restarted while the service still runs: the connection is adopted.
    Runner again(tun.stage);
    again.leaveRunning = true;
    run(again.core.initialize());
    ASSERT_FALSE(again.statuses.isEmpty());
    EXPECT_EQ(again.statuses.first()->state, ConnectionStatus::kConnected);
    ASSERT_TRUE(again.core.live());
    EXPECT_EQ(again.core.live()->since, r.core.live()->since);
    EXPECT_TRUE(again.core.live()->tun);
  }

  // Xray dies: only Xray ends; the kill switch's TUN and its record stay.
  CoreOs::I().end(r.core.live()->xray);
  ASSERT_TRUE(waitUntil([&] { return r.last() == ConnectionStatus::kDisconnected; }));
  EXPECT_EQ(tun.status()["running"], true);
  EXPECT_EQ(tun.core(), core);
  EXPECT_TRUE(storedLive(tun.stage.data));

  // A later start-up finds the record's Xray gone and cleans up, stopping the TUN too.
  Runner later(tun.stage);
  run(later.core.initialize());
  EXPECT_FALSE(later.core.live());
  EXPECT_EQ(tun.status()["running"], false);
  EXPECT_FALSE(storedLive(tun.stage.data));
}

TEST(CoreWinFixedPorts, TunFailuresOfTheServiceReachTheUser) {
  CoreStage stage;
  V2rayServer vmess(V2rayServer::Vmess);
  const QByteArray refusal = QByteArray(R"({"ok":false,"running":false,"error":")") + QByteArray(200, 'x') + "\"}\n";
  enum class Listener { kNone, kService, kStranger };
  struct Case {
    const char* what;
    Listener listener;
    QByteArray answer;  // what the listener answers (nothing when empty)
    QString text;
  };
  const Case cases[] = {
      {"nothing listens", Listener::kNone, {}, t().helperTitle()},
      {"the service is stuck", Listener::kService, QByteArray(), t().helperStuckTitle()},
      {"a process of another user listens", Listener::kStranger, QByteArray(R"({"ok":true,"running":true})"
                                                                            "\n"),
       t().helperStuckTitle()},
      {"the service cannot start the TUN", Listener::kService, refusal, t().vpnFailed(QString(160, QLatin1Char('x')) + QStringLiteral("…"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QTemporaryDir nowhere;
    std::unique_ptr<FakeService> fake;
    std::unique_ptr<StrangerService> stranger;
    QString socket = nowhere.filePath(QStringLiteral("service.sock"));
    if (c.listener == Listener::kService) {
      fake = std::make_unique<FakeService>(c.answer);
      socket = fake->path();
    } else if (c.listener == Listener::kStranger) {
      stranger = std::make_unique<StrangerService>(c.answer);
      ASSERT_TRUE(stranger->ready());
      socket = stranger->path();
    }
    ServiceClient client({.socket = socket});
    Runner r(stage, nullptr, &client);
    run(r.core.setProxyOnly(false));
    run(r.core.initialize());
    const auto [kind, message] = failureOf(r.core.start(serverOf(vmess), {}, false));
    EXPECT_EQ(kind, QStringLiteral("CoreError"));
    EXPECT_EQ(message, c.text);
    EXPECT_FALSE(accepting(cores::kXraySocksPort));  // Xray was ended
    EXPECT_FALSE(storedLive(stage.data));
    EXPECT_EQ(r.last(), ConnectionStatus::kDisconnected);
    if (stranger) {
      QThread::msleep(1200);  // the stranger reads for a second after each connection
      EXPECT_EQ(stranger->received(), QByteArray());  // nothing reached a stranger
    }
  }
}

// The kill switch keeps the service's TUN for a reconnect (stop(true)). Every way on from there
// that does not hand the service a new configuration must take that TUN down: otherwise it
// routes everything to an Xray that is gone and the machine stays offline after a disconnect.
TEST(CoreWinFixedPorts, ATunKeptForAReconnectNeverOutlivesIt) {
  TunStage tun;
  ASSERT_TRUE(tun.service.ready()) << tun.service.process().output().toStdString();
  V2rayServer vmess(V2rayServer::Vmess);
  // A core folder whose Xray exits at once: a start that fails before the service step.
  QTemporaryDir broken;
  {
    QFile xray(broken.filePath(QStringLiteral("kestro-xray")));
    ASSERT_TRUE(xray.open(QIODevice::WriteOnly));
    xray.write("#!/bin/sh\nexit 3\n");
    xray.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  ASSERT_TRUE(QFile::link(standInCoreDir() + QStringLiteral("/kestro-singbox"), broken.filePath(QStringLiteral("kestro-singbox"))));
  struct Path {
    const char* what;
    std::function<void(Runner&)> then;
  };
  const Path paths[] = {
      {"the reconnect's start fails before the service step",
       [&](Runner& r) {
         ScopedEnv coreDir("KESTRO_CORE_DIR", broken.path().toUtf8());
         EXPECT_EQ(failureOf(r.core.start(serverOf(vmess), {}, true)), std::make_pair(QStringLiteral("CoreError"), t().coreFailed()));
       }},
      {"the reconnect is cancelled", [](Runner& r) { run(r.core.cancel()); }},
      {"the user disconnects instead", [](Runner& r) { run(r.core.stop(false)); }},
      {"the reconnect is to proxy-only mode, then a disconnect",
       [&](Runner& r) {
         run(r.core.setProxyOnly(true));
         run(r.core.start(serverOf(vmess), {}, true));
         EXPECT_EQ(r.last(), ConnectionStatus::kConnected);
         EXPECT_EQ(tun.status()["running"], false);  // gone before the proxy came up
         run(r.core.stop(false));
         run(r.core.setProxyOnly(false));
       }},
  };
  for (const Path& p : paths) {
    SCOPED_TRACE(p.what);
    Runner r(tun.stage);
    run(r.core.setProxyOnly(false));
    run(r.core.initialize());
    run(r.core.start(serverOf(vmess), {}, true));
    ASSERT_EQ(r.last(), ConnectionStatus::kConnected);
    tun.service.track(tun.core());
    run(r.core.stop(true));
    ASSERT_EQ(tun.status()["running"], true);  // kept for the reconnect
    EXPECT_TRUE(r.core.keptTun());
    p.then(r);
    EXPECT_EQ(tun.status()["running"], false);
    EXPECT_FALSE(r.core.keptTun());
    EXPECT_EQ(r.last(), ConnectionStatus::kDisconnected);
  }
  // The watch keeps the TUN when Xray dies under the kill switch; a cancel (what a disconnect
  // does while not connected) takes it down.
  Runner r(tun.stage);
  run(r.core.initialize());
  run(r.core.start(serverOf(vmess), {}, true));
  ASSERT_EQ(r.last(), ConnectionStatus::kConnected);
  tun.service.track(tun.core());
  CoreOs::I().end(r.core.live()->xray);
  ASSERT_TRUE(waitUntil([&] { return r.last() == ConnectionStatus::kDisconnected; }));
  EXPECT_EQ(tun.status()["running"], true);
  run(r.core.cancel());
  EXPECT_EQ(tun.status()["running"], false);
  EXPECT_FALSE(storedLive(tun.stage.data));
}

// What we write needs sing-box 1.12 or newer; an older core is named before anything starts.
TEST(CoreWinFixedPorts, AnOldSingboxIsRefusedWithTheVersionNeeded) {
  CoreStage stage;
  QTemporaryDir dir;
  ASSERT_TRUE(QFile::link(standInCoreDir() + QStringLiteral("/kestro-xray"), dir.filePath(QStringLiteral("kestro-xray"))));
  {
    // The stand-in posing as the release users had a year ago.
    QFile box(dir.filePath(QStringLiteral("kestro-singbox")));
    ASSERT_TRUE(box.open(QIODevice::WriteOnly));
    box.write(QStringLiteral("#!/bin/sh\nKESTRO_STANDIN_SINGBOX_VERSION=1.11.15 exec %1 \"$@\"\n")
                  .arg(standInCoreDir() + QStringLiteral("/kestro-singbox")).toUtf8());
    box.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  ScopedEnv coreDir("KESTRO_CORE_DIR", dir.path().toUtf8());
  V2rayServer vmess(V2rayServer::Vmess);
  for (bool proxyOnly : {true, false}) {
    SCOPED_TRACE(proxyOnly ? "proxy only" : "full VPN");
    Runner r(stage);
    run(r.core.setProxyOnly(proxyOnly));
    run(r.core.initialize());
    EXPECT_EQ(failureOf(r.core.start(serverOf(vmess), {}, false)),
              std::make_pair(QStringLiteral("CoreError"),
                             t().coreTooOld(QStringLiteral("sing-box"), dir.filePath(QStringLiteral("kestro-singbox")),
                                            QStringLiteral("1.11.15"), QStringLiteral("1.12.0")) +
                                 QLatin1Char(' ') + t().coreInstallFix()));
    EXPECT_FALSE(accepting(cores::kXraySocksPort));
    EXPECT_FALSE(accepting(cores::kMixedPort));
    EXPECT_FALSE(storedLive(stage.data));
    EXPECT_EQ(r.last(), ConnectionStatus::kDisconnected);
  }
}

// ---------------------------------------------------------------- WireGuard

namespace {

const char* const kWgPriv = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const char* const kWgPub = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

ServerPtr wgServer(const QString& name, const QString& endpoint) {
  const QString text = QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.7.0.2/32\nDNS = 10.7.0.1\n"
                                      "[Peer]\nPublicKey = %2\nEndpoint = %3\nAllowedIPs = 0.0.0.0/0\n")
                           .arg(QLatin1String(kWgPriv), QLatin1String(kWgPub), endpoint);
  return Server::fromLink(-1, name, WgConfig::toLink(text, name));
}

}  // namespace

// A WireGuard server through the runner in proxy-only mode: its host is looked up, and when
// the look-up fails the address stored from an earlier one is used; the delay comes from the
// clash API; a peer that sends nothing back ends the start with wgNoAnswer.
TEST(CoreWinFixedPorts, WireGuardPeerLookUpDelayAndNoAnswer) {
  CoreStage stage;
  // A name that never resolves, with the address an earlier look-up stored.
  const QString host = QStringLiteral("wg-peer.invalid");
  run(stage.data.prefs().set(keys::wgAddress(host), QStringLiteral("127.0.0.1")));
  const ServerPtr wg = wgServer(QStringLiteral("WG Frankfurt"), host + QStringLiteral(":51820"));
  {
    ScopedEnv reachable("KESTRO_STANDIN_WG_REACHABLE", "1");
    Runner r(stage);
    r.servers = {wg};
    run(r.core.setProxyOnly(true));
    run(r.core.initialize());
    run(r.core.start(wg, {}, false));
    EXPECT_EQ(r.last(), ConnectionStatus::kConnected);
    EXPECT_EQ(r.core.live()->xray, 0);  // no Xray for WireGuard
    EXPECT_TRUE(hasLine(lastDiagLines(), QStringLiteral("step: WG peer 127.0.0.1")));
    // sing-box has read its configuration: the private key is in no file of ours, and the
    // core's log and the diagnostics are the user's only.
    EXPECT_FALSE(QFile::exists(stage.data.dataDir() + QStringLiteral("/proxy.json")));
    EXPECT_TRUE(QFile::exists(stage.data.dataDir() + QStringLiteral("/sing-box.log")));
    EXPECT_EQ(filesHolding(stage.data.dataDir(), kWgPriv), QStringList());
    EXPECT_EQ(filesNotPrivate(stage.data.dataDir()), QStringList());
    // The delay of the running WireGuard server comes through sing-box's clash API.
    EXPECT_GT(run(r.core.connectedDelay()), 0);
    EXPECT_GT(run(r.core.delay(wg, r.servers)), 0);
    EXPECT_TRUE(stage.target.requests().contains(QStringLiteral("https HEAD localhost:%1 /generate_204").arg(stage.target.httpsPort())));
    run(r.core.stop());
  }
  // Nothing stored: the name is left to sing-box.
  const ServerPtr unknown = wgServer(QStringLiteral("WG nowhere"), QStringLiteral("wg-other.invalid:51820"));
  {
    Runner r(stage);
    run(r.core.setProxyOnly(true));
    run(r.core.initialize());
    r.core.setCheckFor(2000);
    // The peer never answers: no byte came back, so the user is told which server it was.
    EXPECT_EQ(failureOf(r.core.start(unknown, {}, false)),
              std::make_pair(QStringLiteral("NoTrafficError"), t().wgNoAnswer(QStringLiteral("WG nowhere"))));
    EXPECT_TRUE(hasLine(lastDiagLines(), QStringLiteral("step: WG peer left to sing-box")));
    EXPECT_FALSE(accepting(cores::kMixedPort));
    EXPECT_FALSE(storedLive(stage.data));
    EXPECT_EQ(filesHolding(stage.data.dataDir(), kWgPriv), QStringList());
  }
}

// In full-VPN mode a WireGuard tunnel is also proved by a DNS question through it (the HTTP
// probes are made to fail here, so only the DNS answer can pass the check).
TEST(CoreWinFixedPorts, WireGuardInTunModeIsProvedByTheDnsProbe) {
  ScopedEnv reachable("KESTRO_STANDIN_WG_REACHABLE", "1");  // before the service starts its core
  TunStage tun;
  ASSERT_TRUE(tun.service.ready()) << tun.service.process().output().toStdString();
  QUdpSocket dns;
  ASSERT_TRUE(dns.bind(QHostAddress::LocalHost, 0));
  int questions = 0;
  QObject::connect(&dns, &QUdpSocket::readyRead, &dns, [&] {
    while (dns.hasPendingDatagrams()) {
      QHostAddress from;
      quint16 port = 0;
      QByteArray d(dns.pendingDatagramSize(), '\0');
      dns.readDatagram(d.data(), d.size(), &from, &port);
      ++questions;
      d[2] = char(0x81);
      d[3] = char(0x80);
      d[7] = char(1);  // one answer
      dns.writeDatagram(d, from, port);
    }
  });
  ScopedEnv probe("KESTRO_DNS_PROBE", QByteArray("127.0.0.1:") + QByteArray::number(dns.localPort()));
  const QByteArray refused = QByteArray("http://127.0.0.1:") + QByteArray::number(freePort());
  ScopedEnv http("KESTRO_CHECK_HTTP_URL", refused + "/generate_204");
  ScopedEnv trace("KESTRO_TRACE_URL", refused + "/cdn-cgi/trace");
  const ServerPtr wg = wgServer(QStringLiteral("WG home"), QStringLiteral("127.0.0.1:51820"));
  Runner r(tun.stage);
  run(r.core.setProxyOnly(false));
  run(r.core.initialize());
  r.core.setCheckFor(5000);
  run(r.core.start(wg, {}, false));
  tun.service.track(tun.core());
  EXPECT_EQ(r.last(), ConnectionStatus::kConnected);
  EXPECT_GT(questions, 0);
  EXPECT_TRUE(hasLine(lastDiagLines(), QStringLiteral("DNS through the tunnel → answer"))) << lastDiagLines().join('\n').toStdString();
  // What the service runs is the WireGuard endpoint, no Xray.
  const Json config = parseJson(Service::readAll(tun.service.stateFile(QStringLiteral("tun.json"))).toUtf8());
  EXPECT_EQ(config["endpoints"][0]["type"], "wireguard");
  EXPECT_EQ(r.core.live()->xray, 0);
  run(r.core.stop());
  EXPECT_EQ(tun.status()["running"], false);
}

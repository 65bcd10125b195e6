// kestro-cli's connection commands as a user runs them: a real VLESS server's link imported,
// measured, connected in proxy-only mode through the stand-in cores, a page fetched through
// 127.0.0.1:10870, and the tunnel adopted and ended by later runs. Real processes, a private
// data folder and a real keyring (with-keyring.sh). Uses the product's fixed ports.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>

#include "kit/json.h"
#include "kit/secure_store.h"
#include "l10n/lookup.h"
#include "keyring/cli_fixture.h"
#include "support/harness.h"
#include "test_support.h"
#include "engine/process_runner.h"
#include "engine/cores.h"

using namespace kestro;
using namespace kestro::test;

namespace {

using Result = CliResult;

class VpnCliFixedPorts : public CliFixture {
 protected:
  void SetUp() override {
    // One keyring serves the whole run; every test starts without configs or a remembered server.
    for (const char* key : {"local_services", "server_link", "live_link", "win_live"}) run(SecureStore::I().remove(QString::fromLatin1(key)));
  }

  // Starts `connect --stay` and waits until it prints `until`.
  QByteArray startStay(const QStringList& extra, const QByteArray& until) {
    _stay = std::make_unique<QProcess>();
    _stay->setProcessEnvironment(env());
    _stay->start(QStringLiteral(KESTRO_CLI_PATH), QStringList{QStringLiteral("connect"), QStringLiteral("--stay")} + extra);
    return readStay(until);
  }
  // What the running `connect --stay` prints until `until` (or it ends, or 60 s pass).
  QByteArray readStay(const QByteArray& until, QByteArray said = {}) {
    QElapsedTimer waited;
    waited.start();
    while (!said.contains(until) && waited.elapsed() < 60'000 && _stay->state() != QProcess::NotRunning) {
      _stay->waitForReadyRead(500);
      said += _stay->readAllStandardOutput();
    }
    return said;
  }

  void TearDown() override {
    // Whatever the outcome, nothing of ours stays up.
    if (_stay && _stay->state() != QProcess::NotRunning) {
      _stay->kill();
      _stay->waitForFinished();
    }
    cli({QStringLiteral("disconnect")});
  }

  std::unique_ptr<QProcess> _stay;
};

bool accepting(quint16 port) { return run(cores::accepts(port, 300)); }

}  // namespace

TEST_F(VpnCliFixedPorts, ImportPingConnectFetchStatusAndDisconnect) {
  // On 127.0.0.2: an import drops 127.0.0.1 entries (services list their status that way).
  V2rayServer server(V2rayServer::Vless, QStringLiteral("127.0.0.2"));
  const QString link = server.link().section(QLatin1Char('#'), 0, 0) + QStringLiteral("#%F0%9F%87%A9%F0%9F%87%AA%20Germany%202");

  // No config yet: the controller's own text, in the language asked for.
  Result r = cli({QStringLiteral("connect"), QStringLiteral("--lang"), QStringLiteral("en")});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.trimmed(), lookupL10n(u"en").noServers());

  ASSERT_EQ(cli({QStringLiteral("mode"), QStringLiteral("proxy")}).code, 0);
  EXPECT_EQ(cli({QStringLiteral("mode")}).out.trimmed(), QStringLiteral("proxy"));
  r = cli({QStringLiteral("import"), link});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();

  // The server as the interface shows it: flag apart, name translated (Persian by default).
  Json servers = cliJson({QStringLiteral("servers"), QStringLiteral("--json")});
  ASSERT_EQ(servers.size(), 1u) << servers.dump();
  EXPECT_EQ(servers[0]["flag"], "🇩🇪");
  EXPECT_EQ(servers[0]["name"], "آلمان ۲");
  EXPECT_TRUE(servers[0]["ping"].is_null());
  servers = cliJson({QStringLiteral("servers"), QStringLiteral("--json"), QStringLiteral("--lang"), QStringLiteral("en")});
  EXPECT_EQ(servers[0]["name"], "Germany 2");

  // ping measures through the tester; a later run still shows the figure.
  servers = cliJson({QStringLiteral("ping"), QStringLiteral("--json")});
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_GE(servers[0]["ping"].get<int>(), 1) << servers.dump();
  servers = cliJson({QStringLiteral("servers"), QStringLiteral("--json")});
  EXPECT_GE(servers[0]["ping"].get<int>(), 1) << servers.dump();
  EXPECT_FALSE(accepting(10900));  // the tester's Xray was ended

  // connect returns once traffic passes and leaves the tunnel up.
  r = cli({QStringLiteral("connect")});
  ASSERT_EQ(r.code, 0) << r.out.toStdString() << r.err.toStdString();
  EXPECT_TRUE(r.out.contains(QStringLiteral("CONNECTED"))) << r.out.toStdString();
  const Fetched page = run(fetch(_target.url(QStringLiteral("/page")), Via::HttpProxy, cores::kMixedPort));
  EXPECT_EQ(page.status, 200) << page.error.toStdString();
  EXPECT_TRUE(page.body.contains("Kestro test page"));
  EXPECT_TRUE(_target.requests().join(QLatin1Char('\n')).contains(QStringLiteral(" /page"))) << _target.requests().join(QLatin1Char('\n')).toStdString();

  // A later run adopts the tunnel.
  Json status = cliJson({QStringLiteral("status"), QStringLiteral("--json")});
  EXPECT_EQ(status["state"], "CONNECTED") << status.dump();
  EXPECT_EQ(status["mode"], "proxy");
  EXPECT_EQ(status["flag"], "🇩🇪");
  EXPECT_GT(status["download"].get<qint64>(), 0) << status.dump();

  r = cli({QStringLiteral("disconnect")});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(r.out.trimmed(), QStringLiteral("disconnected"));
  EXPECT_FALSE(accepting(cores::kMixedPort));
  EXPECT_EQ(cliJson({QStringLiteral("status"), QStringLiteral("--json")})["state"], "DISCONNECTED");
  EXPECT_EQ(cli({QStringLiteral("disconnect")}).out.trimmed(), QStringLiteral("not connected"));

  // connect --stay: the watch prints every second; other writers are refused meanwhile.
  _stay = std::make_unique<QProcess>();
  _stay->setProcessEnvironment(env());
  _stay->start(QStringLiteral(KESTRO_CLI_PATH), {QStringLiteral("connect"), QStringLiteral("--stay")});
  QByteArray said;
  QElapsedTimer waited;
  waited.start();
  while (!said.contains("CONNECTED  ") && waited.elapsed() < 60'000 && _stay->state() != QProcess::NotRunning) {
    _stay->waitForReadyRead(500);
    said += _stay->readAllStandardOutput();
  }
  ASSERT_TRUE(said.contains("CONNECTED  ")) << said.toStdString() << _stay->readAllStandardError().toStdString();
  EXPECT_EQ(run(fetch(_target.url(QStringLiteral("/page")), Via::HttpProxy, cores::kMixedPort)).status, 200);

  r = cli({QStringLiteral("disconnect")});
  EXPECT_EQ(r.code, 3);
  EXPECT_TRUE(r.err.contains(QStringLiteral("is using the Kestro data folder"))) << r.err.toStdString();
  EXPECT_EQ(cli({QStringLiteral("policy"), QStringLiteral("kill-switch"), QStringLiteral("on")}).code, 3);
  status = cliJson({QStringLiteral("status"), QStringLiteral("--json")});
  EXPECT_EQ(status["state"], "CONNECTED") << status.dump();
  EXPECT_TRUE(status.contains("managed_by"));
  EXPECT_TRUE(accepting(cores::kMixedPort));  // a read-only look changes nothing

  // SIGTERM: a clean disconnect.
  ::kill(pid_t(_stay->processId()), SIGTERM);
  ASSERT_TRUE(_stay->waitForFinished(30'000));
  said += _stay->readAllStandardOutput();
  EXPECT_EQ(_stay->exitCode(), 0) << said.toStdString();
  EXPECT_TRUE(said.trimmed().endsWith("DISCONNECTED")) << said.toStdString();
  EXPECT_FALSE(accepting(cores::kMixedPort));

  // The policies, now that nobody else holds the data.
  EXPECT_EQ(cli({QStringLiteral("policy"), QStringLiteral("kill-switch"), QStringLiteral("on")}).code, 0);
  r = cli({QStringLiteral("policy")});
  EXPECT_EQ(r.out, QStringLiteral("kill-switch on\nsmart on\nauto-connect off\n"));
  EXPECT_EQ(cli({QStringLiteral("policy"), QStringLiteral("smart"), QStringLiteral("maybe")}).code, 2);
}

TEST_F(VpnCliFixedPorts, StayReconnectsWithTheKillSwitchAndEndsWithoutIt) {
  V2rayServer server(V2rayServer::Vless, QStringLiteral("127.0.0.2"));
  ASSERT_EQ(cli({QStringLiteral("mode"), QStringLiteral("proxy")}).code, 0);
  ASSERT_EQ(cli({QStringLiteral("import"), server.link()}).code, 0);
  ASSERT_EQ(cli({QStringLiteral("policy"), QStringLiteral("kill-switch"), QStringLiteral("on")}).code, 0);
  const L10n& en = lookupL10n(u"en");
  // The core the runner started, as its record names it (this process shares the keyring).
  const auto xrayPid = [] {
    const auto raw = run(SecureStore::I().read(keys::liveRecord));
    return raw ? jsonInt(parseJson(*raw), "xray") : 0;
  };

  QByteArray said = startStay({QStringLiteral("--lang"), QStringLiteral("en")}, "CONNECTED  ");
  ASSERT_TRUE(said.contains("CONNECTED  ")) << said.toStdString() << _stay->readAllStandardError().toStdString();
  qint64 pid = xrayPid();
  ASSERT_GT(pid, 0);
  ::kill(pid_t(pid), SIGKILL);
  // The watch sees the core gone; the kill switch brings the connection back at once.
  said = readStay(en.droppedReconnecting().toUtf8());
  ASSERT_TRUE(said.contains(en.droppedReconnecting().toUtf8())) << said.toStdString();
  const qsizetype dropped = said.indexOf(en.droppedReconnecting().toUtf8());
  said = readStay("CONNECTED · ", said.mid(dropped));
  ASSERT_TRUE(said.contains("CONNECTED · ")) << said.toStdString();
  EXPECT_NE(xrayPid(), pid);
  EXPECT_EQ(run(fetch(_target.url(QStringLiteral("/page")), Via::HttpProxy, cores::kMixedPort)).status, 200);
  ::kill(pid_t(_stay->processId()), SIGINT);
  ASSERT_TRUE(_stay->waitForFinished(30'000));
  EXPECT_EQ(_stay->exitCode(), 0);

  // Without the kill switch a dead core ends the connection, and the command with it.
  ASSERT_EQ(cli({QStringLiteral("policy"), QStringLiteral("kill-switch"), QStringLiteral("off")}).code, 0);
  said = startStay({}, "CONNECTED  ");
  ASSERT_TRUE(said.contains("CONNECTED  ")) << said.toStdString();
  pid = xrayPid();
  ASSERT_GT(pid, 0);
  ::kill(pid_t(pid), SIGKILL);
  ASSERT_TRUE(_stay->waitForFinished(30'000));
  EXPECT_EQ(_stay->exitCode(), 1);
  EXPECT_TRUE(_stay->readAllStandardError().contains("the connection ended"));
  EXPECT_FALSE(accepting(cores::kMixedPort));
}

// The real kestro under Xvfb, signed in against the backend's stand-in program, driven through
// the accessibility tree by drive_servers.py: a share link typed into the add sheet shows up in
// the servers list under its name, its tile's Connect button connects in proxy-only mode
// through a real VLESS server on loopback (a page is fetched through the tunnel), and the
// config is deleted from the services tab, which disconnects first. Real processes, a private
// data folder, the keyring of the session servers_e2e.sh made. Uses the product's fixed ports.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <cstdio>

#include "keyring/backend_program.h"
#include "keyring/cli_fixture.h"
#include "support/harness.h"
#include "test_support.h"

using namespace kestro;
using namespace kestro::test;

namespace {

const QString kMail = QStringLiteral("nika@example.com");
const QString kPassword = QStringLiteral("kestro-Nika-1");

// A signed-in account without services of its own: the servers list shows only what is added.
Json world() {
  return Json{{"accounts", Json::array({Json{{"email", toStd(kMail)},
                                             {"password", toStd(kPassword)},
                                             {"me", Json{{"id", 42}, {"name", "Nika"}, {"username", "nika"}, {"balance", 0}}},
                                             {"services", Json::array()}}})}};
}

class ServersEndToEndFixedPorts : public CliFixture {
 protected:
  void extraEnv(QProcessEnvironment& e) const override {
    if (_backend)
      for (auto it = _backend->env().constBegin(); it != _backend->env().constEnd(); ++it) e.insert(it.key(), it.value());
  }
  QString appLog() const {
    QFile f(_home.path() + QStringLiteral("/Kestro/app.log"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  std::unique_ptr<BackendProgram> _backend;
};

}  // namespace

TEST_F(ServersEndToEndFixedPorts, ImportConnectByItsTileAndDelete) {
  if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs the X display of servers_e2e.sh";
  V2rayServer server(V2rayServer::Vless, QStringLiteral("127.0.0.14"));
  _backend = std::make_unique<BackendProgram>(world());
  ASSERT_TRUE(_backend->ready()) << _backend->log().toStdString();

  // English texts, proxy-only mode, and signed in as a user of the app is: with a token the
  // splash goes to the home shell.
  QDir().mkpath(_home.path() + QStringLiteral("/Kestro"));
  QFile prefs(_home.path() + QStringLiteral("/Kestro/prefs.json"));
  ASSERT_TRUE(prefs.open(QIODevice::WriteOnly));
  prefs.write(R"({"lang":"en"})");
  prefs.close();
  ASSERT_EQ(cli({QStringLiteral("mode"), QStringLiteral("proxy")}).code, 0);
  const CliResult login = cli({QStringLiteral("login"), QStringLiteral("--email"), kMail}, (kPassword + QLatin1Char('\n')).toUtf8());
  ASSERT_EQ(login.code, 0) << login.out.toStdString() << login.err.toStdString();

  // The share link names its server; the link's own name is what the tile shows.
  QString link = server.link();
  link = link.left(link.indexOf(QLatin1Char('#'))) + QStringLiteral("#Loopback%20VLESS");

  QProcessEnvironment e = env();
  e.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
  e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  QProcess app;
  app.setProcessEnvironment(e);
  app.setProcessChannelMode(QProcess::ForwardedChannels);
  app.start(QStringLiteral(KESTRO_APP_PATH), {});
  ASSERT_TRUE(app.waitForStarted());

  QProcess driver;
  driver.setProcessEnvironment(e);
  driver.setProcessChannelMode(QProcess::MergedChannels);
  driver.start(QStringLiteral("/usr/bin/python3"),
               {QStringLiteral(KESTRO_DRIVE_SERVERS), QString::number(app.processId()), link, QStringLiteral("Loopback VLESS"),
                _target.url(QStringLiteral("/page"))});
  const bool ended = driver.waitForFinished(150'000);
  const QString said = QString::fromUtf8(driver.readAll());
  if (!ended) driver.kill();
  driver.waitForFinished();
  std::printf("%s", qPrintable(said));

  // The app ends as the desktop ends it; it disconnects on the way out.
  app.terminate();
  if (!app.waitForFinished(20'000)) {
    app.kill();
    app.waitForFinished();
  }
  EXPECT_TRUE(ended) << said.toStdString();
  EXPECT_EQ(driver.exitCode(), 0) << said.toStdString() << "\napp log:\n" << appLog().toStdString();
  EXPECT_TRUE(said.contains(QLatin1String("PASS"))) << said.toStdString();
  // The page came through the tunnel to the target.
  EXPECT_TRUE(_target.requests().join(QLatin1Char('\n')).contains(QStringLiteral(" /page"))) << _target.requests().join(u'\n').toStdString();
  // The config is gone from the store as well.
  const Json services = cliJson({QStringLiteral("services"), QStringLiteral("--json")});
  EXPECT_TRUE(services["services"].empty()) << services.dump();
}

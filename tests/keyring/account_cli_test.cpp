// kestro-cli with an account, as a user runs it: signed in with e-mail, password and two-step
// code against the backend's stand-in program, the bought services listed, a bought service
// whose server is a real VLESS server on loopback connected through the stand-in cores and a
// page fetched through the tunnel, then a sign-out that leaves no token, cache or bought
// server behind. Real processes, a private data folder and a real keyring (with-keyring.sh).
// Uses the product's fixed ports.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>

#include "engine/cores.h"
#include "kit/json.h"
#include "kit/secure_store.h"
#include "keyring/backend_program.h"
#include "keyring/cli_fixture.h"
#include "support/harness.h"
#include "test_support.h"

using namespace kestro;
using namespace kestro::test;

namespace {

using Result = CliResult;

const QString kMail = QStringLiteral("sara@example.com");
const QString kPassword = QStringLiteral("kestro-Sara-۱۴۰۳");  // typed on a Persian keyboard
const QString kCode = QStringLiteral("246810");

class AccountCliFixedPorts : public CliFixture {
 protected:
  void SetUp() override {
    for (const char* key : {"local_services", "server_link", "live_link", "win_live", "wg_good", "app_token", "services_cache"})
      run(SecureStore::I().remove(QString::fromLatin1(key)));
  }
  void TearDown() override { cli({QStringLiteral("disconnect")}); }

  // The backend's stand-in's environment, over the common one.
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

bool accepting(quint16 port) { return run(cores::accepts(port, 300)); }

Json world(const QString& link) {
  Json services = Json::array();
  services.push_back(Json{{"id", 501},
                          {"name", "Gold 50"},
                          {"type", "⭐ Gold"},
                          {"status", "active"},
                          {"expires_at", "2099-01-01T00:00:00Z"},
                          {"total_gb", 50},
                          {"used_gb", 12.5},
                          {"left_gb", 37.5},
                          {"servers", Json::array({Json{{"name", "🇩🇪 Germany 1"}, {"link", toStd(link)}}})}});
  services.push_back(Json{{"id", 502},
                          {"name", "Last year"},
                          {"status", "active"},
                          {"expires_at", "2020-01-01T00:00:00Z"},
                          {"servers", Json::array({Json{{"name", "old"}, {"link", toStd(link)}}})}});
  return Json{{"accounts", Json::array({Json{{"email", toStd(kMail)},
                                             {"password", "kestro-Sara-1403"},
                                             {"totp", toStd(kCode)},
                                             {"me", Json{{"id", 9001}, {"name", "Sara"}, {"username", "sara"}, {"balance", 250000}}},
                                             {"services", services}}})}};
}

}  // namespace

TEST_F(AccountCliFixedPorts, SignInListConnectThroughABoughtServiceAndSignOut) {
  V2rayServer server(V2rayServer::Vless, QStringLiteral("127.0.0.12"));
  _backend = std::make_unique<BackendProgram>(world(server.link()));
  ASSERT_TRUE(_backend->ready()) << _backend->log().toStdString();

  // Not signed in: nothing to show, and a wrong password says so with the hint.
  EXPECT_EQ(cli({QStringLiteral("account")}).code, 1);
  Result r = cli({QStringLiteral("login"), QStringLiteral("--email"), kMail, QStringLiteral("--lang"), QStringLiteral("en")},
                 "not-the-password\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.contains(QStringLiteral("اشتباه"))) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(QStringLiteral("Forgot password?"))) << r.err.toStdString();

  // The password in Persian digits is tried again in ASCII digits; the two-step code is asked
  // for and read from the next line.
  r = cli({QStringLiteral("login"), QStringLiteral("--email"), QStringLiteral("  Sara@Example.com ")},
          (kPassword + QLatin1Char('\n') + kCode + QLatin1Char('\n')).toUtf8());
  ASSERT_EQ(r.code, 0) << r.out.toStdString() << r.err.toStdString();
  EXPECT_TRUE(r.out.contains(QStringLiteral("signed in as Sara (@sara)"))) << r.out.toStdString();
  const std::optional<QString> token = run(SecureStore::I().read(QStringLiteral("app_token")));
  ASSERT_TRUE(token && !token->isEmpty());

  Json account = cliJson({QStringLiteral("account"), QStringLiteral("--json")});
  EXPECT_EQ(account["balance"], 250000);

  // Bought and local together: an imported config joins the account's services.
  ASSERT_EQ(cli({QStringLiteral("import"), QStringLiteral("vless://b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.13:9?security=none#mine")}).code, 0);
  Json services = cliJson({QStringLiteral("services"), QStringLiteral("--json")});
  ASSERT_EQ(services["services"].size(), 3u) << services.dump();
  EXPECT_TRUE(services["fresh"].get<bool>());
  EXPECT_EQ(services["services"][0]["id"], 501);
  EXPECT_EQ(services["services"][0]["left_gb"], 37.5);
  EXPECT_EQ(services["services"][1]["status"], "finished");  // its end date has passed
  EXPECT_EQ(services["services"][1]["servers"], 0);
  EXPECT_TRUE(services["services"][2]["local"].get<bool>());
  // The import chose the local config; the bought one is chosen by hand.
  EXPECT_TRUE(services["services"][2]["selected"].get<bool>());
  EXPECT_EQ(cli({QStringLiteral("use"), QStringLiteral("502")}).code, 1);
  ASSERT_EQ(cli({QStringLiteral("use"), QStringLiteral("501")}).code, 0);

  // Connect through the bought service: the page comes through the tunnel.
  ASSERT_EQ(cli({QStringLiteral("mode"), QStringLiteral("proxy")}).code, 0);
  r = cli({QStringLiteral("connect")});
  ASSERT_EQ(r.code, 0) << r.out.toStdString() << r.err.toStdString();
  const Fetched page = run(fetch(_target.url(QStringLiteral("/page")), Via::HttpProxy, cores::kMixedPort));
  EXPECT_EQ(page.status, 200) << page.error.toStdString();
  Json status = cliJson({QStringLiteral("status"), QStringLiteral("--json")});
  EXPECT_EQ(status["state"], "CONNECTED");
  EXPECT_EQ(status["flag"], "🇩🇪") << status.dump();

  // Sign-out: disconnected, the backend told, nothing of the account left here.
  r = cli({QStringLiteral("logout")});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_FALSE(accepting(cores::kMixedPort));
  for (const char* key : {"app_token", "services_cache", "live_link", "server_link", "wg_good"})
    EXPECT_FALSE(run(SecureStore::I().read(QString::fromLatin1(key))).has_value()) << key;
  QFile prefs(_home.path() + QStringLiteral("/Kestro/prefs.json"));
  ASSERT_TRUE(prefs.open(QIODevice::ReadOnly));
  EXPECT_FALSE(parseJson(prefs.readAll()).contains("me_cache"));
  QElapsedTimer waited;
  waited.start();
  while (!_backend->log().contains(QStringLiteral("/api/app/logout")) && waited.elapsed() < 10'000) QThread::msleep(50);
  EXPECT_TRUE(_backend->log().contains(QStringLiteral("/api/app/logout"))) << _backend->log().toStdString();
  services = cliJson({QStringLiteral("services"), QStringLiteral("--json")});
  ASSERT_EQ(services["services"].size(), 1u) << services.dump();
  EXPECT_TRUE(services["services"][0]["local"].get<bool>());
  EXPECT_EQ(cli({QStringLiteral("account")}).code, 1);
  EXPECT_EQ(cliJson({QStringLiteral("status"), QStringLiteral("--json")})["state"], "DISCONNECTED");

  // Neither the token, the password nor the code reached the log.
  const QString log = appLog();
  EXPECT_FALSE(log.isEmpty());
  for (const QString& secret : {*token, kPassword, QStringLiteral("kestro-Sara-1403"), kCode})
    EXPECT_FALSE(log.contains(secret)) << secret.toStdString() << " in\n" << log.toStdString();
  const Result report = cli({QStringLiteral("report")});
  for (const QString& secret : {*token, kPassword, QStringLiteral("kestro-Sara-1403"), kCode}) EXPECT_FALSE(report.out.contains(secret));
}

TEST_F(AccountCliFixedPorts, TelegramAndBrowserSignIns) {
  Json w = Json{{"accounts", Json::array({Json{{"email", "tg@example.com"}, {"telegram", true}, {"me", Json{{"id", 1}, {"name", "Ali"}}}},
                                          Json{{"email", "g@example.com"},
                                               {"google_code", "g-code-77"},
                                               {"totp", "112233"},
                                               {"me", Json{{"id", 2}, {"name", "Reza"}}}}})}};

  // Ctrl-C while waiting for the bot ends the wait cleanly, signed out.
  _backend = std::make_unique<BackendProgram>(w);
  ASSERT_TRUE(_backend->ready());
  QProcess waiting;
  waiting.setProcessEnvironment(env());
  waiting.start(QStringLiteral(KESTRO_CLI_PATH), {QStringLiteral("login"), QStringLiteral("--telegram"), QStringLiteral("--lang"), QStringLiteral("en")});
  QByteArray said;
  QElapsedTimer waited;
  waited.start();
  while (!said.contains("Waiting for confirmation") && waited.elapsed() < 20'000 && waiting.state() != QProcess::NotRunning) {
    waiting.waitForReadyRead(200);
    said += waiting.readAllStandardOutput();
  }
  ASSERT_TRUE(said.contains("Waiting for confirmation")) << said.toStdString() << waiting.readAllStandardError().toStdString();
  // The bot's link, and the same as a QR code of block characters.
  EXPECT_TRUE(said.contains("https://t.me/KestroBot?start=app_")) << said.toStdString();
  EXPECT_TRUE(QString::fromUtf8(said).contains(QChar(0x2588)));
  ::kill(pid_t(waiting.processId()), SIGINT);
  ASSERT_TRUE(waiting.waitForFinished(10'000));
  EXPECT_EQ(waiting.exitCode(), 1);
  EXPECT_TRUE(waiting.readAllStandardError().contains("cancelled"));
  EXPECT_FALSE(run(SecureStore::I().read(QStringLiteral("app_token"))).has_value());

  // Confirmed in the bot (here: by the stand-in after two polls): signed in.
  w["options"] = Json{{"tg_confirm_after_polls", 2}};
  _backend = std::make_unique<BackendProgram>(w);
  ASSERT_TRUE(_backend->ready());
  Result r = cli({QStringLiteral("login"), QStringLiteral("--telegram")});
  ASSERT_EQ(r.code, 0) << r.out.toStdString() << r.err.toStdString();
  EXPECT_TRUE(r.out.contains(QStringLiteral("signed in as Ali"))) << r.out.toStdString();
  ASSERT_EQ(cli({QStringLiteral("logout")}).code, 0);

  // The browser's code, with the two-step code it asks for.
  r = cli({QStringLiteral("login"), QStringLiteral("--code"), QStringLiteral("g-code-77")}, "۱۱۲۲۳۳\n");
  ASSERT_EQ(r.code, 0) << r.out.toStdString() << r.err.toStdString();
  EXPECT_TRUE(r.out.contains(QStringLiteral("signed in as Reza"))) << r.out.toStdString();
  EXPECT_EQ(cliJson({QStringLiteral("account"), QStringLiteral("--json")})["id"], 2);
  // A code that was used or never issued is refused with the backend's text.
  ASSERT_EQ(cli({QStringLiteral("logout")}).code, 0);
  r = cli({QStringLiteral("login"), QStringLiteral("--code"), QStringLiteral("made-up")}, "112233\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_FALSE(r.err.trimmed().isEmpty());
}

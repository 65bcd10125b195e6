// kestro-cli keeping current, as a user runs it against the backend's stand-in program: one
// round of the account's long poll (the stamp, a support message, then the move that a change
// of the account makes), and the update check that says what the backend offers and why this
// app does not take it. Real processes, a private data folder and a real keyring.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>

#include "keyring/backend_program.h"
#include "keyring/cli_fixture.h"
#include "kit/http_client.h"
#include "kit/secure_store.h"
#include "test_support.h"

using namespace kestro;
using namespace kestro::test;

namespace {

const QString kMail = QStringLiteral("nima@example.com");

Json world(const char* sha256 = "auto") {
  return Json{{"accounts", Json::array({Json{{"email", toStd(kMail)},
                                             {"password", "pw-nima-2027"},
                                             {"support", 1},
                                             {"me", Json{{"id", 77}, {"name", "Nima"}}},
                                             {"services", Json::array({Json{{"id", 9}, {"name", "Silver"}, {"status", "active"}}})}}})},
              {"stamp", "a1-m1"},
              {"windows_latest", Json{{"versionCode", 121},
                                      {"versionName", "1.2.1"},
                                      {"exe_url", "{origin}/dl/Kestro-Setup-121.exe"},
                                      {"sha256", sha256},
                                      {"min_supported_versionCode", 100}}},
              {"files", Json{{"/dl/Kestro-Setup-121.exe", "the installer's stand-in bytes"}}},
              {"options", Json{{"stamp_hold_ms", 60'000}}}};
}

class CurrentCli : public CliFixture {
 protected:
  void SetUp() override {
    for (const char* key : {"app_token", "services_cache"}) run(SecureStore::I().remove(QString::fromLatin1(key)));
  }
  void extraEnv(QProcessEnvironment& e) const override {
    if (_backend)
      for (auto it = _backend->env().constBegin(); it != _backend->env().constEnd(); ++it) e.insert(it.key(), it.value());
  }
  // A control request to the stand-in program (what a test does in-process).
  int control(const QString& path, const QByteArray& body) {
    const QMap<QString, QString>& env = _backend->env();
    ScopedEnv ca("KESTRO_CA_FILE", env.value(QStringLiteral("KESTRO_CA_FILE")).toUtf8());
    HttpClient http;
    const QHostAddress host(env.value(QStringLiteral("KESTRO_MAIN_DOMAIN_IPS")).section(QLatin1Char(','), 0, 0));
    http.setConnectionSetup([host](QString, int) -> QCoro::Task<QHostAddress> { co_return host; });
    HttpRequest request(QUrl(QStringLiteral("https://%1:%2%3")
                                 .arg(env.value(QStringLiteral("KESTRO_MAIN_DOMAIN")), env.value(QStringLiteral("KESTRO_BACKEND_PORT")), path)),
                        "POST");
    request.body = body;
    request.headers << qMakePair(QByteArray("Content-Type"), QByteArray("application/json"));
    return run([](HttpClient& c, HttpRequest r) -> QCoro::Task<int> {
      HttpResponse response = co_await c.send(std::move(r));
      co_await response.readAll();
      co_return response.status();
    }(http, request));
  }
  void signIn() {
    const CliResult r = cli({QStringLiteral("login"), QStringLiteral("--email"), kMail}, "pw-nima-2027\n");
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
  }

  std::unique_ptr<BackendProgram> _backend;
};

}  // namespace

TEST_F(CurrentCli, SyncPrintsTheStampASupportMessageAndWhatTheNextMoveChanged) {
  _backend = std::make_unique<BackendProgram>(world());
  ASSERT_TRUE(_backend->ready()) << _backend->log().toStdString();
  EXPECT_EQ(cli({QStringLiteral("sync")}).code, 1);  // signed out: nothing to poll
  signIn();

  QProcess sync;
  sync.setProcessEnvironment(env());
  sync.start(QStringLiteral(KESTRO_CLI_PATH), {QStringLiteral("sync"), QStringLiteral("--lang"), QStringLiteral("en")});
  QByteArray said;
  QElapsedTimer waited;
  waited.start();
  while (!said.contains("waiting for a change") && waited.elapsed() < 20'000 && sync.state() != QProcess::NotRunning) {
    sync.waitForReadyRead(100);
    said += sync.readAllStandardError();
  }
  ASSERT_TRUE(said.contains("waiting for a change")) << said.toStdString();
  // The account's stamp moves: the waiting poll answers (or, when it was not sent yet, the
  // moved stamp answers it at once).
  EXPECT_EQ(control(QStringLiteral("/_standin/stamp"), "{}"), 200);
  // The stand-in's answer may let the event loop see the command end already, and a finished
  // process makes waitForFinished say false.
  ASSERT_TRUE(sync.state() == QProcess::NotRunning || sync.waitForFinished(30'000));
  const QString out = QString::fromUtf8(sync.readAllStandardOutput());
  EXPECT_EQ(sync.exitCode(), 0) << out.toStdString() << sync.readAllStandardError().toStdString();
  EXPECT_TRUE(out.contains(QStringLiteral("stamp a1-m1, 1 support message(s)"))) << out.toStdString();
  EXPECT_TRUE(out.contains(QStringLiteral("📩 New message from support"))) << out.toStdString();
  EXPECT_TRUE(out.contains(QStringLiteral("🔄 Your account was updated"))) << out.toStdString();
  EXPECT_TRUE(out.contains(QStringLiteral("account changed (stamp a2-m1)"))) << out.toStdString();
  // The change refreshed the services and the profile.
  EXPECT_TRUE(_backend->log().contains(QStringLiteral("/api/app/services"))) << _backend->log().toStdString();
}

TEST_F(CurrentCli, UpdateCheckSaysWhatIsOfferedAndWhyThisAppDoesNotTakeIt) {
  _backend = std::make_unique<BackendProgram>(world());
  ASSERT_TRUE(_backend->ready()) << _backend->log().toStdString();
  CliResult r = cli({QStringLiteral("update"), QStringLiteral("check")});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_TRUE(r.out.contains(QStringLiteral("latest: 1.2.1 (build 121), https://"))) << r.out.toStdString();
  EXPECT_TRUE(r.out.contains(QStringLiteral("/dl/Kestro-Setup-121.exe"))) << r.out.toStdString();
  EXPECT_TRUE(r.out.contains(QStringLiteral("builds below 100 must update: this one must"))) << r.out.toStdString();
  EXPECT_TRUE(r.out.contains(QStringLiteral("offered: no: updates come from the system's packages on linux"))) << r.out.toStdString();
  EXPECT_FALSE(_backend->log().contains(QStringLiteral("/dl/Kestro-Setup-121.exe")));  // nothing downloaded
  EXPECT_EQ(cli({QStringLiteral("update")}).code, 2);

  // An answer the updater would not use says why.
  _backend = std::make_unique<BackendProgram>(world("ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789"));
  ASSERT_TRUE(_backend->ready());
  r = cli({QStringLiteral("update"), QStringLiteral("check")});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.out.contains(QStringLiteral("offered: no: the backend's answer is not used: sha256 is not 64 lower-case hexadecimal digits")))
      << r.out.toStdString();
}

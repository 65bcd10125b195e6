// kestro-cli net against the stand-in backend cluster. The CLI looks for the tunnel's proxy on
// the product's fixed port 10872, so this suite holds the lock of the fixed ports.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include "kit/json.h"
#include "support/backend_stand_in.h"
#include "test_support.h"

namespace kestro {
namespace {

struct Result {
  int code = -1;
  QString out, err;
};

// Runs the CLI while this process's event loop keeps serving the stand-ins.
Result cli(const QStringList& args, const QString& home) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Runs given the same home see what earlier ones stored; the rest of the environment is
  // inherited.
  env.insert(QStringLiteral("LOCALAPPDATA"), home);
  p.setProcessEnvironment(env);
  p.start(QStringLiteral(KESTRO_CLI_PATH), args);
  QElapsedTimer t;
  t.start();
  while (p.state() != QProcess::NotRunning && t.elapsed() < 60'000) {
    QEventLoop loop;
    // Ends each turn after about 5 ms even when no event arrives, so the process state and the
    // time limit are checked again.
    QTimer::singleShot(5, &loop, &QEventLoop::quit);
    loop.exec();
  }
  p.waitForFinished(1000);
  return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
}

TEST(NetCliFixedPorts, HostsGetAndResolve) {
  test::BackendWorld world(Clock::I());
  ASSERT_TRUE(world.cluster.ready());
  QTemporaryDir home;
  world.cluster[test::BackendWorld::kMain].answer(200, "hello");
  // With the other two hosts held, main.test is the one expected to win the get below, although
  // first.test is the primary.
  world.cluster[test::BackendWorld::kFirst].hold();
  world.cluster[test::BackendWorld::kSecond].hold();

  const Result before = cli({QStringLiteral("net"), QStringLiteral("hosts"), QStringLiteral("--json")}, home.path());
  ASSERT_EQ(before.code, 0) << before.err.toStdString();
  const Json hosts = parseJson(before.out);
  EXPECT_EQ(hosts["hosts"], Json::array({"main.test", "first.test", "second.test"}));
  EXPECT_EQ(hosts["primary"], "first.test");
  EXPECT_TRUE(hosts["remembered"].is_null());
  EXPECT_TRUE(hosts["mirrors_age_s"].is_null());
  EXPECT_EQ(hosts["main_due"], true);

  const Result get = cli({QStringLiteral("net"), QStringLiteral("get"), QStringLiteral("/api/hello")}, home.path());
  ASSERT_EQ(get.code, 0) << get.err.toStdString() << get.out.toStdString();
  EXPECT_TRUE(get.out.contains(QStringLiteral("dns main.test: system answer unusable, Cloudflare IPs"))) << get.out.toStdString();
  EXPECT_TRUE(get.out.contains(QStringLiteral("net GET /api/hello: main.test won in "))) << get.out.toStdString();
  EXPECT_TRUE(get.out.contains(QStringLiteral("answer 200 from main.test in "))) << get.out.toStdString();
  world.cluster[test::BackendWorld::kFirst].release();
  world.cluster[test::BackendWorld::kSecond].release();

  // The host that answered is remembered across runs.
  const Result after = cli({QStringLiteral("net"), QStringLiteral("hosts")}, home.path());
  ASSERT_EQ(after.code, 0);
  EXPECT_TRUE(after.out.contains(QStringLiteral("remembered  main.test"))) << after.out.toStdString();
  // The remembered host now leads the list.
  EXPECT_TRUE(after.out.contains(QStringLiteral("  1. main.test")));

  const Result resolve =
      cli({QStringLiteral("net"), QStringLiteral("resolve"), QStringLiteral("first.test"), QStringLiteral("--json")}, home.path());
  ASSERT_EQ(resolve.code, 0) << resolve.err.toStdString();
  const Json r = parseJson(resolve.out);
  // The fixed address is the only source here: doh stays empty, so used equals fixed.
  EXPECT_EQ(r["fixed"], Json::array({"127.0.0.3"}));
  EXPECT_EQ(r["doh"], Json::array());
  EXPECT_EQ(r["used"], Json::array({"127.0.0.3"}));

  // The path lacks its leading slash; this exits with 2, just as an unknown subcommand does.
  const Result bad = cli({QStringLiteral("net"), QStringLiteral("get"), QStringLiteral("api")}, home.path());
  EXPECT_EQ(bad.code, 2);
  const Result unknown = cli({QStringLiteral("net"), QStringLiteral("frob")}, home.path());
  EXPECT_EQ(unknown.code, 2);
}

}  // namespace
}  // namespace kestro

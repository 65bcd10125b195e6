// kestro-cli as a user runs it: a real process on a private data folder.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QTemporaryDir>

#include "kit/write_lock.h"
#include "test_support.h"

namespace {
struct Result {
  int code;
  QString out, err;
};

Result cli(const QStringList& args, const QString& localAppData) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("LOCALAPPDATA"), localAppData);
  p.setProcessEnvironment(env);
  p.start(QStringLiteral(KESTRO_CLI_PATH), args);
  p.waitForFinished(60'000);
  return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
}
}  // namespace

TEST(Cli, HelpVersionAndUsageErrors) {
  QTemporaryDir home;
  const Result help = cli({QStringLiteral("--help")}, home.path());
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.contains(QStringLiteral("usage: kestro-cli COMMAND")));
  EXPECT_TRUE(help.out.contains(QStringLiteral("report")));
  const Result version = cli({QStringLiteral("--version")}, home.path());
  EXPECT_EQ(version.code, 0);
  EXPECT_TRUE(version.out.startsWith(QStringLiteral("kestro-cli ")));
  for (const QStringList& bad : {QStringList{}, QStringList{QStringLiteral("frobnicate")},
                                 QStringList{QStringLiteral("report"), QStringLiteral("extra")}}) {
    const Result r = cli(bad, home.path());
    EXPECT_EQ(r.code, 2) << bad.join(QLatin1Char(' ')).toStdString();
    EXPECT_FALSE(r.err.isEmpty());
  }
}

TEST(Cli, ReportIsScrubbedFromTheLogTail) {
  QTemporaryDir home;
  QDir().mkpath(home.path() + QStringLiteral("/Kestro"));
  QFile log(home.path() + QStringLiteral("/Kestro/app.log"));
  ASSERT_TRUE(log.open(QIODevice::WriteOnly));
  log.write("2026-01-01T00:00:00 start \n"
            "2026-01-01T00:00:05 connect vless://b831381d-6324-4d53-ad4f-8cda48b30811@1.2.3.4:443\n");
  log.close();
  const Result r = cli({QStringLiteral("report")}, home.path());
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  const QStringList lines = r.out.trimmed().split(QLatin1Char('\n'));
  ASSERT_EQ(lines.size(), 5);
  EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Kestro ")));
  EXPECT_EQ(lines[1], QStringLiteral("state DISCONNECTED · server -"));
  EXPECT_EQ(lines[2], QStringLiteral("--- app"));
  EXPECT_EQ(lines[4], QStringLiteral("2026-01-01T00:00:05 connect vless://<uuid>@1.2.3.4:443"));
}

TEST(WriteLock, SecondHolderIsRefusedUntilReleased) {
  QTemporaryDir home;
  kestro::test::ScopedEnv env("LOCALAPPDATA", home.path().toLocal8Bit());
  ASSERT_TRUE(kestro::WriteLock::acquire());
  // Anyone else (the lock file records our live process) sees it held.
  QLockFile probe(home.path() + QStringLiteral("/Kestro/kestro.lock"));
  EXPECT_FALSE(probe.tryLock(0));
  kestro::WriteLock::release();
  EXPECT_TRUE(probe.tryLock(0));
  probe.unlock();
}

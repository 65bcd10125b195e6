// kestro-cli as a user runs it: a real process on a private data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "kit/write_lock.h"
#include "os/file_io.h"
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

// What a start maps decides what every command costs before it does anything: curl (opened
// on the first request) and Qt's graphical libraries stay out. Read from the loader itself.
TEST(Cli, AStartLoadsNeitherCurlNorGraphics) {
  QTemporaryDir home;
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("LOCALAPPDATA"), home.path());
  env.insert(QStringLiteral("LD_DEBUG"), QStringLiteral("files"));
  p.setProcessEnvironment(env);
  p.start(QStringLiteral(KESTRO_CLI_PATH), {QStringLiteral("--version")});
  ASSERT_TRUE(p.waitForFinished(60'000));
  EXPECT_EQ(p.exitCode(), 0);
  const QString loaded = QString::fromLocal8Bit(p.readAllStandardError());
  ASSERT_TRUE(loaded.contains(QStringLiteral("libQt6Core"))) << loaded.left(2000).toStdString();
  for (const char* unwanted : {"libcurl", "libldap", "libssh2", "Qt6Gui", "Qt6Qml", "Qt6Quick", "Qt6Widgets", "kestro_app"})
    EXPECT_FALSE(loaded.contains(QLatin1String(unwanted))) << unwanted;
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
  // Anyone else sees it held, and the note names our live process.
  const std::string path = (home.path() + QStringLiteral("/Kestro/kestro.lock")).toStdString();
  EXPECT_EQ(kestro::os::FileLock::tryTake(path, "probe"), nullptr);
  EXPECT_NE(kestro::os::FileLock::note(path).find(std::to_string(QCoreApplication::applicationPid())), std::string::npos);
  kestro::WriteLock::release();
  EXPECT_NE(kestro::os::FileLock::tryTake(path, "probe"), nullptr);
}

namespace {
// kestro-cli bounded in time: a run that hangs is ended and reported as code -1.
Result cliWithin(const QStringList& args, const QString& localAppData, int ms = 20'000) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("LOCALAPPDATA"), localAppData);
  // No Secret Service: these commands never need one.
  env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/kestro-bus"));
  p.setProcessEnvironment(env);
  p.start(QStringLiteral(KESTRO_CLI_PATH), args);
  if (!p.waitForFinished(ms)) {
    p.kill();
    p.waitForFinished();
    return {-1, QString::fromUtf8(p.readAllStandardOutput()), QStringLiteral("hung")};
  }
  return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
}

QByteArray fileBytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

const QStringList kKillSwitchOn{QStringLiteral("policy"), QStringLiteral("kill-switch"), QStringLiteral("on")};
}  // namespace

// A holder that dies without a word: the lock it held is gone with it. Before, a kill -9 between
// creating the lock file and writing it left an empty lock that was never stale.
TEST(Stores, ALockHolderThatDiesLeavesNoLockBehind) {
  QTemporaryDir home;
  const QString dir = home.path() + QStringLiteral("/Kestro");
  ASSERT_TRUE(QDir().mkpath(dir));
  const QString lock = dir + QStringLiteral("/kestro.lock");
  // What such a holder left.
  {
    QFile empty(lock);
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
  }
  Result r = cliWithin({QStringLiteral("policy"), QStringLiteral("smart"), QStringLiteral("off")}, home.path());
  EXPECT_EQ(r.code, 0) << r.err.toStdString();

  // A live holder (a shell holding the lock as the product does), then killed with -9.
  QProcess holder;
  holder.start(QStringLiteral("bash"), {QStringLiteral("-c"), QStringLiteral("exec 9>>\"$0\" && flock -x 9 && echo held && exec sleep 600"), lock});
  ASSERT_TRUE(holder.waitForReadyRead(10'000));
  ASSERT_EQ(holder.readAll().trimmed(), QByteArray("held"));
  r = cliWithin({QStringLiteral("policy"), QStringLiteral("smart"), QStringLiteral("on")}, home.path());
  EXPECT_EQ(r.code, 3) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(QStringLiteral("another Kestro program"))) << r.err.toStdString();
  holder.kill();  // SIGKILL
  ASSERT_TRUE(holder.waitForFinished(10'000));

  r = cliWithin({QStringLiteral("policy"), QStringLiteral("smart"), QStringLiteral("on")}, home.path());
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  // (status, which needs the keyring, is checked in keyring.LocalConfigsCli.)
}

// prefs.json as a FIFO hung even read-only commands; nested 100,000 levels it crashed them, and
// 20,000 levels made the rewrite too large to read back, which reset every setting.
TEST(Stores, AnUnusablePreferenceStoreIsAClearErrorAndStaysAsItIs) {
  const auto deep = [](int levels) {
    return QByteArray("{\"kill_switch\": true, \"x\": ") + QByteArray(levels, '[') + QByteArray(levels, ']') + "}";
  };
  struct Case {
    const char* name;
    QByteArray content;  // empty: a FIFO
    QString error;
  };
  const Case cases[] = {
      {"fifo", {}, QStringLiteral("not a regular file")},
      {"100000 levels", deep(100000), QStringLiteral("nests deeper than 128 levels")},
      {"20000 levels", deep(20000), QStringLiteral("nests deeper than 128 levels")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir home;
    const QString dir = home.path() + QStringLiteral("/Kestro");
    ASSERT_TRUE(QDir().mkpath(dir));
    const QString prefs = dir + QStringLiteral("/prefs.json");
    if (c.content.isEmpty()) {
      ASSERT_EQ(::mkfifo(prefs.toLocal8Bit().constData(), 0600), 0);
    } else {
      QFile f(prefs);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(c.content);
    }
    for (const QStringList& args : {QStringList{QStringLiteral("policy")}, kKillSwitchOn}) {
      SCOPED_TRACE(args.join(QLatin1Char(' ')).toStdString());
      const Result r = cliWithin(args, home.path());
      EXPECT_NE(r.code, 0) << r.out.toStdString();
      EXPECT_NE(r.code, -1) << "hung";
      EXPECT_TRUE(r.err.contains(c.error)) << r.err.toStdString();
    }
    if (c.content.isEmpty())
      EXPECT_FALSE(QFileInfo(prefs).isFile());
    else
      EXPECT_EQ(fileBytes(prefs), c.content);
    EXPECT_TRUE(QDir(dir).entryList({QStringLiteral("prefs.json.*")}).isEmpty());
  }
}

// The Linux side of what the connection service asks of the system: its places, the
// systemd registration (against a stand-in systemctl), its folders and its log.
#ifdef __linux__
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <climits>

#include "os/service_paths.h"
#include "os/service_system.h"
#include "test_support.h"

using namespace kestro;
using kestro::test::ScopedEnv;

namespace {
struct stat statOf(const QString& path) {
  // Zeroed first because the result of lstat is ignored: a missing path gives mode 0, which fails
  // the type and mode checks. lstat reports a link itself rather than its target, as the planted
  // link check needs.
  struct stat st {};
  ::lstat(QFile::encodeName(path).constData(), &st);
  return st;
}

// The marker keeps a file that can't be opened from comparing equal to an empty one.
QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// A PATH that holds only the stand-in systemctl, whose calls land in log().
class Systemctl : public ::testing::Test {
 protected:
  // Runs after the members are built, so PATH already names the bin folder before it exists. A
  // failed ASSERT here skips the test body.
  void SetUp() override {
    ASSERT_TRUE(QDir().mkpath(_dir.filePath(QStringLiteral("bin"))));
    ASSERT_TRUE(QFile::link(QStringLiteral(KESTRO_STANDIN_DIR "/systemctl"), _dir.filePath(QStringLiteral("bin/systemctl"))));
  }
  // One entry per logged line. No log file means that no call was made and gives an empty list;
  // skipping empty parts drops the one after the last newline.
  QStringList calls() const {
    QFile f(_dir.filePath(QStringLiteral("calls")));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }
  // Must stay the first member: the two below build their values from its path, and they are
  // destroyed before the folder is removed.
  QTemporaryDir _dir;
  ScopedEnv _path{"PATH", _dir.filePath(QStringLiteral("bin")).toLocal8Bit()};
  ScopedEnv _log{"KESTRO_SYSTEMCTL_LOG", _dir.filePath(QStringLiteral("calls")).toLocal8Bit()};
};
}  // namespace

TEST(LinuxService, PlacesAndWhatIsLeftToSystemd) {
  EXPECT_EQ(installedServicePath(), "/opt/kestro/kestro-service");
  EXPECT_EQ(serviceStateDir(), "/var/lib/kestro");
  EXPECT_EQ(serviceLogFile(), "/var/log/kestro/sing-box.log");
  const auto unit = svc::serviceUnit();
  ASSERT_TRUE(unit.has_value());
  EXPECT_EQ(unit->path, "/etc/systemd/system/kestro-service.service");
  // The newline on both sides makes this match a whole line, so a longer path or extra arguments
  // would fail.
  EXPECT_NE(unit->text.find("\nExecStart=/opt/kestro/kestro-service\n"), std::string::npos) << unit->text;
  EXPECT_NE(unit->text.find("\nRestart=on-failure\n"), std::string::npos) << unit->text;
  // systemd makes the socket's folder root's and removes it when the service stops.
  EXPECT_NE(unit->text.find("\nRuntimeDirectory=kestro\nRuntimeDirectoryMode=0755\n"), std::string::npos) << unit->text;
  EXPECT_EQ(unit->text.find('@'), std::string::npos) << unit->text;
  // No service to stop before the copy (systemd's restart replaces it), no libraries to bring.
  EXPECT_FALSE(svc::stopInstalledService());
  // The folder does hold files named like libraries, so the empty result doesn't come from an
  // empty folder.
  QTemporaryDir programs;
  for (const char* name : {"libkestro.so", "kestro.dll"}) QFile(programs.filePath(QString::fromLatin1(name))).open(QIODevice::WriteOnly);
  EXPECT_TRUE(svc::bundledLibraries(programs.path().toStdString()).empty());
}

TEST_F(Systemctl, RegistrationReloadsEnablesAndRestartsTheUnit) {
  EXPECT_EQ(svc::registerService(), "enabled and (re)started kestro-service.service");
  EXPECT_EQ(calls(), (QStringList{QStringLiteral("daemon-reload"), QStringLiteral("enable kestro-service.service"),
                                  QStringLiteral("restart kestro-service.service")}));
}

TEST_F(Systemctl, AFailedStepStopsTheRegistrationWithSystemctlsWords) {
  // The failing call is logged too, so the list below ends with "enable" and shows that "restart"
  // was never tried.
  ScopedEnv fail("KESTRO_SYSTEMCTL_FAIL", "enable");
  try {
    svc::registerService();
    FAIL() << "no error";
  } catch (const NativeError& e) {
    EXPECT_STREQ(e.what(), "systemctl enable kestro-service.service failed: Failed to enable unit: Access denied");
  }
  EXPECT_EQ(calls(), (QStringList{QStringLiteral("daemon-reload"), QStringLiteral("enable kestro-service.service")}));
}

TEST_F(Systemctl, WithoutSystemctlNothingRuns) {
  // Replaces the fixture's PATH with a folder that was never created, so the lookup finds no
  // systemctl.
  ScopedEnv path("PATH", _dir.filePath(QStringLiteral("calls-only")).toLocal8Bit());
  try {
    svc::registerService();
    FAIL() << "no error";
  } catch (const NativeError& e) {
    // rfind with position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(std::string(e.what()).rfind("systemctl was not found: the files are installed", 0), 0u) << e.what();
  }
  EXPECT_TRUE(calls().isEmpty());
}

TEST(LinuxService, FoldersOfOurOwnAreNarrowed) {
  QTemporaryDir dir;
  const QString state = dir.filePath(QStringLiteral("state")), logs = dir.filePath(QStringLiteral("logs"));
  // chmod sets 0777 exactly, whereas the mode given by mkdir is cut by the umask. Both folders so
  // start wider than either expected result.
  for (const QString& d : {state, logs}) {
    ASSERT_TRUE(QDir().mkdir(d));
    ::chmod(QFile::encodeName(d).constData(), 0777);
  }
  // The flag picks the mode: false leaves the folder to its owner (0700), true also lets others
  // list and enter it (0755).
  svc::restrictServiceFolder(state.toStdString(), false);
  svc::restrictServiceFolder(logs.toStdString(), true);
  EXPECT_EQ(statOf(state).st_mode & 07777, 0700u);
  EXPECT_EQ(statOf(logs).st_mode & 07777, 0755u);
}

TEST(LinuxService, LogIsCreatedEmptyAndPrivateAndNeverOverAnotherFile) {
  QTemporaryDir dir;
  // The user is the numeric uid as text, and the same string is handed to createServiceLog below.
  const std::string user = svc::processUser(Pid(::getpid()));
  EXPECT_EQ(user, std::to_string(::getuid()));
  const QString log = dir.filePath(QStringLiteral("sing-box.log"));
  svc::createServiceLog(log.toStdString(), user);
  const struct stat st = statOf(log);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  // An existing file, or a link planted in the log's place, is an error and stays untouched.
  const QString other = dir.filePath(QStringLiteral("other"));
  QFile f(other);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("precious");
  // Closing flushes the bytes to disk before they are compared at the end.
  f.close();
  const QString link = dir.filePath(QStringLiteral("planted.log"));
  ASSERT_TRUE(QFile::link(other, link));
  // "File exists" for the link as well shows that creation doesn't follow it to its target.
  // ADD_FAILURE, unlike FAIL, lets the loop go on to the next path.
  for (const QString& taken : {other, link}) {
    try {
      svc::createServiceLog(taken.toStdString(), user);
      ADD_FAILURE() << "created over " << taken.toStdString();
    } catch (const NativeError& e) {
      EXPECT_EQ(std::string(e.what()), "cannot create the log " + taken.toStdString() + ": File exists");
    }
  }
  EXPECT_EQ(readAll(other), QByteArray("precious"));
  EXPECT_TRUE(S_ISLNK(statOf(link).st_mode));
}

TEST(LinuxService, UserOfNoProcessIsNobody) {
  // 0 and -1 name no single process, and INT_MAX lies above the highest pid Linux hands out. Each
  // gives an empty string, not an exception.
  for (Pid pid : {Pid(0), Pid(-1), Pid(INT_MAX)}) EXPECT_EQ(svc::processUser(pid), "") << pid;
}
#endif

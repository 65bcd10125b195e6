// The Linux side of the operating-system layer's small facts: the platform's names and path
// rules, the data directory, file modes and the route dump.
#ifdef __linux__
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "engine/diag.h"
#include "kit/files.h"
#include "os/data_dir.h"
#include "os/file_access.h"
#include "os/platform.h"
#include "test_support.h"

using namespace kestro;
using kestro::test::ScopedEnv;

namespace {
unsigned modeOf(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
  return st.st_mode & 07777;
}
}  // namespace

TEST(LinuxPlatform, NamesAndPathRules) {
  EXPECT_EQ(os::platformName(), "linux");
  EXPECT_EQ(os::programFileName("kestro-xray"), "kestro-xray");
  EXPECT_FALSE(os::usesNativeCaStore());
  EXPECT_TRUE(os::canAskChildToEnd());  // sing-box takes its routes down on SIGTERM
  // File names differ by letter case and slash here: a client allowed by one spelling is not
  // allowed by another.
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  for (const Case& c : {Case{"/opt/kestro/kestro", "/opt/kestro/kestro", true},
                        Case{"/opt/kestro/kestro", "/opt/Kestro/kestro", false},
                        Case{"/opt/kestro/kestro", "/opt/kestro\\kestro", false},
                        Case{"/opt/kestro/kestro", "/opt/kestro/kestro-cli", false}})
    EXPECT_EQ(os::samePathName(c.a, c.b), c.same) << c.a << " vs " << c.b;
  EXPECT_EQ(os::withoutDrive("/opt/kestro"), "/opt/kestro");
  EXPECT_EQ(os::withoutDrive("C:/relative"), "C:/relative");  // a folder named "C:", not a drive
}

TEST(LinuxPlatform, DataDirectoryRule) {
  struct Case {
    QByteArray local, xdg, home;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/tmp/local", "/tmp/xdg", "/home/u", "/tmp/local/Kestro"},  // LOCALAPPDATA wins (tests use it)
      {"", "/tmp/xdg", "/home/u", "/tmp/xdg/Kestro"},
      {"", "", "/home/u", "/home/u/.local/share/Kestro"},  // not /tmp: emptied at reboot
  };
  for (const Case& c : cases) {
    ScopedEnv local("LOCALAPPDATA", c.local), xdg("XDG_DATA_HOME", c.xdg), home("HOME", c.home);
    EXPECT_EQ(os::dataDirPath(), c.want) << c.want;
  }
  // The kit's form of it, cleaned.
  ScopedEnv local("LOCALAPPDATA", "/tmp/kestro-test//local/");
  EXPECT_EQ(dataDirPath(), QStringLiteral("/tmp/kestro-test/local/Kestro"));
}

TEST(LinuxPlatform, FileModesForTheOwnerAndForAll) {
  QTemporaryDir dir;
  const QString folder = dir.filePath(QStringLiteral("folder"));
  const QString file = dir.filePath(QStringLiteral("file"));
  ASSERT_TRUE(QDir().mkdir(folder));
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.close();
  ::chmod(QFile::encodeName(folder).constData(), 0777);
  ::chmod(QFile::encodeName(file).constData(), 0666);
  os::makeOwnerOnly(folder.toStdString());
  os::makeOwnerOnly(file.toStdString());
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
  os::makeReadableByAll(folder.toStdString(), true);
  os::makeReadableByAll(file.toStdString(), false);
  EXPECT_EQ(modeOf(folder), 0755u);
  EXPECT_EQ(modeOf(file), 0644u);
  os::makeOwnerOnly(dir.filePath(QStringLiteral("missing")).toStdString());  // nothing to do, no error
  // The kit's data directory and its files are the user's own.
  ScopedEnv local("LOCALAPPDATA", dir.path().toLocal8Bit());
  writeFileAtomic(dataDir() + QStringLiteral("/prefs.json"), "{}");
  EXPECT_EQ(modeOf(dataDir()), 0700u);
  EXPECT_EQ(modeOf(dataDir() + QStringLiteral("/prefs.json")), 0600u);
}

TEST(LinuxPlatform, RouteDumpRunsQuietlyToItsEnd) {
  const os::Command dump = os::routeDumpCommand();
  QStringList args;
  for (const std::string& a : dump.arguments) args << QString::fromStdString(a);
  QProcess p;
  p.start(QString::fromStdString(dump.program), args);
  ASSERT_TRUE(p.waitForFinished(10'000)) << p.errorString().toStdString();
  EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p.exitCode(), 0);
  EXPECT_EQ(p.readAllStandardError(), QByteArray());  // the arguments are understood
}
#endif

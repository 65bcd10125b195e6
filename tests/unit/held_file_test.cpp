// The update folder and the held installer on Linux, on real files: a folder of this user
// alone, links and strangers' files refused, the hash read through the held descriptor, and
// the program that runs is the one that was read even when the name is replaced meanwhile.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <sys/stat.h>
#include <unistd.h>

#include "os/held_file.h"
#include "test_support.h"

namespace kestro {
namespace {

using test::ScopedEnv;

mode_t modeOf(const QString& path) {
  struct stat st {};
  ::lstat(path.toLocal8Bit().constData(), &st);
  return st.st_mode & 07777;
}

QByteArray installerBytes() {
  QFile f(QStringLiteral(KESTRO_STANDIN_INSTALLER));
  EXPECT_TRUE(f.open(QIODevice::ReadOnly));
  return f.readAll();
}

void write(const QString& path, const QByteArray& bytes, QFile::Permissions p = QFile::ReadOwner | QFile::WriteOwner) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
  f.close();
  f.setPermissions(p);
}

std::string readAll(os::HeldFile& held) {
  std::string out;
  char buf[4096];
  while (const std::size_t n = held.read(buf, sizeof buf)) out.append(buf, n);
  return out;
}

std::optional<int> waitExit(os::RunningProgram& p) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 10'000) {
    if (const auto code = p.exitCode()) return code;
    ::usleep(10'000);
  }
  return std::nullopt;
}

bool refused(const QString& path) {
  try {
    os::HeldFile::open(path.toStdString());
  } catch (const os::FileIoError&) {
    return true;
  }
  return false;
}

}  // namespace

TEST(HeldFile, ThePrivateFolderIsTheUsersAloneAndLinksOrStrangersFoldersAreRefused) {
  QTemporaryDir base;
  const QString folder = base.path() + QStringLiteral("/Kestro-update");
  os::makePrivateFolder(folder.toStdString());
  EXPECT_EQ(modeOf(folder), 0700u);
  // One that others could enter is narrowed.
  ::chmod(folder.toLocal8Bit().constData(), 0777);
  os::makePrivateFolder(folder.toStdString());
  EXPECT_EQ(modeOf(folder), 0700u);

  const QString link = base.path() + QStringLiteral("/link");
  ASSERT_EQ(::symlink(folder.toLocal8Bit().constData(), link.toLocal8Bit().constData()), 0);
  EXPECT_THROW(os::makePrivateFolder(link.toStdString()), os::FileIoError);
  const QString file = base.path() + QStringLiteral("/file");
  write(file, "x");
  EXPECT_THROW(os::makePrivateFolder(file.toStdString()), os::FileIoError);
  if (::geteuid() == 0) {
    // Someone else's folder in the temporary folder (made there before us) is not taken over.
    const QString theirs = base.path() + QStringLiteral("/theirs");
    ASSERT_TRUE(QDir().mkdir(theirs));
    ASSERT_EQ(::chown(theirs.toLocal8Bit().constData(), 65534, 65534), 0);
    EXPECT_THROW(os::makePrivateFolder(theirs.toStdString()), os::FileIoError);
  }
}

TEST(HeldFile, TheProgramThatRunsIsTheOneThatWasReadEvenWhenItsNameIsReplaced) {
  QTemporaryDir base;
  const QString folder = base.path() + QStringLiteral("/Kestro-update");
  os::makePrivateFolder(folder.toStdString());
  const QString exe = folder + QStringLiteral("/Kestro-Setup-121.exe");
  const QByteArray bytes = installerBytes();
  write(exe, bytes);
  const QString out = base.path() + QStringLiteral("/started.txt");
  ScopedEnv record("KESTRO_STANDIN_INSTALLER_OUT", out.toLocal8Bit());
  ScopedEnv code("KESTRO_STANDIN_INSTALLER_EXIT", "7");

  const auto held = os::HeldFile::open(exe.toStdString());
  EXPECT_EQ(readAll(*held), bytes.toStdString());
  // Swapped under its name after the check: another program (the shell) in its place.
  const QString other = folder + QStringLiteral("/other");
  QFile::copy(QStringLiteral("/bin/true"), other);
  ASSERT_EQ(::rename(other.toLocal8Bit().constData(), exe.toLocal8Bit().constData()), 0);

  const auto program = held->start({"/SILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/RELAUNCH"});
  ASSERT_GT(program->pid(), 0);
  EXPECT_EQ(waitExit(*program), 7);
  QFile started(out);
  ASSERT_TRUE(started.open(QIODevice::ReadOnly));
  EXPECT_EQ(started.readAll(), QByteArray("/SILENT\t/SUPPRESSMSGBOXES\t/NORESTART\t/RELAUNCH\t\n"));
}

TEST(HeldFile, LinksFilesWithTwoNamesStrangersFilesAndOpenFoldersAreRefused) {
  QTemporaryDir base;
  const QString folder = base.path() + QStringLiteral("/Kestro-update");
  os::makePrivateFolder(folder.toStdString());
  const QString exe = folder + QStringLiteral("/Kestro-Setup-121.exe");
  write(exe, installerBytes());
  EXPECT_FALSE(refused(exe));

  const QString link = folder + QStringLiteral("/link.exe");
  ASSERT_EQ(::symlink(exe.toLocal8Bit().constData(), link.toLocal8Bit().constData()), 0);
  EXPECT_TRUE(refused(link));
  const QString second = folder + QStringLiteral("/second.exe");
  ASSERT_EQ(::link(exe.toLocal8Bit().constData(), second.toLocal8Bit().constData()), 0);
  EXPECT_TRUE(refused(exe));
  ::unlink(second.toLocal8Bit().constData());
  EXPECT_FALSE(refused(exe));

  const QString fifo = folder + QStringLiteral("/fifo.exe");
  ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
  EXPECT_TRUE(refused(fifo));  // and it does not block
  EXPECT_TRUE(refused(folder + QStringLiteral("/missing.exe")));
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(exe.toLocal8Bit().constData(), 65534, 65534), 0);
    EXPECT_TRUE(refused(exe));
    ASSERT_EQ(::chown(exe.toLocal8Bit().constData(), 0, 0), 0);
  }
  // A folder others may write into.
  ::chmod(folder.toLocal8Bit().constData(), 0777);
  EXPECT_TRUE(refused(exe));
  ::chmod(folder.toLocal8Bit().constData(), 0700);

  // Text is no program: the start fails and says so.
  const QString text = folder + QStringLiteral("/text.exe");
  write(text, "not a program\n");
  const auto held = os::HeldFile::open(text.toStdString());
  EXPECT_THROW(held->start({}), StartError);
}

}  // namespace kestro

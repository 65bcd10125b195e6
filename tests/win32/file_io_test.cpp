// Whole files and the per-user lock on Windows.
#include <gtest/gtest.h>

#include "os/file_io.h"
#include "win32_support.h"

using namespace kestro;
using namespace kestro::test;

namespace kestro::test {
// Takes the lock, says so through a file beside it, and waits to be killed.
int lockChild(const std::string& lockFile) {
  auto lock = os::FileLock::tryTake(lockFile, "child");
  if (!lock) return 3;
  writeFile(lockFile + ".held", "1");
  Sleep(60000);
  return 0;
}
}  // namespace kestro::test

TEST(FileIo, ReplaceReadAndWhatIsNotAFile) {
  TempDir dir;
  const std::string path = dir.file("prefs.json");
  EXPECT_EQ(os::readRegularFile(path, 100), std::nullopt);
  os::replaceFile(path, "{\"a\":1}");
  os::replaceFile(path, "{\"a\":2}");
  EXPECT_EQ(os::readRegularFile(path, 100), "{\"a\":2}");
  EXPECT_THROW(os::readRegularFile(path, 3), os::FileIoError);
  EXPECT_THROW(os::readRegularFile(dir.path(), 100), os::FileIoError);
  // Nothing of the temporary files stays.
  WIN32_FIND_DATAW found{};
  HANDLE h = FindFirstFileW(toWide(dir.file("*.tmp-*")).c_str(), &found);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  if (h != INVALID_HANDLE_VALUE) FindClose(h);
  // A folder in the way of the file: refused, and the folder is left.
  EXPECT_THROW(os::replaceFile(dir.path(), "x"), os::FileIoError);
}

TEST(FileIo, TheLockGoesWithAKilledHolder) {
  TempDir dir;
  const std::string lock = dir.file("kestro.lock");
  const Pid child = startHidden(selfPath(), {"--child-lock", lock});
  ASSERT_TRUE(eventually([&] { return fileExists(lock + ".held"); }));
  EXPECT_EQ(os::FileLock::tryTake(lock, "me"), nullptr);
  EXPECT_EQ(os::FileLock::note(lock), "child");
  kill(child);
  ASSERT_TRUE(eventually([&] { return !alive(child); }));
  std::unique_ptr<os::FileLock> mine;
  ASSERT_TRUE(eventually([&] { return (mine = os::FileLock::tryTake(lock, "me")) != nullptr; }));
  EXPECT_EQ(os::FileLock::note(lock), "me");
  EXPECT_EQ(os::FileLock::tryTake(lock, "again"), nullptr);
  mine.reset();
  EXPECT_NE(os::FileLock::tryTake(lock, "again"), nullptr);
}

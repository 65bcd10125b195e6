// Whole files and the per-user lock of the operating-system layer, against the faults a disk
// and other processes bring: a full disk, a FIFO, a holder that dies.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include "kit/files.h"
#include "kit/json.h"
#include "os/file_io.h"
#include "os/json_depth.h"
#include "test_support.h"

using namespace kestro;

namespace {
// An unopenable file yields a marker text instead of an empty string, so a comparison fails
// visibly and a lost file cannot pass for an empty one.
std::string slurp(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return "<unreadable>";
  return f.readAll().toStdString();
}

// Names containing ".tmp-" count as temporary files a write left behind. QDir::Hidden is needed
// because entryList otherwise skips names that begin with a dot.
QStringList leftovers(const QString& dir) {
  return QDir(dir).entryList(QStringList{QStringLiteral("*.tmp-*")}, QDir::Files | QDir::Hidden);
}
}  // namespace

// Qt 6.4's QSaveFile reported success here and left an empty file.
TEST(FileIo, AFullDiskFailsTheWriteAndKeepsTheOldFile) {
  test::SmallDisk disk(64 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const QString path = disk.path() + QStringLiteral("/prefs.json");
  const std::string good = "{\"kill_switch\": true, \"mode\": \"tun\"}";
  // The old content has to be written before the disk is filled, since every later check compares
  // against it.
  os::replaceFile(path.toStdString(), good);
  ASSERT_TRUE(disk.fill());
  // 200000 bytes exceed the whole 65536-byte disk, while 10 bytes are fewer than the 36 already in
  // the file. A small write can sit in a buffer and fail only when flushed, so both ends of the
  // range are tried.
  for (const std::size_t size : {std::size_t(10), std::size_t(5000), std::size_t(200000)}) {
    SCOPED_TRACE(size);
    try {
      os::replaceFile(path.toStdString(), std::string(size, 'y'));
      ADD_FAILURE() << "a write to a full disk reported success";
    } catch (const os::FileIoError& e) {
      EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos) << e.what();
    }
    EXPECT_EQ(slurp(path), good);
    // Checked in each round, because a temporary file left by one size would still be there for
    // the next.
    EXPECT_TRUE(leftovers(disk.path()).isEmpty()) << leftovers(disk.path()).join(' ').toStdString();
    // The app's writer says the same.
    EXPECT_THROW(writeFileAtomic(path, QByteArray(int(size), 'z')), FileError);
    EXPECT_EQ(slurp(path), good);
  }
}

TEST(FileIo, ReplacedFilesAreTheOwnersOnlyUnlessTheirModeIsKept) {
  QTemporaryDir dir;
  const std::string ours = (dir.path() + QStringLiteral("/ours.json")).toStdString();
  const std::string desktop = (dir.path() + QStringLiteral("/kioslaverc")).toStdString();
  os::replaceFile(ours, "1");
  os::replaceFile(desktop, "a");
  ::chmod(ours.c_str(), 0644);
  ::chmod(desktop.c_str(), 0644);
  // Both files stand at 0644 by now. The plain replacement must bring its file back to 0600, while
  // keepMode carries the 0644 over to the new content.
  os::replaceFile(ours, "2");
  os::replaceFile(desktop, "b", /*keepMode=*/true);
  struct stat st {};
  ASSERT_EQ(::stat(ours.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(desktop.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(os::readRegularFile(ours, 10), "2");
  EXPECT_EQ(os::readRegularFile(desktop, 10), "b");
  EXPECT_TRUE(leftovers(dir.path()).isEmpty());
}

TEST(FileIo, OnlyRegularFilesAreReadAndNothingBlocks) {
  QTemporaryDir dir;
  const QString fifo = dir.path() + QStringLiteral("/fifo");
  // Nobody ever opens this FIFO for writing, so a plain blocking open for reading would wait for
  // good.
  ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
  const QString big = dir.path() + QStringLiteral("/big");
  // One byte over the limit of 100 that the cases below read with, so the refusal is tested right
  // at its edge.
  os::replaceFile(big.toStdString(), std::string(101, 'b'));
  struct Case {
    const char* name;
    QString path;
    const char* error;  // none: reads as absent
  };
  const Case cases[] = {
      {"missing", dir.path() + QStringLiteral("/none"), nullptr},
      {"fifo", fifo, "not a regular file"},
      {"folder", dir.path(), "not a regular file"},
      {"device", QStringLiteral("/dev/zero"), "not a regular file"},
      {"too large", big, "larger than 100 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QElapsedTimer t;
    t.start();
    // A missing file is an answer, not an error: nullopt comes back and nothing is thrown, so the
    // checks for exceptions are skipped.
    if (!c.error) {
      EXPECT_EQ(os::readRegularFile(c.path.toStdString(), 100), std::nullopt);
      continue;
    }
    try {
      os::readRegularFile(c.path.toStdString(), 100);
      ADD_FAILURE() << "read";
    } catch (const os::FileIoError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    // The app's reader must refuse the same paths, but with its own exception type, FileError.
    EXPECT_THROW(readFileLimited(c.path, 100), FileError);
    // Covers both readers together. The limit catches a slow refusal; an open that blocks would
    // never get this far and would hang the test instead.
    EXPECT_LT(t.elapsed(), 2000);
  }
}

TEST(FileIo, TheLockIsOneHoldersAndItsNoteSaysWhose) {
  QTemporaryDir dir;
  const std::string path = (dir.path() + QStringLiteral("/kestro.lock")).toStdString();
  auto first = os::FileLock::tryTake(path, "kestro-cli (process 7)");
  ASSERT_NE(first, nullptr);
  // The holder is this very process, so the lock must also shut out a second taker inside one
  // process. Locks owned by a process as a whole, such as fcntl record locks, would let it in.
  EXPECT_EQ(os::FileLock::tryTake(path, "second"), nullptr);
  // The failed attempt passed a note of its own, which must not replace the holder's.
  EXPECT_EQ(os::FileLock::note(path), "kestro-cli (process 7)");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  first.reset();
  auto second = os::FileLock::tryTake(path, "second");
  EXPECT_NE(second, nullptr);
  // The new note is shorter than the old one, so an overwrite without truncation would leave the
  // old tail behind it.
  EXPECT_EQ(os::FileLock::note(path), "second");
}

TEST(JsonDepth, NestingIsCountedOutsideStringsOnly) {
  struct Case {
    std::string text;
    int max;
    bool within;
  };
  // In the nested example the brackets open as {, [, {, [ and reach depth 4, so a limit of 4
  // passes and 3 does not. Brackets inside strings add nothing.
  const Case cases[] = {
      {"{}", 1, true},
      {"{\"a\":[1,{\"b\":[]}]}", 4, true},
      {"{\"a\":[1,{\"b\":[]}]}", 3, false},
      {"[\"[[[[\", \"{{{{\"]", 1, true},
      {"[\"\\\"[[[\"]", 1, true},  // an escaped quote does not end the string
      {"]]]][[", 2, true},         // malformed: left to the parser
      {std::string(100000, '['), kMaxJsonDepth, false},
  };
  for (const Case& c : cases) EXPECT_EQ(jsonDepthWithin(c.text, c.max), c.within) << c.text.substr(0, 40);
}

TEST(JsonDepth, EveryParserOfTheAppRefusesDeepDocumentsClearly) {
  // The brackets balance, so the text is well-formed JSON and depth is the only ground for
  // refusing it.
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  const QByteArray bytes(deep.data(), qsizetype(deep.size()));
  EXPECT_EQ(tryParseJson(bytes), std::nullopt);
  try {
    parseJson(bytes);
    ADD_FAILURE() << "parsed";
  } catch (const JsonError& e) {
    EXPECT_TRUE(e.message().contains(QStringLiteral("nested deeper than 128 levels"))) << e.message().toStdString();
  }
  // As deep as we allow still parses.
  const std::string fine = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  // The limit is inclusive: exactly kMaxJsonDepth levels parse.
  EXPECT_TRUE(tryParseJson(QByteArray(fine.data(), qsizetype(fine.size()))).has_value());
}

// The secure store over protected files, against an in-memory stand-in for the platform's
// files (DPAPI on Windows), and the run-time choice of the platform's store.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <map>
#include <set>

#include "kit/file_secure_store.h"
#include "os/native.h"
#include "os/protected_files.h"
#include "test_support.h"

using namespace kestro;
using kestro::test::run;

namespace {
// The files' contents by key, shared by every opening, as the folder on disk would be.
struct FakeFolder {
  std::map<std::string, std::string> values;
  std::set<std::string> unreadable;  // read fails, as an altered file does
  bool readOnly = false;             // write and remove fail
  int openings = 0;
};

class FakeFiles final : public os::ProtectedFiles {
 public:
  explicit FakeFiles(FakeFolder& folder) : _f(folder) {}
  std::optional<std::string> read(const std::string& key) const override {
    if (_f.unreadable.count(key)) throw NativeError("secure store: cannot decrypt the value of " + key);
    const auto it = _f.values.find(key);
    if (it == _f.values.end()) return std::nullopt;
    return it->second;
  }
  void write(const std::string& key, const std::string& value) override {
    if (_f.readOnly) throw NativeError("secure store: cannot write " + key);
    _f.values[key] = value;
  }
  void remove(const std::string& key) override {
    if (_f.readOnly) throw NativeError("secure store: cannot delete " + key);
    _f.values.erase(key);
  }

 private:
  FakeFolder& _f;
};

FileSecureStore storeOver(FakeFolder& folder) {
  return FileSecureStore([&folder]() -> std::unique_ptr<os::ProtectedFiles> {
    ++folder.openings;
    return std::make_unique<FakeFiles>(folder);
  });
}
}  // namespace

TEST(FileSecureStore, TextsRoundTripAsUtf8UnderTheirOwnKeys) {
  FakeFolder folder;
  FileSecureStore store = storeOver(folder);
  const QString link = QStringLiteral("vless://id@host:443#سرور ۱ — 🇮🇷");
  run(store.write(QStringLiteral("server_link"), link));
  run(store.write(QStringLiteral("Server_Link"), QStringLiteral("another")));
  run(store.write(QStringLiteral("empty"), QString()));
  EXPECT_EQ(folder.values.at("server_link"), link.toStdString());  // UTF-8 in the file
  EXPECT_EQ(run(store.read(QStringLiteral("server_link"))), link);
  EXPECT_EQ(run(store.read(QStringLiteral("Server_Link"))), QStringLiteral("another"));
  EXPECT_EQ(run(store.read(QStringLiteral("empty"))), QString());  // empty, not missing
  EXPECT_EQ(run(store.read(QStringLiteral("missing"))), std::nullopt);
  run(store.remove(QStringLiteral("server_link")));
  run(store.remove(QStringLiteral("server_link")));  // already gone: fine
  EXPECT_EQ(run(store.read(QStringLiteral("server_link"))), std::nullopt);
  // Opened for every call, so the folder follows the data directory once the app fixed it.
  EXPECT_EQ(folder.openings, 10);  // one per call above
}

TEST(FileSecureStore, FailuresOfTheFilesAreStoreErrorsAndKeepTheValue) {
  FakeFolder folder;
  folder.values["live_link"] = "trojan://secret@host:443";
  folder.unreadable.insert("live_link");
  FileSecureStore store = storeOver(folder);
  try {
    run(store.read(QStringLiteral("live_link")));
    FAIL() << "no error";
  } catch (const SecureStoreUnavailable&) {
    FAIL() << "a damaged value is not a missing keeper";
  } catch (const SecureStoreError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("secure store: cannot decrypt the value of live_link"));
  }
  folder.readOnly = true;
  EXPECT_THROW(run(store.write(QStringLiteral("live_link"), QStringLiteral("x"))), SecureStoreError);
  EXPECT_THROW(run(store.remove(QStringLiteral("live_link"))), SecureStoreError);
  EXPECT_EQ(folder.values.at("live_link"), "trojan://secret@host:443");
}

TEST(FileSecureStore, WithoutFilesTheStoreIsUnavailable) {
  FileSecureStore store([] { return std::unique_ptr<os::ProtectedFiles>(); });
  EXPECT_THROW(run(store.read(QStringLiteral("k"))), SecureStoreUnavailable);
  EXPECT_THROW(run(store.write(QStringLiteral("k"), QStringLiteral("v"))), SecureStoreUnavailable);
}

// The platform's store is chosen when the program runs: the protected files where the system
// has them, else the Secret Service.
TEST(FileSecureStore, PlatformStoreIsTheFilesExactlyWhereTheSystemHasThem) {
  QTemporaryDir dir;
  test::ScopedEnv local("LOCALAPPDATA", dir.path().toLocal8Bit());
  std::unique_ptr<SecureStore> platform(makePlatformSecureStore());
  const bool files = os::openProtectedFiles(QDir::toNativeSeparators(dir.path()).toStdString()) != nullptr;
  EXPECT_EQ(dynamic_cast<FileSecureStore*>(platform.get()) != nullptr, files);
  EXPECT_EQ(FileSecureStore::available(), files);
  EXPECT_TRUE(QDir(dir.path()).isEmpty());  // choosing creates nothing
}

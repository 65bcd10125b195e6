// DPAPI-protected files of the Windows secure store.
#include <gtest/gtest.h>

#include "os/protected_files.h"
#include "os/win32/dpapi_store.h"
#include "win32_support.h"

using namespace kestro;
using namespace kestro::test;

TEST(Dpapi, BlobRoundTripAndAlteredBlobsAreRefused) {
  // The explicit length takes in the zero byte and what follows it; without it the string would
  // end there and the test would not cover binary data.
  const std::string secret = std::string("vless://uuid@host:443?x=1#name — نام\0tail", 45);
  const std::string blob = dpapiProtect(secret);
  EXPECT_EQ(blob.find("vless://"), std::string::npos);  // not in the clear
  EXPECT_EQ(dpapiUnprotect(blob), secret);
  // An empty secret comes back as an empty string, not as "no value".
  EXPECT_EQ(dpapiUnprotect(dpapiProtect("")), std::string());
  // The encrypted data and its signature close the blob; a change to any of them is caught.
  for (std::size_t at = blob.size() - 48; at < blob.size(); ++at) {
    std::string altered = blob;
    // Flipping one bit is certain to change the byte, and the fresh copy means one byte is wrong
    // at a time.
    altered[at] = char(altered[at] ^ 0x40);
    EXPECT_FALSE(dpapiUnprotect(altered).has_value()) << at;
  }
  EXPECT_FALSE(dpapiUnprotect("not a blob").has_value());
}

TEST(Dpapi, FilesStoreReadRemoveAndReplace) {
  TempDir dir;
  DpapiFiles store(dir.file("secure"));
  EXPECT_FALSE(store.read("app_token").has_value());  // folder not even there yet
  store.write("app_token", "t0ken");
  store.write("local_services", "[{\"id\":-1}]");
  EXPECT_EQ(store.read("app_token"), "t0ken");
  store.write("app_token", "second");
  EXPECT_EQ(store.read("app_token"), "second");
  // No temporary file may be left next to the stored one after a write.
  EXPECT_FALSE(fileExists(store.fileOf("app_token") + ".tmp"));
  EXPECT_EQ(readFile(store.fileOf("app_token")).find("second"), std::string::npos);
  store.remove("app_token");
  store.remove("app_token");  // already gone: fine
  EXPECT_FALSE(store.read("app_token").has_value());
  EXPECT_EQ(store.read("local_services"), "[{\"id\":-1}]");
}

TEST(Dpapi, KeysMapToTheirOwnFiles) {
  TempDir dir;
  DpapiFiles store(dir.path());
  EXPECT_EQ(store.fileOf("win_live"), dir.path() + "\\win_live.dat");
  // Lower-case letters and "_" stay, other characters become % and their hex code: K is 4B.
  // Windows file names ignore letter case, so without this "Key" and "key" would share a file.
  EXPECT_EQ(store.fileOf("Key"), dir.path() + "\\%4Bey.dat");
  // Dots and slashes are encoded too, so a key cannot lead out of the folder.
  EXPECT_EQ(store.fileOf("../x"), dir.path() + "\\%2E%2E%2Fx.dat");
  store.write("Key", "upper");
  store.write("key", "lower");
  EXPECT_EQ(store.read("Key"), "upper");
  EXPECT_EQ(store.read("key"), "lower");
}

TEST(Dpapi, AlteredFileIsAnErrorAndStaysInPlace) {
  TempDir dir;
  DpapiFiles store(dir.path());
  store.write("server_link", "trojan://secret@host:443");
  std::string bytes = readFile(store.fileOf("server_link"));
  bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x01);
  writeFile(store.fileOf("server_link"), bytes);
  // A damaged file throws, while a missing one gives no value, so callers can tell the two apart.
  EXPECT_THROW(store.read("server_link"), DpapiError);
  EXPECT_EQ(readFile(store.fileOf("server_link")), bytes);
}

TEST(Dpapi, PlatformProtectedFilesAreDpapiFilesInTheFolder) {
  TempDir dir;
  const auto files = os::openProtectedFiles(dir.file("secure"));
  ASSERT_NE(files, nullptr);  // Windows has them: the secure store keeps its values there
  files->write("app_token", "t0ken");
  // A second store on the same folder reads the value, so it lies in the files and not in the
  // memory of the first.
  const DpapiFiles same(dir.file("secure"));
  EXPECT_TRUE(fileExists(same.fileOf("app_token")));
  EXPECT_EQ(same.read("app_token"), "t0ken");
  EXPECT_EQ(files->read("app_token"), "t0ken");
  files->remove("app_token");
  EXPECT_FALSE(same.read("app_token").has_value());
}

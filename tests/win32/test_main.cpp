// Entry of the Win32 suite. The same program also serves as the child that the process
// tests start: the first argument picks a child role.
#include <gtest/gtest.h>
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "win32_support.h"

namespace kestro::test {

std::string selfPath() {
  std::wstring buf(32768, L'\0');
  buf.resize(GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size())));
  return toUtf8(buf);
}

TempDir::TempDir() {
  wchar_t base[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, base);
  static int counter = 0;
  _path = toUtf8(base) + "kestro-win32-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
  std::filesystem::create_directories(std::filesystem::path(toWide(_path)));
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(toWide(_path)), ec);
}

std::string readFile(const std::string& path) {
  std::ifstream in(std::filesystem::path(toWide(path)), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(std::filesystem::path(toWide(path)), std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool fileExists(const std::string& path) { return std::filesystem::exists(std::filesystem::path(toWide(path))); }

void dropKey(const std::string& keyPath) { RegDeleteTreeW(HKEY_CURRENT_USER, toWide(keyPath).c_str()); }

}  // namespace kestro::test

namespace {

// --child-dump FILE ...: writes the working folder and the arguments as this process
// received them (through CommandLineToArgvW), NUL-separated.
int dumpArgs() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 3) return 2;
  wchar_t cwd[MAX_PATH + 1];
  GetCurrentDirectoryW(MAX_PATH + 1, cwd);
  std::string out = kestro::toUtf8(cwd);
  for (int i = 3; i < argc; ++i) out += '\0' + kestro::toUtf8(argv[i]);
  kestro::test::writeFile(kestro::toUtf8(argv[2]), out);
  LocalFree(argv);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2) {
    const std::string role = argv[1];
    if (role == "--child-sleep") {
      Sleep(60000);
      return 0;
    }
    if (role == "--child-dump") return dumpArgs();
    if (role == "--child-stop-request" && argc >= 3) return kestro::test::stopRequestChild(argv[2]);
    if (role == "--child-listen" && argc >= 3) return kestro::test::listenChild(std::uint16_t(std::atoi(argv[2])));
    if (role == "--child-lock" && argc >= 3) return kestro::test::lockChild(argv[2]);
    if (role == "--install") {
      // Started through runAsAdmin: leave a mark where the test said.
      wchar_t mark[MAX_PATH + 1];
      if (GetEnvironmentVariableW(L"KESTRO_TEST_INSTALL_MARK", mark, MAX_PATH + 1))
        kestro::test::writeFile(kestro::toUtf8(mark), "installed");
      return 0;
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

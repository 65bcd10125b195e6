// The operating-system layer's small facts on Windows, under Wine: the data directory and file
// access.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>

#include "os/data_dir.h"
#include "os/file_access.h"
#include "win32_support.h"

using namespace kestro;
using namespace kestro::test;

namespace {
// Sets (or, with nullptr, removes) a variable of the process's environment for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const wchar_t* value) : _name(name) {
    std::wstring old(32767, L'\0');
    const DWORD n = GetEnvironmentVariableW(name, old.data(), DWORD(old.size()));
    if (n > 0 && n < old.size()) _old = old.substr(0, n);
    SetEnvironmentVariableW(name, value);
  }
  ~ScopedEnv() { SetEnvironmentVariableW(_name, _old ? _old->c_str() : nullptr); }

 private:
  const wchar_t* _name;
  std::optional<std::wstring> _old;
};
}  // namespace

TEST(Win32Platform, DataDirectoryInLocalAppDataElseTheTemporaryFolder) {
  {
    ScopedEnv local(L"LOCALAPPDATA", L"C:\\Users\\k\\AppData\\Local\\");
    EXPECT_EQ(os::dataDirPath(), "C:\\Users\\k\\AppData\\Local\\Kestro");
  }
  ScopedEnv none(L"LOCALAPPDATA", nullptr);
  wchar_t temp[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH + 1, temp);  // ends with a backslash
  EXPECT_EQ(os::dataDirPath(), toUtf8(temp) + "Kestro");
}

TEST(Win32Platform, FileAccessIsLeftToTheFolder) {
  TempDir dir;
  const std::string file = dir.file("prefs.json");
  writeFile(file, "{}");
  const DWORD fileBefore = GetFileAttributesW(toWide(file).c_str());
  const DWORD dirBefore = GetFileAttributesW(toWide(dir.path()).c_str());
  os::makeOwnerOnly(file);
  os::makeOwnerOnly(dir.path());
  os::makeReadableByAll(file, false);
  os::makeReadableByAll(dir.path(), true);
  EXPECT_EQ(GetFileAttributesW(toWide(file).c_str()), fileBefore);
  EXPECT_EQ(GetFileAttributesW(toWide(dir.path()).c_str()), dirBefore);
  writeFile(file, "{\"k\":1}");  // still the user's to write
  EXPECT_EQ(readFile(file), "{\"k\":1}");
}

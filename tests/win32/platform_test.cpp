// The operating-system layer's small facts on Windows, under Wine: the platform's names and
// path rules, the data directory, file access and the route dump.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>

#include "os/data_dir.h"
#include "os/file_access.h"
#include "os/platform.h"
#include "win32_support.h"

using namespace kestro;
using namespace kestro::test;

namespace {
// Sets (or, with nullptr, removes) a variable of the process's environment for the scope.
class ScopedEnv {
 public:
  // Saves the old value before changing it. 32767 characters is the most a variable can hold, NUL
  // included. The call returns the length without the NUL when the value fits and 0 when there is
  // none, and _old then stays empty.
  ScopedEnv(const wchar_t* name, const wchar_t* value) : _name(name) {
    std::wstring old(32767, L'\0');
    const DWORD n = GetEnvironmentVariableW(name, old.data(), DWORD(old.size()));
    if (n > 0 && n < old.size()) _old = old.substr(0, n);
    SetEnvironmentVariableW(name, value);
  }
  // Without a saved value the pointer is null, which removes the variable again.
  ~ScopedEnv() { SetEnvironmentVariableW(_name, _old ? _old->c_str() : nullptr); }

 private:
  const wchar_t* _name;
  std::optional<std::wstring> _old;
};

std::string systemDir() {
  wchar_t dir[MAX_PATH + 1] = {};
  GetSystemDirectoryW(dir, MAX_PATH + 1);
  return toUtf8(dir);
}
}  // namespace

TEST(Win32Platform, NamesAndPathRules) {
  EXPECT_EQ(os::platformName(), "windows");
  EXPECT_EQ(os::programFileName("kestro-xray"), "kestro-xray.exe");
  EXPECT_TRUE(os::usesNativeCaStore());
  EXPECT_FALSE(os::canAskChildToEnd());  // a console-less core is ended at once
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  for (const Case& c : {
           Case{"C:\\Program Files\\Kestro\\kestro.exe", "c:\\program files\\KESTRO\\KESTRO.EXE", true},
           Case{"C:/Program Files/Kestro/kestro.exe", "C:\\Program Files\\Kestro\\kestro.exe", true},  // Qt's slashes
           Case{"C:\\Kestro\\Ünïcode.exe", "C:\\kestro\\üNÏCODE.exe", true},  // beyond ASCII, as NTFS compares
           Case{"C:\\Kestro\\kestro.exe", "C:\\Kestro\\kestro-cli.exe", false},
           Case{"C:\\Kestro\\kestro.exe", "C:\\Kestro\\kestro.exe ", false},
           Case{"C:\\Kestro\\kestro.exe", "D:\\Kestro\\kestro.exe", false},
       })
    EXPECT_EQ(os::samePathName(c.a, c.b), c.same) << c.a << " vs " << c.b;
  // Only a letter with a colon counts as a drive. What follows keeps its slashes as written, so
  // d:/kestro gives /kestro; a share, a bare name and 1: come back whole.
  for (const auto& [path, rest] : std::vector<std::pair<std::string, std::string>>{
           {"C:\\Program Files\\Kestro", "\\Program Files\\Kestro"},
           {"d:/kestro", "/kestro"},
           {"\\\\server\\share\\kestro", "\\\\server\\share\\kestro"},
           {"kestro", "kestro"},
           {"1:\\kestro", "1:\\kestro"},
       })
    EXPECT_EQ(os::withoutDrive(path), rest) << path;
}

TEST(Win32Platform, DataDirectoryInLocalAppDataElseTheTemporaryFolder) {
  {
    // The value ends with a backslash, and the expected path shows that no second one is added
    // before Kestro.
    ScopedEnv local(L"LOCALAPPDATA", L"C:\\Users\\k\\AppData\\Local\\");
    EXPECT_EQ(os::dataDirPath(), "C:\\Users\\k\\AppData\\Local\\Kestro");
  }
  // Declared after the inner scope has put the variable back, so what it saves and later restores
  // is the real value.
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
  // On Windows none of the four calls may change the attributes, the read-only bit among them,
  // which the write further down would trip over.
  os::makeOwnerOnly(file);
  os::makeOwnerOnly(dir.path());
  os::makeReadableByAll(file, false);
  os::makeReadableByAll(dir.path(), true);
  EXPECT_EQ(GetFileAttributesW(toWide(file).c_str()), fileBefore);
  EXPECT_EQ(GetFileAttributesW(toWide(dir.path()).c_str()), dirBefore);
  writeFile(file, "{\"k\":1}");  // still the user's to write
  EXPECT_EQ(readFile(file), "{\"k\":1}");
}

TEST(Win32Platform, RouteDumpIsTheSystemsRouteProgramByItsFullPath) {
  const os::Command dump = os::routeDumpCommand();
  EXPECT_TRUE(os::samePathName(dump.program, systemDir() + "\\ROUTE.EXE")) << dump.program;
  EXPECT_EQ(dump.arguments, (std::vector<std::string>{"print", "-4"}));
}

TEST(Win32Platform, RouteDumpPrintsTheTableToItsOutput) {
  const os::Command dump = os::routeDumpCommand();
  if (!fileExists(dump.program)) GTEST_SKIP() << "Wine 8 ships no route.exe (" << dump.program << ")";
  // TRUE makes both pipe ends inheritable; the read end is then taken out again, as only the write
  // end belongs in the child.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  ASSERT_TRUE(CreatePipe(&read, &write, &inherit, 0));
  SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = si.hStdError = write;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it needs a buffer of its own.
  std::wstring line = toWide(commandLine(dump.program, dump.arguments));
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  // The child has its own copy by now. While this one stayed open, ReadFile would wait for more
  // data after the child's end and the loop would never finish.
  CloseHandle(write);
  std::string out;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(read, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
  // The output is drained first: a child facing a full pipe would not get to its end while it is
  // being waited for.
  WaitForSingleObject(pi.hProcess, 10000);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(read);
  EXPECT_EQ(code, 0u) << out;
  EXPECT_NE(out.find("0.0.0.0"), std::string::npos) << out;  // the default route's row
}

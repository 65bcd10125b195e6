// The Win32 native layer against Wine's registry, processes and shell.
#include <gtest/gtest.h>
#include <windows.h>

#include <shellapi.h>

#include <algorithm>

#include "os/native.h"
#include "win32_support.h"

using namespace kestro;
using namespace kestro::test;

namespace {
// The fixture deletes this branch of HKEY_CURRENT_USER before and after each of its tests, so
// nothing lasting may live here.
const std::string kKey = "Software\\KestroTest\\Native";

bool keyExists(const std::string& path) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, toWide(path).c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

// Stores a type and byte count of the test's choosing, such as a string without its NUL. It
// returns void because a failing ASSERT leaves by a bare return; the calling test runs on.
void rawSet(const std::string& name, DWORD type, const void* data, DWORD size) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, toWide(kKey).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(k, toWide(name).c_str(), 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  RegCloseKey(k);
}

// Reads the line with Windows' own parser, an independent check of the quoting. Callers put a
// program name first, because the parser treats the first item by other rules. One block holds
// pointers and strings, hence the single LocalFree.
std::vector<std::string> argvOf(const std::string& line) {
  int n = 0;
  wchar_t** parts = CommandLineToArgvW(toWide(line).c_str(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(toUtf8(parts[i]));
  LocalFree(parts);
  return out;
}

// Takes NUL as a separator: "a", NUL, NUL, "b" gives three items, the middle one empty. Empty
// input gives one empty item, and a closing NUL would add one.
std::vector<std::string> split0(const std::string& s) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == '\0')
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

class Registry : public ::testing::Test {
 protected:
  void SetUp() override { dropKey(kKey); }
  void TearDown() override { dropKey(kKey); }
};
}  // namespace

TEST_F(Registry, MissingValueIsNoneAndTheKeyIsCreated) {
  ASSERT_FALSE(keyExists(kKey));
  EXPECT_FALSE(regGet(kKey, "Nothing").has_value());
  // Nothing but the read has run since the key was seen to be missing, so it is regGet itself that
  // creates it.
  EXPECT_TRUE(keyExists(kKey));
  regDelete(kKey, "Nothing");  // a missing value is not an error
}

TEST_F(Registry, APeekCreatesNoKey) {
  EXPECT_FALSE(regPeek(kKey, "Name").has_value());
  EXPECT_FALSE(keyExists(kKey));
  regSetString(kKey, "Name", "Kestro");
  EXPECT_EQ(regPeek(kKey, "Name"), RegValue(std::string("Kestro")));
  EXPECT_FALSE(regPeek(kKey, "Other").has_value());
}

TEST_F(Registry, StringWithAndWithoutTerminatingNulReadsTheSame) {
  const wchar_t text[] = L"C:\\Program Files\\Kestro\\kestro.exe --autostart";
  const DWORD chars = DWORD(wcslen(text));
  rawSet("WithNul", REG_SZ, text, (chars + 1) * 2);
  rawSet("WithoutNul", REG_SZ, text, chars * 2);
  // Fourteen characters and the NUL, two bytes each, make 30.
  rawSet("Expand", REG_EXPAND_SZ, L"%SystemRoot%\\x", 30);
  const RegValue want = toUtf8(text);
  EXPECT_EQ(regGet(kKey, "WithNul"), want);
  EXPECT_EQ(regGet(kKey, "WithoutNul"), want);
  EXPECT_EQ(regGet(kKey, "Expand"), RegValue(std::string("%SystemRoot%\\x")));  // not expanded
}

TEST_F(Registry, WritesReadBackAndOtherTypesAreNone) {
  regSetString(kKey, "Name", "Kestro — کسترو");
  EXPECT_EQ(regGet(kKey, "Name"), RegValue(std::string("Kestro — کسترو")));
  regSetString(kKey, std::nullopt, "default value");
  EXPECT_EQ(regGet(kKey, ""), RegValue(std::string("default value")));
  const DWORD five = 5;
  rawSet("Number", REG_DWORD, &five, 4);
  EXPECT_EQ(regGet(kKey, "Number"), RegValue(std::uint32_t(5)));
  const unsigned char bytes[3] = {1, 2, 3};
  // The value exists this time, so none here comes from its type and not from its absence.
  rawSet("Binary", REG_BINARY, bytes, 3);
  EXPECT_FALSE(regGet(kKey, "Binary").has_value());
  regDelete(kKey, "Name");
  EXPECT_FALSE(regGet(kKey, "Name").has_value());
}

TEST_F(Registry, LongValueComesBackWhole) {
  // A user's long ProxyOverride must never read as "none".
  std::string longText;
  while (longText.size() < 20000) longText += "*.example-" + std::to_string(longText.size()) + ".com;";
  // Plain ASCII of at least 20000 characters, so over 40000 bytes in the registry. Each entry
  // carries the length before it, so a lost or repeated piece shows.
  regSetString(kKey, "Long", longText);
  EXPECT_EQ(regGet(kKey, "Long"), RegValue(longText));
}

TEST_F(Registry, SetDwordWritesProxyEnable) {
  const std::string settings = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  const auto before = regGet(settings, "ProxyEnable");
  // Takes neither key nor name, and the value is the user's real setting outside the fixture's
  // key. 7 is neither of the usual 0 and 1, so an old value hardly passes for it.
  regSetDword(7);
  EXPECT_EQ(regGet(settings, "ProxyEnable"), RegValue(std::uint32_t(7)));
  // An EXPECT above lets a mismatch still reach this restore. A value that was missing ends up as
  // 0.
  regSetDword(before ? std::get<std::uint32_t>(*before) : 0);
}

TEST_F(Registry, SeveralChangesAtOnceInTheirOrder) {
  regSetString(kKey, "Gone", "soon");
  regSetAll({{kKey, "Text", std::string("Kestro — کسترو")},
             {kKey, "Gone", std::nullopt},
             {kKey, "Number", std::uint32_t(7)},
             {kKey, "Twice", std::string("first")},
             {kKey, "Twice", std::string("second")}});
  EXPECT_EQ(regGet(kKey, "Text"), RegValue(std::string("Kestro — کسترو")));
  EXPECT_FALSE(regGet(kKey, "Gone").has_value());
  EXPECT_EQ(regGet(kKey, "Number"), RegValue(std::uint32_t(7)));
  EXPECT_EQ(regGet(kKey, "Twice"), RegValue(std::string("second")));
}

TEST_F(Registry, KeyThatCannotBeOpenedThrowsWithItsPath) {
  // Key names are limited to 255 characters.
  const std::string bad = kKey + "\\" + std::string(300, 'k');
  try {
    regGet(bad, "x");
    FAIL() << "no error";
  } catch (const RegistryError& e) {
    EXPECT_EQ(std::string(e.what()), "registry: " + bad);
  }
}

TEST(Quote, TableAndTheRoundTripThroughCommandLineToArgvW) {
  struct Case {
    std::string arg, quoted;
  };
  const std::vector<Case> cases = {
      {"run", "run"},
      {"-c", "-c"},
      {"C:\\Program Files\\Kestro\\core", "\"C:\\Program Files\\Kestro\\core\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"", "\"\""},
      {"C:\\dir\\", "C:\\dir\\"},                               // no space: left alone
      {"C:\\My Folder\\", "\"C:\\My Folder\\\\\""},              // trailing backslash doubled
      {"a\\\"b", "\"a\\\\\\\"b\""},                              // backslash before a quote
      {"tab\there", "\"tab\there\""},
      {"a\\\\b c", "\"a\\\\b c\""},                              // inner backslashes stay
      {"\"", "\"\\\"\""},
      {"x\\\\ \\\\", "\"x\\\\ \\\\\\\\\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_quote(c.arg), c.quoted) << c.arg;
    const auto parsed = argvOf("prog.exe " + _quote(c.arg) + " next");
    ASSERT_EQ(parsed.size(), 3u) << c.arg;
    EXPECT_EQ(parsed[1], c.arg);
    EXPECT_EQ(parsed[2], "next");
  }
}

TEST(Process, HiddenChildGetsItsArgumentsAndFolder) {
  TempDir dir;
  const std::string out = dir.file("args.bin");
  const std::vector<std::string> args = {"--child-dump", out,     "plain", "with space", "",
                                         "q\"uote",      "end\\", "C:\\My Folder\\"};
  const Pid pid = startHidden(selfPath(), args, dir.path());
  ASSERT_GT(pid, 0);
  // The file alone could still be half written; once the child has also exited, its content is
  // final.
  ASSERT_TRUE(eventually([&] { return !alive(pid) && fileExists(out); }));
  const auto got = split0(readFile(out));
  // Of the eight arguments the child leaves out the first two, the switch and the output path, and
  // puts its folder in front: 8 - 2 + 1 = 7 items.
  ASSERT_EQ(got.size(), args.size() - 1);
  EXPECT_EQ(toUtf8(toWide(got[0])), dir.path());
  EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), std::vector<std::string>(args.begin() + 2, args.end()));
}

TEST(Process, AliveUntilKilledAndAnExitedProcessHasNoPath) {
  const Pid pid = startHidden(selfPath(), {"--child-sleep"});
  ASSERT_GT(pid, 0);
  // Held open like another program would, so the id stays valid after the exit.
  HANDLE held = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(alive(pid));
  const auto path = processPath(pid);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(CompareStringOrdinal(toWide(*path).c_str(), -1, toWide(selfPath()).c_str(), -1, TRUE), CSTR_EQUAL) << *path;
  const auto running = runningProcesses();
  EXPECT_TRUE(std::any_of(running.begin(), running.end(), [&](const RunningProcess& p) { return p.pid == pid; }));

  kill(pid);
  // The end may come after kill returns, so the checks below wait for it on the handle.
  EXPECT_EQ(WaitForSingleObject(held, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(held, &code);
  EXPECT_EQ(code, 1u);
  EXPECT_FALSE(processPath(pid).has_value());
  EXPECT_FALSE(alive(pid));
  CloseHandle(held);
}

TEST(Process, NoProcessForZeroAndNegativeIds) {
  for (Pid pid : {Pid(0), Pid(-1), Pid(-4242)}) {
    EXPECT_FALSE(alive(pid)) << pid;
    EXPECT_FALSE(processPath(pid).has_value()) << pid;
    kill(pid);  // nothing happens
  }
  // Shows that the refusals above are not a plain false for every id.
  EXPECT_TRUE(alive(Pid(GetCurrentProcessId())));
}

TEST(Process, StartFailureNamesTheProgram) {
  const std::string missing = "C:\\nowhere\\kestro-missing.exe";
  try {
    startHidden(missing, {});
    FAIL() << "no error";
  } catch (const StartError& e) {
    EXPECT_EQ(std::string(e.what()), "CreateProcess failed for " + missing);
  }
}

TEST(Shell, RunAsAdminStartsTheProgramWithInstall) {
  TempDir dir;
  const std::string mark = dir.file("mark");
  // runAsAdmin is given just the program's path, so the mark's place is handed over through the
  // environment. It is cleared afterwards so that later children do not inherit it.
  SetEnvironmentVariableW(L"KESTRO_TEST_INSTALL_MARK", toWide(mark).c_str());
  EXPECT_TRUE(runAsAdmin(selfPath()));
  EXPECT_TRUE(eventually([&] { return readFile(mark) == "installed"; }));
  SetEnvironmentVariableW(L"KESTRO_TEST_INSTALL_MARK", nullptr);
}

TEST(Shell, RegisteredProtocolIsFound) {
  // Straight in HKEY_CLASSES_ROOT: Wine 8 does not merge the user's classes into it.
  const std::wstring scheme = L"kestro-test-scheme";
  RegDeleteTreeW(HKEY_CLASSES_ROOT, scheme.c_str());
  EXPECT_FALSE(hasProtocol(toUtf8(scheme)));
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, scheme.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
  RegCloseKey(k);
  // The key is empty, so its mere existence is enough for hasProtocol.
  EXPECT_TRUE(hasProtocol(toUtf8(scheme)));
  RegDeleteTreeW(HKEY_CLASSES_ROOT, scheme.c_str());
  EXPECT_FALSE(hasProtocol(toUtf8(scheme)));
  refreshProxy();  // harmless without a proxy change
}

TEST(Shell, SystemRootIsTheWindowsFolder) {
  wchar_t buf[MAX_PATH + 1];
  ASSERT_GT(GetWindowsDirectoryW(buf, MAX_PATH + 1), 0u);
  EXPECT_EQ(CompareStringOrdinal(toWide(systemRoot()).c_str(), -1, buf, -1, TRUE), CSTR_EQUAL) << systemRoot();
}

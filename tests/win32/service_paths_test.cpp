// The connection service's places on Windows, under Wine: in the machine's known folders.
#include <gtest/gtest.h>
#include <windows.h>

#include "os/service_paths.h"
#include "os/win32/service_host.h"
#include "win32_support.h"

using namespace kestro;
using namespace kestro::test;

namespace {
std::string env(const wchar_t* name) {
  std::wstring value(32767, L'\0');
  const DWORD n = GetEnvironmentVariableW(name, value.data(), DWORD(value.size()));
  // A value that fits gives its length without the NUL, so C:\ProgramData is cut to 14 characters.
  // A missing variable gives 0, an oversized one the size it needs, and both end as an empty
  // string.
  value.resize(n < value.size() ? n : 0);
  return toUtf8(value);
}

bool sameIgnoringCase(const std::string& a, const std::string& b) {
  const std::wstring wa = toWide(a), wb = toWide(b);
  return CompareStringOrdinal(wa.c_str(), int(wa.size()), wb.c_str(), int(wb.size()), TRUE) == CSTR_EQUAL;
}
}  // namespace

TEST(ServicePaths, PlacesInTheMachinesKnownFolders) {
  EXPECT_TRUE(sameIgnoringCase(svc::programFilesDir(), env(L"ProgramFiles"))) << svc::programFilesDir();
  EXPECT_TRUE(sameIgnoringCase(svc::programDataDir(), env(L"ProgramData"))) << svc::programDataDir();
  EXPECT_EQ(serviceProgramName(), "kestro-service.exe");
  // The paths are built on the same functions compared with the environment above, so from here on
  // only the part added after them is in question.
  EXPECT_EQ(serviceInstallDir(), svc::programFilesDir() + "\\Kestro");
  EXPECT_EQ(installedServicePath(), svc::programFilesDir() + "\\Kestro\\kestro-service.exe");
  EXPECT_EQ(serviceStateDir(), svc::programDataDir() + "\\Kestro\\service");
  EXPECT_EQ(serviceLogDir(), svc::programDataDir() + "\\Kestro");
  EXPECT_EQ(serviceLogFile(), svc::programDataDir() + "\\Kestro\\sing-box.log");
}

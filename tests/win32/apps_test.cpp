// The program catalogue on Win32 (under Wine): uninstall keys of both hives and both views,
// version resources, icons handed over as PNG, and running programs with their windows. The
// sample programs beside this suite (sample/) carry the resources.
#include <gtest/gtest.h>
#include <windows.h>

#include <wincodec.h>

#include <algorithm>
#include <filesystem>

#include "os/apps.h"
#include "win32_support.h"

using namespace kestro;
using namespace kestro::os;
using kestro::test::TempDir;

namespace {

const wchar_t* kUninstall = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

std::string besideSuite(const std::string& name) {
  const std::string self = test::selfPath();
  return self.substr(0, self.find_last_of('\\') + 1) + name;
}

// An uninstall entry of the test, removed with the object.
class UninstallKey {
 public:
  UninstallKey(HKEY root, REGSAM view, const std::wstring& name) : _root(root), _view(view), _name(name) {
    const std::wstring path = std::wstring(kUninstall) + L"\\" + name;
    EXPECT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, &_key, nullptr), ERROR_SUCCESS);
  }
  ~UninstallKey() {
    RegCloseKey(_key);
    HKEY parent = nullptr;
    if (RegOpenKeyExW(_root, kUninstall, 0, KEY_ALL_ACCESS | _view, &parent) == ERROR_SUCCESS) {
      RegDeleteTreeW(parent, _name.c_str());
      RegCloseKey(parent);
    }
  }
  UninstallKey& set(const wchar_t* name, const std::string& value, DWORD type = REG_SZ) {
    const std::wstring w = toWide(value);
    RegSetValueExW(_key, name, 0, type, reinterpret_cast<const BYTE*>(w.c_str()), DWORD((w.size() + 1) * sizeof(wchar_t)));
    return *this;
  }

 private:
  HKEY _root;
  REGSAM _view;
  std::wstring _name;
  HKEY _key = nullptr;
};

const std::string* nameOf(const std::vector<std::pair<std::string, std::string>>& installed, const std::string& path) {
  for (const auto& [p, n] : installed)
    if (p == path) return &n;
  return nullptr;
}

// PNG bytes decoded by the system's own codec (WIC): 32×32 RGBA.
std::vector<std::uint8_t> decodePng(const std::string& png) {
  std::vector<std::uint8_t> out;
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  IWICImagingFactory* factory = nullptr;
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&factory)))) return out;
  IWICStream* stream = nullptr;
  IWICBitmapDecoder* decoder = nullptr;
  IWICBitmapFrameDecode* frame = nullptr;
  IWICFormatConverter* converter = nullptr;
  UINT w = 0, h = 0;
  if (SUCCEEDED(factory->CreateStream(&stream)) &&
      SUCCEEDED(stream->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(png.data())), DWORD(png.size()))) &&
      SUCCEEDED(factory->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnLoad, &decoder)) &&
      SUCCEEDED(decoder->GetFrame(0, &frame)) && SUCCEEDED(frame->GetSize(&w, &h)) && w == 32 && h == 32 &&
      SUCCEEDED(factory->CreateFormatConverter(&converter)) &&
      SUCCEEDED(converter->Initialize(frame, GUID_WICPixelFormat32bppRGBA, WICBitmapDitherTypeNone, nullptr, 0,
                                      WICBitmapPaletteTypeCustom))) {
    out.resize(32 * 32 * 4);
    if (FAILED(converter->CopyPixels(nullptr, 32 * 4, UINT(out.size()), out.data()))) out.clear();
  }
  for (IUnknown* u : std::initializer_list<IUnknown*>{converter, frame, decoder, stream, factory})
    if (u) u->Release();
  return out;
}

}  // namespace

// Both hives and both registry views; a path seen again keeps its place and takes the later
// name; only executables that are not uninstallers count; expandable paths are expanded.
TEST(Catalogue, InstalledProgramsFromTheUninstallKeys) {
  TempDir dir;
  SetEnvironmentVariableW(L"KESTRO_SAMPLE_DIR", toWide(dir.path()).c_str());
  const std::string bank = dir.file("kestro-sample-bank.exe");
  const std::string tool = dir.file("kestro-sample-tool.exe");
  const std::string other = dir.file("Other\\KESTRO-SAMPLE-BANK.EXE");
  {
    UninstallKey machine64(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, L"KestroTestBankMachine");
    machine64.set(L"DisplayName", "Kestro Bank (all users)").set(L"DisplayIcon", bank);
    UninstallKey machine32(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, L"KestroTestTool");
    machine32.set(L"DisplayName", "Kestro Tool").set(L"DisplayIcon", "%KESTRO_SAMPLE_DIR%\\kestro-sample-tool.exe,0", REG_EXPAND_SZ);
    UninstallKey user(HKEY_CURRENT_USER, KEY_WOW64_64KEY, L"KestroTestBank");
    user.set(L"DisplayName", "Kestro Bank").set(L"DisplayIcon", "\"" + bank + "\",0 ");
    UninstallKey again(HKEY_CURRENT_USER, KEY_WOW64_64KEY, L"KestroTestBankAgain");
    again.set(L"DisplayName", "Kestro Bank elsewhere").set(L"DisplayIcon", " \"" + other + "\"");
    UninstallKey uninstaller(HKEY_CURRENT_USER, KEY_WOW64_64KEY, L"KestroTestUninstaller");
    uninstaller.set(L"DisplayName", "Kestro Uninstall").set(L"DisplayIcon", dir.file("unins000.exe"));
    UninstallKey iconFile(HKEY_CURRENT_USER, KEY_WOW64_64KEY, L"KestroTestIcon");
    iconFile.set(L"DisplayName", "Kestro Icon").set(L"DisplayIcon", dir.file("app.ico"));
    UninstallKey unnamed(HKEY_CURRENT_USER, KEY_WOW64_64KEY, L"KestroTestUnnamed");
    unnamed.set(L"DisplayIcon", dir.file("unnamed.exe"));

    const auto installed = installedExes();
    ASSERT_NE(nameOf(installed, bank), nullptr);
    EXPECT_EQ(*nameOf(installed, bank), "Kestro Bank");
    ASSERT_NE(nameOf(installed, tool), nullptr);
    EXPECT_EQ(*nameOf(installed, tool), "Kestro Tool");
    EXPECT_NE(nameOf(installed, other), nullptr);
    EXPECT_EQ(std::count_if(installed.begin(), installed.end(), [&](const auto& e) { return e.first == bank; }), 1);
    EXPECT_EQ(nameOf(installed, dir.file("unins000.exe")), nullptr);
    EXPECT_EQ(nameOf(installed, dir.file("app.ico")), nullptr);
    EXPECT_EQ(nameOf(installed, dir.file("unnamed.exe")), nullptr);
    // The machine's entry came first and keeps its place.
    const auto at = [&](const std::string& p) {
      return std::find_if(installed.begin(), installed.end(), [&](const auto& e) { return e.first == p; }) - installed.begin();
    };
    EXPECT_LT(at(bank), at(tool));

    // The catalogue lists the two banks once, under the first path found.
    const auto apps = listApps();
    const auto banks = std::count_if(apps.begin(), apps.end(), [](const PcApp& a) { return lowerAscii(a.exe) == "kestro-sample-bank.exe"; });
    EXPECT_EQ(banks, 1);
    const auto row = std::find_if(apps.begin(), apps.end(), [](const PcApp& a) { return a.exe == "kestro-sample-bank.exe"; });
    ASSERT_NE(row, apps.end());
    EXPECT_EQ(row->path, bank);
    EXPECT_EQ(row->name, "Kestro Bank");  // no file there: the uninstall entry's name
    EXPECT_FALSE(row->background);
  }
  EXPECT_EQ(nameOf(installedExes(), bank), nullptr);  // the test's keys are gone again
}

TEST(Catalogue, FriendlyNamesFromVersionResources) {
  EXPECT_EQ(friendlyName(besideSuite("kestro-sample-bank.exe")), "Kestro Sample Bank");  // its own translation, trimmed
  EXPECT_EQ(friendlyName(besideSuite("kestro-sample-tool.exe")), "Sample Tool");  // a blank description: the product
  EXPECT_EQ(friendlyName(besideSuite("kestro-sample-bare.exe")), std::nullopt);
  EXPECT_EQ(friendlyName(besideSuite("no-such-program.exe")), std::nullopt);
  EXPECT_EQ(friendlyName(test::selfPath()), "Kestro VPN");
}

TEST(Catalogue, IconsAsPngAndOpaqueWithoutAlpha) {
  const auto bank = iconOf(besideSuite("kestro-sample-bank.exe"));
  ASSERT_TRUE(bank.has_value());
  ASSERT_EQ(bank->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  const auto rgba = decodePng(*bank);
  ASSERT_EQ(rgba.size(), 32u * 32 * 4);
  auto pixel = [](const std::vector<std::uint8_t>& p, int x, int y) {
    const std::size_t i = (std::size_t(y) * 32 + x) * 4;
    return std::vector<int>{p[i], p[i + 1], p[i + 2], p[i + 3]};
  };
  EXPECT_EQ(pixel(rgba, 0, 0), (std::vector<int>{255, 0, 0, 255}));  // the top-left quarter is red
  EXPECT_EQ(pixel(rgba, 31, 31), (std::vector<int>{0, 0, 255, 255}));

  const auto tool = iconOf(besideSuite("kestro-sample-tool.exe"));
  ASSERT_TRUE(tool.has_value());
  const auto opaque = decodePng(*tool);
  ASSERT_EQ(opaque.size(), 32u * 32 * 4);
  for (std::size_t i = 3; i < opaque.size(); i += 4) ASSERT_EQ(opaque[i], 255) << "pixel " << i / 4;
  EXPECT_EQ(pixel(opaque, 0, 0), (std::vector<int>{255, 0, 0, 255}));

  EXPECT_EQ(iconOf(besideSuite("kestro-sample-bare.exe")), std::nullopt);
  EXPECT_EQ(iconOf(besideSuite("no-such-program.exe")), std::nullopt);
}

// Running programs: with a visible, unowned, titled window; without one (a background
// program); below the Windows folder only with a window.
TEST(Catalogue, RunningProgramsAndTheirWindows) {
  TempDir dir;
  const std::string windowed = dir.file("kestro-windowed.exe");
  const std::string agent = dir.file("Kestro-Agent.EXE");
  const std::string sysWindowed = systemRoot() + "\\kestro-test-syswin.exe";
  const std::string sysQuiet = systemRoot() + "\\kestro-test-sysquiet.exe";
  for (const std::string& to : {windowed, agent, sysWindowed, sysQuiet})
    ASSERT_TRUE(CopyFileW(toWide(besideSuite("kestro-sample-bare.exe")).c_str(), toWide(to).c_str(), FALSE)) << to;
  const std::string named = dir.file("kestro-named.exe");
  ASSERT_TRUE(CopyFileW(toWide(besideSuite("kestro-sample-bank.exe")).c_str(), toWide(named).c_str(), FALSE));
  std::vector<Pid> started = {startHidden(windowed, {"--window", "Kestro windowed"}), startHidden(agent, {}),
                              startHidden(sysWindowed, {"--window", "System window"}), startHidden(sysQuiet, {}),
                              startHidden(named, {})};
  struct Stop {
    std::vector<Pid>& pids;
    std::vector<std::string> files;
    ~Stop() {
      for (Pid p : pids) kill(p);
      for (const std::string& f : files)
        for (int i = 0; i < 50 && !DeleteFileW(toWide(f).c_str()); ++i) Sleep(20);  // once the process let go
    }
  } stop{started, {sysWindowed, sysQuiet}};
  ASSERT_TRUE(test::eventually([&] {
    const auto owners = windowOwners();
    return owners.count(started[0]) && owners.count(started[2]);
  }));
  const auto owners = windowOwners();
  EXPECT_EQ(owners.count(started[1]), 0u);
  EXPECT_EQ(owners.count(started[3]), 0u);

  const auto apps = listApps();
  auto row = [&](const std::string& exe) -> const PcApp* {
    for (const PcApp& a : apps)
      if (a.exe == exe) return &a;
    return nullptr;
  };
  ASSERT_NE(row("kestro-windowed.exe"), nullptr);
  EXPECT_EQ(row("kestro-windowed.exe")->name, "kestro-windowed");  // no version resource: its file name
  EXPECT_FALSE(row("kestro-windowed.exe")->background);
  ASSERT_NE(row("Kestro-Agent.EXE"), nullptr);
  EXPECT_EQ(row("Kestro-Agent.EXE")->name, "Kestro-Agent");
  EXPECT_TRUE(row("Kestro-Agent.EXE")->background);
  EXPECT_EQ(lowerAscii(row("Kestro-Agent.EXE")->path), lowerAscii(agent));
  ASSERT_NE(row("kestro-test-syswin.exe"), nullptr);
  EXPECT_FALSE(row("kestro-test-syswin.exe")->background);
  EXPECT_EQ(row("kestro-test-sysquiet.exe"), nullptr);
  ASSERT_NE(row("kestro-named.exe"), nullptr);
  EXPECT_EQ(row("kestro-named.exe")->name, "Kestro Sample Bank");
}

// The browsers' folders below LOCALAPPDATA, whatever script the user's folder is named in; below
// the drive's root when it is not set.
TEST(Catalogue, BrowserFoldersBelowLocalAppData) {
  const std::wstring local = L"C:\\Users\\\u0633\u0627\u0631\u0627\\AppData\\Local";  // "سارا"
  wchar_t old[4096];
  const DWORD had = GetEnvironmentVariableW(L"LOCALAPPDATA", old, 4096);
  SetEnvironmentVariableW(L"LOCALAPPDATA", local.c_str());
  _wputenv_s(L"LOCALAPPDATA", local.c_str());
  auto folders = browserFolders();
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_EQ(folders[0].browser, "Chrome");
  EXPECT_EQ(folders[0].userData, toUtf8(local) + "\\Google\\Chrome\\User Data");
  EXPECT_EQ(folders[1].userData, toUtf8(local) + "\\Microsoft\\Edge\\User Data");
  EXPECT_EQ(folders[2].userData, toUtf8(local) + "\\BraveSoftware\\Brave-Browser\\User Data");
  _wputenv_s(L"LOCALAPPDATA", L"");
  folders = browserFolders();
  EXPECT_EQ(folders[0].userData, "\\Google\\Chrome\\User Data");
  EXPECT_EQ(webAppLaunchers(), "");
  if (had > 0 && had < 4096) _wputenv_s(L"LOCALAPPDATA", old);
}

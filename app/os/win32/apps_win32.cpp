// Win32 side of the program catalogue: the uninstall keys, version resources, shell icons and
// the top-level windows of processes. Every entry point is bound by name on first use.
#include <windows.h>

#include <shellapi.h>

#include <cstdlib>
#include <cwctype>
#include <vector>

#include "os/apps.h"
#include "os/png.h"
#include "os/win32/win32_bind.h"

namespace kestro::os {

namespace {

KESTRO_BIND(_regOpen, L"advapi32.dll", RegOpenKeyExW)
KESTRO_BIND(_regEnum, L"advapi32.dll", RegEnumKeyExW)
KESTRO_BIND(_regGet, L"advapi32.dll", RegGetValueW)
KESTRO_BIND(_regClose, L"advapi32.dll", RegCloseKey)
KESTRO_BIND(_expand, L"kernel32.dll", ExpandEnvironmentStringsW)
KESTRO_BIND(_versionSize, L"version.dll", GetFileVersionInfoSizeW)
KESTRO_BIND(_versionInfo, L"version.dll", GetFileVersionInfoW)
KESTRO_BIND(_versionQuery, L"version.dll", VerQueryValueW)
KESTRO_BIND(_extractIcons, L"shell32.dll", ExtractIconExW)
KESTRO_BIND(_iconInfo, L"user32.dll", GetIconInfo)
KESTRO_BIND(_destroyIcon, L"user32.dll", DestroyIcon)
KESTRO_BIND(_getDc, L"user32.dll", GetDC)
KESTRO_BIND(_releaseDc, L"user32.dll", ReleaseDC)
KESTRO_BIND(_enumWindows, L"user32.dll", EnumWindows)
KESTRO_BIND(_visible, L"user32.dll", IsWindowVisible)
KESTRO_BIND(_getWindow, L"user32.dll", GetWindow)
KESTRO_BIND(_titleLength, L"user32.dll", GetWindowTextLengthW)
KESTRO_BIND(_windowProcess, L"user32.dll", GetWindowThreadProcessId)
KESTRO_BIND(_dibits, L"gdi32.dll", GetDIBits)
KESTRO_BIND(_deleteObject, L"gdi32.dll", DeleteObject)

constexpr DWORD kKeyRead = 0x20019;
constexpr DWORD kViews[] = {KEY_WOW64_64KEY, KEY_WOW64_32KEY};
constexpr const wchar_t* kUninstall = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr DWORD kMaxValueBytes = 2048;

// A string value of a subkey (plain or expandable, environment variables expanded); none when
// it is missing, of another type or longer than 2048 bytes.
std::optional<std::wstring> stringValue(HKEY key, const wchar_t* subkey, const wchar_t* name) {
  const auto get = _regGet();
  if (!get) return std::nullopt;
  std::vector<wchar_t> buf(kMaxValueBytes / sizeof(wchar_t) + 1, L'\0');
  DWORD bytes = kMaxValueBytes;
  DWORD type = 0;
  if (get(key, subkey, name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, buf.data(), &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  std::wstring text(buf.data());
  if (type != REG_EXPAND_SZ) return text;
  const auto expand = _expand();
  if (!expand) return text;
  std::wstring out(32768, L'\0');
  const DWORD n = expand(text.c_str(), out.data(), DWORD(out.size()));
  if (n == 0 || n > out.size()) return text;
  out.resize(n - 1);
  return out;
}

std::wstring trimmed(const std::wstring& s) {
  std::size_t a = 0, b = s.size();
  while (a < b && std::iswspace(s[a])) ++a;
  while (b > a && std::iswspace(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// The executable a "DisplayIcon" names: quotes removed, the icon index after "," dropped.
std::wstring iconPath(const std::wstring& displayIcon) {
  std::wstring s;
  for (wchar_t c : displayIcon)
    if (c != L'"') s += c;
  const std::size_t comma = s.find(L',');
  if (comma != std::wstring::npos) s.resize(comma);
  return trimmed(s);
}

// The process-wide set of window owners, written only by the enumeration's callback.
std::set<Pid>& owners() {
  static std::set<Pid> set;
  return set;
}

BOOL CALLBACK addOwner(HWND window, LPARAM) {
  const auto visible = _visible();
  const auto getWindow = _getWindow();
  const auto length = _titleLength();
  const auto process = _windowProcess();
  if (!visible || !getWindow || !length || !process) return TRUE;
  if (!visible(window) || getWindow(window, GW_OWNER) != nullptr || length(window) <= 0) return TRUE;
  DWORD pid = 0;
  process(window, &pid);
  if (pid != 0) owners().insert(Pid(pid));
  return TRUE;  // always to the end
}

}  // namespace

std::vector<std::pair<std::string, std::string>> installedExes() {
  std::vector<std::pair<std::string, std::string>> out;
  const auto open = _regOpen();
  const auto enumerate = _regEnum();
  const auto close = _regClose();
  if (!open || !enumerate || !close) return out;
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    for (DWORD view : kViews) {
      HKEY key = nullptr;
      if (open(root, kUninstall, 0, kKeyRead | view, &key) != ERROR_SUCCESS) continue;
      for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD size = 256;
        if (enumerate(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        const auto display = stringValue(key, name, L"DisplayName");
        const auto icon = stringValue(key, name, L"DisplayIcon");
        if (!display || !icon) continue;
        const std::string path = toUtf8(iconPath(*icon));
        const std::string lower = lowerAscii(path);
        if (lower.size() < 4 || lower.compare(lower.size() - 4, 4, ".exe") != 0) continue;
        if (lower.find("unins") != std::string::npos) continue;
        const std::string shown = toUtf8(*display);
        bool replaced = false;
        for (auto& [p, n] : out)
          if (p == path) {
            n = shown;
            replaced = true;
          }
        if (!replaced) out.emplace_back(path, shown);
      }
      close(key);
    }
  }
  return out;
}

std::optional<std::string> friendlyName(const std::string& path) {
  const auto size = _versionSize();
  const auto info = _versionInfo();
  const auto query = _versionQuery();
  if (!size || !info || !query) return std::nullopt;
  const std::wstring file = toWide(path);
  DWORD ignored = 0;
  const DWORD bytes = size(file.c_str(), &ignored);
  if (bytes == 0) return std::nullopt;
  std::vector<unsigned char> block(bytes);
  if (!info(file.c_str(), 0, bytes, block.data())) return std::nullopt;
  std::wstring key = L"040904b0";
  void* translation = nullptr;
  UINT length = 0;
  if (query(block.data(), L"\\VarFileInfo\\Translation", &translation, &length) && translation && length >= 4) {
    const auto* words = static_cast<const WORD*>(translation);
    wchar_t text[9];
    swprintf(text, 9, L"%04x%04x", unsigned(words[0]), unsigned(words[1]));
    key = text;
  }
  for (const wchar_t* name : {L"FileDescription", L"ProductName"}) {
    const std::wstring sub = L"\\StringFileInfo\\" + key + L"\\" + name;
    void* value = nullptr;
    UINT chars = 0;
    if (!query(block.data(), sub.c_str(), &value, &chars) || !value || chars <= 1) continue;
    const std::wstring text = trimmed(std::wstring(static_cast<const wchar_t*>(value)));
    if (!text.empty()) return toUtf8(text);
  }
  return std::nullopt;
}

std::optional<std::string> iconOf(const std::string& path) {
  const auto extract = _extractIcons();
  const auto iconInfo = _iconInfo();
  const auto destroy = _destroyIcon();
  const auto getDc = _getDc();
  const auto releaseDc = _releaseDc();
  const auto dibits = _dibits();
  const auto deleteObject = _deleteObject();
  if (!extract || !iconInfo || !destroy || !getDc || !releaseDc || !dibits || !deleteObject) return std::nullopt;
  HICON icon = nullptr;
  const std::wstring file = toWide(path);
  if (extract(file.c_str(), 0, &icon, nullptr, 1) == 0 || !icon) return std::nullopt;
  ICONINFO ii{};
  if (!iconInfo(icon, &ii)) {
    destroy(icon);
    return std::nullopt;
  }
  std::optional<std::string> out;
  if (ii.hbmColor) {
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = 32;
    bi.bmiHeader.biHeight = -32;  // top row first
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    std::vector<std::uint8_t> bgra(32 * 32 * 4, 0);
    HDC dc = getDc(nullptr);
    if (dc && dibits(dc, ii.hbmColor, 0, 32, bgra.data(), &bi, DIB_RGB_COLORS) != 0) {
      bool anyAlpha = false;
      for (std::size_t i = 3; i < bgra.size(); i += 4) anyAlpha = anyAlpha || bgra[i] != 0;
      // Icons without an alpha channel are opaque.
      std::vector<std::uint8_t> rgba(bgra.size());
      for (std::size_t i = 0; i < bgra.size(); i += 4) {
        rgba[i] = bgra[i + 2];
        rgba[i + 1] = bgra[i + 1];
        rgba[i + 2] = bgra[i];
        rgba[i + 3] = anyAlpha ? bgra[i + 3] : 255;
      }
      out = encodePng(32, 32, rgba.data());
    }
    if (dc) releaseDc(nullptr, dc);
    deleteObject(ii.hbmColor);
  }
  if (ii.hbmMask) deleteObject(ii.hbmMask);
  destroy(icon);
  return out;
}

std::vector<BrowserFolder> browserFolders() {
  // Wide, so that a user folder named in Persian comes through whole.
  const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
  const std::string base = local ? toUtf8(local) : "";
  return {{"Chrome", base + "\\Google\\Chrome\\User Data", "chrome"},
          {"Edge", base + "\\Microsoft\\Edge\\User Data", "msedge"},
          {"Brave", base + "\\BraveSoftware\\Brave-Browser\\User Data", "brave"}};
}

std::string webAppLaunchers() { return {}; }

std::set<Pid> windowOwners() {
  owners().clear();
  if (const auto enumerate = _enumWindows()) enumerate(addOwner, 0);
  return owners();
}

}  // namespace kestro::os

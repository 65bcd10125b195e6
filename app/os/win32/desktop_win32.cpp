// The app's registry entries under HKEY_CURRENT_USER (autostart, the kestro: URL scheme, the
// toast sender), the foreground hand-over of a later start, and the dark title bar through
// DWM.
#include <windows.h>

#include <dwmapi.h>

#include "os/desktop_os.h"
#include "os/native.h"
#include "os/win32/win32_bind.h"

namespace kestro {

namespace {

constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kRunValue = "Kestro";
constexpr const char* kSchemeKey = "Software\\Classes\\kestro";
constexpr const char* kPersonalize = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr DWORD kImmersiveDarkMode = 20;  // DWMWA_USE_IMMERSIVE_DARK_MODE

KESTRO_BIND(_setAttribute, L"dwmapi.dll", DwmSetWindowAttribute)
KESTRO_BIND(_allowForeground, L"user32.dll", AllowSetForegroundWindow)

std::string quotedPath(const std::string& exe) { return "\"" + exe + "\""; }

}  // namespace

// A value of another registry type counts as no autostart, the same as a missing one.
std::optional<std::string> autostartCommand() {
  const auto v = regGet(kRunKey, kRunValue);
  const auto* text = v ? std::get_if<std::string>(&*v) : nullptr;
  if (!text) return std::nullopt;
  return *text;
}

// The quotes keep a path with spaces together as the program, apart from the --autostart argument.
void setAutostartCommand(const std::string& exe) { regSetString(kRunKey, kRunValue, quotedPath(exe) + " --autostart"); }

void removeAutostart() { regDelete(kRunKey, kRunValue); }

// The nullopt names stand for a key's default value. Windows treats the class as a URL scheme
// because a value named "URL Protocol" exists, so that line must stay.
void registerUrlScheme(const std::string& exe) {
  regSetString(kSchemeKey, std::nullopt, "URL:Kestro");
  regSetString(kSchemeKey, "URL Protocol", "");
  regSetString(std::string(kSchemeKey) + "\\DefaultIcon", std::nullopt, quotedPath(exe) + ",0");
  // Windows puts the clicked link in place of %1; the quotes deliver it as one argument.
  regSetString(std::string(kSchemeKey) + "\\shell\\open\\command", std::nullopt, quotedPath(exe) + " \"%1\"");
}

void registerToastSender(const std::string& aumid, const std::string& displayName, const std::string& iconPath) {
  const std::string key = "Software\\Classes\\AppUserModelId\\" + aumid;
  regSetString(key, "DisplayName", displayName);
  regSetString(key, "IconUri", iconPath);
}

// Windows grants this only if the calling process may itself take the foreground, so call it while
// that still holds, before the running instance is asked to show itself.
void allowForegroundHandOver() {
  if (const auto allow = _allowForeground()) allow(ASFW_ANY);
}

// The stored value is about light, so 0 means dark. A missing value, another type or a registry
// failure gives nullopt, which callers must keep apart from false.
std::optional<bool> appsUseDarkTheme() {
  try {
    const auto v = regGet(kPersonalize, "AppsUseLightTheme");
    const auto* light = v ? std::get_if<std::uint32_t>(&*v) : nullptr;
    if (!light) return std::nullopt;
    return *light == 0;
  } catch (const NativeError&) {
    return std::nullopt;
  }
}

void applyTitleBarTheme(std::uintptr_t window) {
  const auto dark = appsUseDarkTheme();
  const auto set = _setAttribute();
  if (!dark || !set) return;  // unknown: the title bar stays as the system draws it
  // DWM reads a four-byte BOOL here, not a one-byte bool. FALSE is sent as well, so a window that
  // was dark turns light again.
  const BOOL on = *dark ? TRUE : FALSE;
  set(reinterpret_cast<HWND>(window), kImmersiveDarkMode, &on, sizeof on);
}

// Expects a pointer to a MSG. The lParam of WM_SETTINGCHANGE may be null, so it is tested before
// the string comparison.
bool isThemeChangeMessage(const void* message) {
  const auto* msg = static_cast<const MSG*>(message);
  if (!msg) return false;
  if (msg->message == WM_DWMCOLORIZATIONCOLORCHANGED) return true;
  // Switching apps between light and dark broadcasts this one.
  return msg->message == WM_SETTINGCHANGE && msg->lParam &&
         lstrcmpW(reinterpret_cast<const wchar_t*>(msg->lParam), L"ImmersiveColorSet") == 0;
}

}  // namespace kestro

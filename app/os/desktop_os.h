#pragma once
// Where the desktop keeps what it knows about the app for this user: the entry that starts
// it at log-in, the handler of kestro:// links and the sender of its notifications; and the
// few window touches the desktop needs from a program.
//
// Windows: registry values under HKEY_CURRENT_USER (the Run key, Software\Classes\kestro,
// Software\Classes\AppUserModelId). Linux: XDG desktop entries (an autostart entry, an
// application entry for x-scheme-handler/kestro, the default in mimeapps.list).
#include <cstdint>
#include <optional>
#include <string>

namespace kestro {

// The command the desktop runs at log-in; none when there is no (enabled) entry.
std::optional<std::string> autostartCommand();
// Starts exe with the argument "--autostart" at log-in, replacing an earlier entry.
void setAutostartCommand(const std::string& exe);
void removeAutostart();

// Makes exe the handler of kestro:// links for this user.
void registerUrlScheme(const std::string& exe);

// Names the sender of the app's notifications and its icon (Windows); nothing elsewhere.
void registerToastSender(const std::string& aumid, const std::string& displayName, const std::string& iconPath);

// A later start lets the instance it hands over to take the foreground (Windows only lets
// the process the user just started do that).
void allowForegroundHandOver();

// Whether the user chose dark apps; none when the desktop does not say.
std::optional<bool> appsUseDarkTheme();
// Follows that choice in the title bar of a window (Windows: DWM's immersive dark mode);
// nothing where the window manager draws title bars of its own accord.
void applyTitleBarTheme(std::uintptr_t window);
// Whether a native window message tells that the user's light or dark choice changed.
bool isThemeChangeMessage(const void* message);

}  // namespace kestro

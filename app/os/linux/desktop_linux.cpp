// The desktop's entries for the app on Linux, where freedesktop.org desktops look for them: an
// autostart entry in $XDG_CONFIG_HOME/autostart, an application entry that handles
// x-scheme-handler/kestro in $XDG_DATA_HOME/applications, and that entry as the default
// handler in $XDG_CONFIG_HOME/mimeapps.list. Title bars and the foreground are the window
// manager's business here.
#include "os/desktop_os.h"
#include "os/linux/xdg_linux.h"
#include "os/native.h"

namespace kestro {

namespace {
namespace fs = std::filesystem;
using namespace xdg;

constexpr const char* kEntryName = "kestro.desktop";
constexpr const char* kSchemeMime = "x-scheme-handler/kestro";

fs::path autostartFile() { return configHome() / "autostart" / kEntryName; }
fs::path applicationFile() { return dataHome() / "applications" / kEntryName; }

// One argument of an Exec key: quoted, with the characters that quoting reserves escaped,
// then escaped once more as a desktop-entry string value ("\" doubles again); "%" is "%%".
std::string execArg(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '\n' || c == '\r') throw NativeError("desktop entry: a line break in " + arg);
    if (c == '"' || c == '`' || c == '$') out += "\\\\";
    if (c == '\\') {
      out += "\\\\\\\\";
      continue;
    }
    if (c == '%') {
      out += "%%";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// The program as a desktop-entry string value (TryExec): "\" doubles.
std::string stringValue(const std::string& exe) {
  std::string out;
  for (char c : exe) {
    if (c == '\n' || c == '\r') throw NativeError("desktop entry: a line break in " + exe);
    out += c;
    if (c == '\\') out += '\\';
  }
  return out;
}

// The icon beside the program when it has one, else the icon theme's name.
std::string iconFor(const std::string& exe) {
  const fs::path png = fs::path(exe).parent_path() / "assets" / "kestro.png";
  std::error_code ec;
  return fs::is_regular_file(png, ec) ? png.string() : std::string("kestro");
}

}  // namespace

std::optional<std::string> autostartCommand() {
  std::error_code ec;
  if (!fs::is_regular_file(autostartFile(), ec)) return std::nullopt;
  const auto lines = readLines(autostartFile());
  // Switched off in the user's session settings: not ours to switch back on.
  if (value(lines, "Desktop Entry", "Hidden") == "true" || value(lines, "Desktop Entry", "X-GNOME-Autostart-enabled") == "false")
    return std::nullopt;
  return value(lines, "Desktop Entry", "Exec");
}

void setAutostartCommand(const std::string& exe) {
  writeWhole(autostartFile(), "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=Kestro\n"
                              "Comment=Starts Kestro in the background at log-in\n"
                              "Exec=" + execArg(exe) + " --autostart\n"
                              // Once the program is removed (a package purged), desktops skip the entry.
                              "TryExec=" + stringValue(exe) + "\n"
                              "Icon=" + iconFor(exe) + "\n"
                              "Terminal=false\n"
                              "X-GNOME-Autostart-enabled=true\n");
}

void removeAutostart() {
  std::error_code ec;
  fs::remove(autostartFile(), ec);
  if (ec) throw NativeError("desktop entry: cannot remove " + autostartFile().string());
}

void registerUrlScheme(const std::string& exe) {
  writeWhole(applicationFile(), "[Desktop Entry]\n"
                                "Type=Application\n"
                                "Name=Kestro\n"
                                "GenericName=VPN client\n"
                                "Comment=Internet without borders\n"
                                "Exec=" + execArg(exe) + " %u\n"
                                "TryExec=" + stringValue(exe) + "\n"
                                "Icon=" + iconFor(exe) + "\n"
                                "Terminal=false\n"
                                "Categories=Network;\n"
                                "MimeType=" + std::string(kSchemeMime) + ";\n"
                                "StartupNotify=true\n"
                                "StartupWMClass=kestro\n");
  const fs::path list = configHome() / "mimeapps.list";
  Lines lines = withValue(readLines(list), "Default Applications", kSchemeMime, kEntryName);
  writeWhole(list, joined(lines));
}

void registerToastSender(const std::string&, const std::string&, const std::string&) {}

void allowForegroundHandOver() {}

std::optional<bool> appsUseDarkTheme() { return std::nullopt; }

void applyTitleBarTheme(std::uintptr_t) {}

bool isThemeChangeMessage(const void*) { return false; }

}  // namespace kestro

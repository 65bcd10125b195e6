#pragma once
// The program catalogue the apps screen offers for the bypass list: installed programs and
// running ones, one per executable file name, with friendly names and icons.
//
// Windows: the uninstall keys of both hives and both registry views, version resources,
// shell icons and the top-level windows of processes (apps_win32.cpp). Linux: the desktop
// entries of the XDG data folders, the icon theme, /proc and the X server's top-level windows
// (apps_linux.cpp). Plain C++; every failing system call only makes its item absent.
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "os/native.h"

namespace kestro::os {

// One program the apps screen can offer.
struct PcApp {
  std::string exe;   // the executable's file name as found (Linux: of the real file, links resolved)
  std::string path;  // its full path; empty when known only from a saved entry
  std::string name;  // display name
  bool background = false;  // a running process that owns no qualifying window
  bool operator==(const PcApp&) const = default;
};

// Installed programs and running ones, one per executable file name (letter case ignored):
// installed programs first in the order found, then running programs not listed yet. Running
// programs below systemRoot() without a window are left out. Blocks while it reads.
std::vector<PcApp> listApps();

// Installed programs: full executable path → display name, in the order found; a path found
// again keeps its place and takes the later name.
std::vector<std::pair<std::string, std::string>> installedExes();

// A friendly name for an executable: Windows: the description or product name of its version
// resource; Linux: the name of the desktop entry that starts it. None without one.
std::optional<std::string> friendlyName(const std::string& path);

// The executable's icon as an encoded image, none without one. Windows: its first icon as a
// 32×32 PNG; Linux: the icon theme's file for the desktop entry that starts it (PNG, SVG or
// XPM, as the theme has it).
std::optional<std::string> iconOf(const std::string& path);

// The processes that own a visible, unowned top-level window with a title.
std::set<Pid> windowOwners();

// Where a Chromium browser keeps its users' profiles, and the prefix of the desktop entries it
// writes for installed web apps (Linux: "chrome-ID-PROFILE.desktop"; unused on Windows).
struct BrowserFolder {
  std::string browser;  // "Chrome", "Edge" or "Brave"
  std::string userData;
  std::string launcherPrefix;
};
// Chrome, Edge and Brave in that order. Windows: below LOCALAPPDATA (empty text when unset);
// Linux: below $XDG_CONFIG_HOME (~/.config).
std::vector<BrowserFolder> browserFolders();
// The folder the browsers put their web apps' desktop entries in ($XDG_DATA_HOME/applications);
// "" on Windows, where the app folders carry the names.
std::string webAppLaunchers();

// The steps of listApps over what the system gave; the platform files call it, tests too.
struct CatalogueInput {
  std::string systemRoot;
  std::set<Pid> withWindow;
  std::vector<std::pair<std::string, std::string>> installed;
  std::vector<RunningProcess> running;
};
std::vector<PcApp> buildCatalogue(const CatalogueInput& in, std::optional<std::string> (*friendly)(const std::string&));

// The last segment of a path, splitting at "\" and "/".
std::string fileNameOf(const std::string& path);
// ASCII lower case (file names compare this way everywhere in the catalogue).
std::string lowerAscii(std::string text);

}  // namespace kestro::os

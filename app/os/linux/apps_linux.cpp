// Linux side of the program catalogue: installed programs are the desktop entries of the XDG
// data folders (their name, their icon in the icon theme and the executable behind Exec);
// running programs come from /proc; windows from the X server.
//
// The process rule matches the file name of a process's real executable (/proc/PID/exe), so
// every executable here is the file its links lead to: /usr/bin/firefox becomes firefox-esr.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <type_traits>
#include <unordered_map>

#include "os/apps.h"
#include "os/file_io.h"
#include "os/linux/xdg_linux.h"

namespace kestro::os {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxEntryBytes = 256 * 1024;
constexpr std::size_t kMaxIconBytes = 2 * 1024 * 1024;

// What the catalogue takes from one desktop entry.
struct Entry {
  std::string name, exe, icon;
};

// The folders desktop entries and icons live under, most important first.
std::vector<fs::path> dataDirs() {
  std::vector<fs::path> out{xdg::dataHome()};
  std::string dirs = xdg::envOr("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
  std::size_t at = 0;
  while (at <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', at), dirs.size());
    if (end > at) out.emplace_back(dirs.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The values of the [Desktop Entry] group, keys without a locale only.
std::map<std::string, std::string> desktopGroup(const std::string& text) {
  std::map<std::string, std::string> out;
  bool inGroup = false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      if (inGroup) break;  // the group ended
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inGroup) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    if (key.find('[') != std::string::npos) continue;
    std::size_t v = eq + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    out.emplace(key, line.substr(v));
  }
  return out;
}

// Exec's first argument that is the program (after "env" and its VAR=value settings), with
// the quoting of the desktop entry format undone; "" when there is none.
std::string execProgram(const std::string& exec) {
  std::vector<std::string> args;
  std::string cur;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted) {
      if (c == '\\' && i + 1 < exec.size()) cur += exec[++i];
      else if (c == '"') quoted = false;
      else cur += c;
    } else if (c == '"') {
      quoted = any = true;
    } else if (c == ' ' || c == '\t') {
      if (any || !cur.empty()) args.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
    }
  }
  if (any || !cur.empty()) args.push_back(cur);
  std::size_t i = 0;
  if (i < args.size() && fileNameOf(args[i]) == "env") {
    ++i;
    while (i < args.size() && (args[i].find('=') != std::string::npos || (!args[i].empty() && args[i][0] == '-'))) ++i;
  }
  return i < args.size() ? args[i] : std::string();
}

bool executableFile(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The real file a program of Exec or TryExec runs: an absolute path, or a name looked up in
// PATH; links resolved. "" when there is none.
std::string resolveProgram(const std::string& program) {
  if (program.empty() || program.find('%') == 0) return {};
  std::vector<fs::path> candidates;
  if (program.find('/') != std::string::npos) {
    if (program[0] == '/') candidates.emplace_back(program);
  } else {
    const std::string path = xdg::envOr("PATH", "/usr/local/bin:/usr/bin:/bin");
    std::size_t at = 0;
    while (at <= path.size()) {
      const std::size_t end = std::min(path.find(':', at), path.size());
      if (end > at) candidates.push_back(fs::path(path.substr(at, end - at)) / program);
      at = end + 1;
    }
  }
  for (const fs::path& c : candidates) {
    if (!executableFile(c)) continue;
    std::error_code ec;
    const fs::path real = fs::canonical(c, ec);
    return ec ? c.string() : real.string();
  }
  return {};
}

// The programs of the desktop entries, in the order of the data folders (the first folder
// that has an entry id wins, as desktops read them) and of the file names within each.
struct Index {
  std::vector<Entry> entries;
  std::unordered_map<std::string, std::size_t> byExe;  // real executable → first entry
};

Index readIndex() {
  Index index;
  std::unordered_map<std::string, bool> ids;
  for (const fs::path& base : dataDirs()) {
    const fs::path apps = base / "applications";
    std::error_code ec;
    if (!fs::is_directory(apps, ec)) continue;
    std::vector<fs::path> files;
    for (fs::recursive_directory_iterator it(apps, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->path().extension() == ".desktop") files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
      // The entry's id: its path below applications/ with "/" as "-".
      std::string id = fs::relative(f, apps, ec).string();
      std::replace(id.begin(), id.end(), '/', '-');
      if (!ids.emplace(id, true).second) continue;
      std::optional<std::string> text;
      try {
        text = readRegularFile(f.string(), kMaxEntryBytes);
      } catch (const FileIoError&) {
        continue;
      }
      if (!text) continue;
      const auto g = desktopGroup(*text);
      auto get = [&g](const char* key) {
        const auto it = g.find(key);
        return it == g.end() ? std::string() : it->second;
      };
      if (get("Type") != "Application" || get("NoDisplay") == "true" || get("Hidden") == "true") continue;
      if (!get("TryExec").empty() && resolveProgram(get("TryExec")).empty()) continue;
      const std::string exe = resolveProgram(execProgram(get("Exec")));
      const std::string name = get("Name");
      if (exe.empty() || name.empty()) continue;
      index.byExe.emplace(exe, index.entries.size());
      index.entries.push_back({name, exe, get("Icon")});
    }
  }
  return index;
}

// Read with each catalogue and kept for the names and icons asked for afterwards.
Index& desktopIndex() {
  static Index cached = readIndex();
  return cached;
}

const Entry* entryFor(const std::string& path) {
  const auto it = desktopIndex().byExe.find(path);
  return it == desktopIndex().byExe.end() ? nullptr : &desktopIndex().entries[it->second];
}

std::optional<std::string> readIcon(const fs::path& file) {
  try {
    return readRegularFile(file.string(), kMaxIconBytes);
  } catch (const FileIoError&) {
    return std::nullopt;
  }
}

// An icon name looked up the way desktops do when the theme has no other match: the hicolor
// theme every program installs into (and the common desktop themes), then pixmaps.
std::optional<std::string> themeIcon(const std::string& name) {
  static const char* kSizes[] = {"32x32", "48x48", "64x64", "24x24", "128x128", "256x256", "22x22", "16x16", "512x512"};
  static const char* kThemes[] = {"hicolor", "Adwaita", "breeze"};
  std::vector<fs::path> bases{fs::path(xdg::home()) / ".icons"};
  for (const fs::path& d : dataDirs()) bases.push_back(d / "icons");
  std::error_code ec;
  for (const char* theme : kThemes) {
    for (const fs::path& base : bases) {
      const fs::path t = base / theme;
      if (!fs::is_directory(t, ec)) continue;
      for (const char* size : kSizes)
        for (const char* ext : {".png", ".svg", ".xpm"})
          if (auto icon = readIcon(t / size / "apps" / (name + ext))) return icon;
      if (auto icon = readIcon(t / "scalable" / "apps" / (name + ".svg"))) return icon;
    }
  }
  for (const fs::path& d : dataDirs())
    for (const char* ext : {".png", ".svg", ".xpm"})
      if (auto icon = readIcon(d / "pixmaps" / (name + ext))) return icon;
  return std::nullopt;
}

// The X server's side, bound by name on first use: the app never links the X libraries, and
// the connection service, which shares this layer, never loads them.
struct Xcb {
  decltype(&xcb_connect) connect = nullptr;
  decltype(&xcb_disconnect) disconnect = nullptr;
  decltype(&xcb_connection_has_error) hasError = nullptr;
  decltype(&xcb_get_setup) setup = nullptr;
  decltype(&xcb_setup_roots_iterator) roots = nullptr;
  decltype(&xcb_screen_next) nextScreen = nullptr;
  decltype(&xcb_intern_atom) internAtom = nullptr;
  decltype(&xcb_intern_atom_reply) internAtomReply = nullptr;
  decltype(&xcb_query_tree) queryTree = nullptr;
  decltype(&xcb_query_tree_reply) queryTreeReply = nullptr;
  decltype(&xcb_query_tree_children) treeChildren = nullptr;
  decltype(&xcb_query_tree_children_length) treeChildrenLength = nullptr;
  decltype(&xcb_get_window_attributes) attributes = nullptr;
  decltype(&xcb_get_window_attributes_reply) attributesReply = nullptr;
  decltype(&xcb_get_property) property = nullptr;
  decltype(&xcb_get_property_reply) propertyReply = nullptr;
  decltype(&xcb_get_property_value) propertyValue = nullptr;
  decltype(&xcb_get_property_value_length) propertyLength = nullptr;
  bool ok = false;
};

const Xcb& xcb() {
  static const Xcb bound = [] {
    Xcb x;
    void* lib = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return x;
    auto bind = [lib](auto& fn, const char* name) { fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name)); };
    bind(x.connect, "xcb_connect");
    bind(x.disconnect, "xcb_disconnect");
    bind(x.hasError, "xcb_connection_has_error");
    bind(x.setup, "xcb_get_setup");
    bind(x.roots, "xcb_setup_roots_iterator");
    bind(x.nextScreen, "xcb_screen_next");
    bind(x.internAtom, "xcb_intern_atom");
    bind(x.internAtomReply, "xcb_intern_atom_reply");
    bind(x.queryTree, "xcb_query_tree");
    bind(x.queryTreeReply, "xcb_query_tree_reply");
    bind(x.treeChildren, "xcb_query_tree_children");
    bind(x.treeChildrenLength, "xcb_query_tree_children_length");
    bind(x.attributes, "xcb_get_window_attributes");
    bind(x.attributesReply, "xcb_get_window_attributes_reply");
    bind(x.property, "xcb_get_property");
    bind(x.propertyReply, "xcb_get_property_reply");
    bind(x.propertyValue, "xcb_get_property_value");
    bind(x.propertyLength, "xcb_get_property_value_length");
    x.ok = x.connect && x.disconnect && x.hasError && x.setup && x.roots && x.nextScreen && x.internAtom &&
           x.internAtomReply && x.queryTree && x.queryTreeReply && x.treeChildren && x.treeChildrenLength &&
           x.attributes && x.attributesReply && x.property && x.propertyReply && x.propertyValue && x.propertyLength;
    return x;
  }();
  return bound;
}

xcb_atom_t atom(const Xcb& x, xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r = x.internAtomReply(c, x.internAtom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  std::free(r);
  return a;
}

// A property's value as bytes; empty when the window has none.
std::string propertyOf(const Xcb& x, xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
  xcb_get_property_reply_t* r = x.propertyReply(c, x.property(c, 0, w, property, type, 0, 4096), nullptr);
  std::string out;
  if (r) {
    const int n = x.propertyLength(r) * (r->format / 8);
    if (n > 0) out.assign(static_cast<const char*>(x.propertyValue(r)), std::size_t(n));
  }
  std::free(r);
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> installedExes() {
  desktopIndex() = readIndex();
  std::vector<std::pair<std::string, std::string>> out;
  for (const Entry& e : desktopIndex().entries) {
    bool replaced = false;
    for (auto& [path, name] : out)
      if (path == e.exe) {
        name = e.name;
        replaced = true;
      }
    if (!replaced) out.emplace_back(e.exe, e.name);
  }
  return out;
}

std::optional<std::string> friendlyName(const std::string& path) {
  if (const Entry* e = entryFor(path)) return e->name;
  return std::nullopt;
}

std::optional<std::string> iconOf(const std::string& path) {
  const Entry* e = entryFor(path);
  if (!e || e->icon.empty()) return std::nullopt;
  if (e->icon[0] == '/') return readIcon(e->icon);
  return themeIcon(e->icon);
}

std::vector<BrowserFolder> browserFolders() {
  const fs::path config = xdg::configHome();
  return {{"Chrome", (config / "google-chrome").string(), "chrome"},
          {"Edge", (config / "microsoft-edge").string(), "msedge"},
          {"Brave", (config / "BraveSoftware" / "Brave-Browser").string(), "brave"}};
}

std::string webAppLaunchers() { return (xdg::dataHome() / "applications").string(); }

// The top-level windows the way the Windows side sees them: mapped, not transient for another
// window, titled; their process from _NET_WM_PID. With a window manager the clients it lists
// (_NET_CLIENT_LIST); without one, the root's children. Nothing without an X server.
std::set<Pid> windowOwners() {
  std::set<Pid> out;
  const Xcb& x = xcb();
  const std::string display = xdg::envOr("DISPLAY", "");
  if (!x.ok || display.empty()) return out;
  int screenNo = 0;
  xcb_connection_t* c = x.connect(display.c_str(), &screenNo);
  if (!c) return out;
  if (x.hasError(c)) {
    x.disconnect(c);
    return out;
  }
  xcb_screen_iterator_t it = x.roots(x.setup(c));
  for (int i = 0; i < screenNo && it.rem > 0; ++i) x.nextScreen(&it);
  if (it.rem > 0 && it.data) {
    const xcb_window_t root = it.data->root;
    const xcb_atom_t clientList = atom(x, c, "_NET_CLIENT_LIST");
    const xcb_atom_t pidAtom = atom(x, c, "_NET_WM_PID");
    const xcb_atom_t netName = atom(x, c, "_NET_WM_NAME");
    std::vector<xcb_window_t> windows;
    const std::string listed = clientList != XCB_ATOM_NONE ? propertyOf(x, c, root, clientList, XCB_ATOM_WINDOW) : std::string();
    if (!listed.empty()) {
      windows.resize(listed.size() / sizeof(xcb_window_t));
      std::memcpy(windows.data(), listed.data(), windows.size() * sizeof(xcb_window_t));
    } else if (xcb_query_tree_reply_t* tree = x.queryTreeReply(c, x.queryTree(c, root), nullptr)) {
      const xcb_window_t* children = x.treeChildren(tree);
      windows.assign(children, children + x.treeChildrenLength(tree));
      std::free(tree);
    }
    for (xcb_window_t w : windows) {
      xcb_get_window_attributes_reply_t* a = x.attributesReply(c, x.attributes(c, w), nullptr);
      const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(a);
      if (!viewable) continue;
      if (!propertyOf(x, c, w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW).empty()) continue;
      const bool titled = (netName != XCB_ATOM_NONE && !propertyOf(x, c, w, netName, XCB_GET_PROPERTY_TYPE_ANY).empty()) ||
                          !propertyOf(x, c, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY).empty();
      if (!titled || pidAtom == XCB_ATOM_NONE) continue;
      const std::string pid = propertyOf(x, c, w, pidAtom, XCB_ATOM_CARDINAL);
      if (pid.size() < 4) continue;
      std::uint32_t value = 0;
      std::memcpy(&value, pid.data(), 4);
      if (value > 0) out.insert(Pid(value));
    }
  }
  x.disconnect(c);
  return out;
}

}  // namespace kestro::os

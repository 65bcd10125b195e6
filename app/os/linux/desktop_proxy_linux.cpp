// The desktop's own proxy settings on Linux, beside the registry stand-in that the portable
// switch writes: GNOME and the desktops built on its settings keep them in
// org.gnome.system.proxy (changed through gsettings, so whichever backend the session uses
// gets them), KDE in kioslaverc. The user's values are saved, as the GSettings texts or the
// file's lines they were, in the key store (Software\Kestro PrevDesktopProxy) and put back
// as they were.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "os/json_depth.h"
#include "os/linux/xdg_linux.h"
#include "os/native.h"

// Points the desktop's own proxy settings at a given host and port, and later puts back what the
// user had. Both entry points pick a desktop family from the session's names, then either run
// gsettings as a child process or rewrite KDE's kioslaverc. Switching on saves the user's values
// first, but only when the current settings are not already ours. Switching off acts only while
// the settings still match the host and port it is given, so both calls need the same pair. The
// saved copy in the key store is the one state that links the two.
extern char** environ;

namespace kestro {

namespace {
using Json = nlohmann::ordered_json;
using namespace xdg;

constexpr const char* kSavedKey = "Software\\Kestro";
constexpr const char* kSavedName = "PrevDesktopProxy";
constexpr int kToolMs = 5000;

enum class Kind { none, gnome, kde };

// The first recognised name decides: for a list of "ubuntu" then "GNOME", the first matches
// nothing and the second gives gnome.
Kind desktopKind() {
  for (const std::string& d : currentDesktops()) {
    if (d == "KDE") return Kind::kde;
    if (d == "GNOME" || d == "GNOME-Classic" || d == "GNOME-Flashback" || d == "Unity" || d == "Budgie" ||
        d == "X-Cinnamon" || d == "Cinnamon" || d == "Pantheon" || d == "MATE")
      return Kind::gnome;
  }
  return Kind::none;
}

// Runs a tool found on PATH and returns what it printed, or none when it could not run, failed
// or took too long.
std::optional<std::string> runTool(const std::vector<std::string>& args) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the tool; the copy that adddup2 makes as descriptor
  // 1 does not carry the flag, so the tool can still print.
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Returns an error number instead of setting errno, hence the test of rc against 0 below.
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Our copy of the write end has to go before reading, or the pipe would never report its end and
  // each run would last until the deadline.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return std::nullopt;
  }
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kToolMs);
  bool timedOut = false;
  for (;;) {
    // Recomputed on each pass, so a tool that prints slowly cannot stretch the limit: after 1200
    // ms, poll waits at most 3800 more.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    const int ready = poll(&p, 1, int(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      // Zero means the time ran out; a negative result is a failure of poll, which ends the
      // reading without marking a time-out.
      timedOut = ready == 0;
      break;
    }
    char buf[4096];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, std::size_t(n));
  }
  close(out[0]);
  // Killed before the wait below, which has no time limit of its own.
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  // Collects the child so that it does not stay a zombie; a signal arriving meanwhile only repeats
  // the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// Both desktops share this one stored value, so the desktop's name goes in with it and savedUsers
// can refuse values that belong to the other.
void saveUsers(const std::string& kind, const Json& values) {
  Json saved = Json::object();
  saved["desktop"] = kind;
  saved["values"] = values;
  regSetString(kSavedKey, kSavedName, saved.dump());
}

// The saved values of that desktop; none when missing or unreadable.
std::optional<Json> savedUsers(const std::string& kind) {
  const auto stored = regGet(kSavedKey, kSavedName);
  const auto* text = stored ? std::get_if<std::string>(&*stored) : nullptr;
  if (!text || !jsonDepthWithin(*text)) return std::nullopt;
  // With exceptions off, malformed text gives a discarded value, which fails the is_object test
  // below.
  const Json saved = Json::parse(*text, nullptr, false);
  // The contains test must precede the indexing: on a const object, operator[] requires the key to
  // exist.
  if (!saved.is_object() || saved.value("desktop", "") != kind || !saved.contains("values") || !saved["values"].is_object())
    return std::nullopt;
  return saved["values"];
}

// ---- GNOME: the keys of org.gnome.system.proxy and its children, as GVariant texts.

const std::array<std::pair<const char*, const char*>, 8> kGnomeKeys = {{
    {"org.gnome.system.proxy.http", "host"},
    {"org.gnome.system.proxy.http", "port"},
    {"org.gnome.system.proxy.https", "host"},
    {"org.gnome.system.proxy.https", "port"},
    {"org.gnome.system.proxy.socks", "host"},
    {"org.gnome.system.proxy.socks", "port"},
    {"org.gnome.system.proxy", "ignore-hosts"},
    {"org.gnome.system.proxy", "mode"},  // last: the switch goes over once the rest is in place
}};

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// "schema key" → value text; none when the schema is not installed or gsettings cannot run.
std::optional<std::map<std::string, std::string>> gnomeValues() {
  const auto listed = runTool({"gsettings", "list-recursively", "org.gnome.system.proxy"});
  if (!listed) return std::nullopt;
  std::map<std::string, std::string> values;
  std::istringstream in(*listed);
  std::string line;
  while (std::getline(in, line)) {
    const auto a = line.find(' ');
    const auto b = a == std::string::npos ? a : line.find(' ', a + 1);
    if (b == std::string::npos) continue;
    // Only the first two spaces split the line, so "org.gnome.system.proxy.http port 8080" gives
    // the value 8080, and a list with spaces in it stays whole.
    values[line.substr(0, b)] = line.substr(b + 1);
  }
  return values;
}

// Compares texts as gsettings prints them. A missing key reads as empty and so never matches.
bool gnomeIsOurs(const std::map<std::string, std::string>& v, const std::string& host, std::uint16_t port) {
  auto at = [&](const std::string& k) {
    const auto it = v.find(k);
    return it == v.end() ? std::string() : it->second;
  };
  return at("org.gnome.system.proxy mode") == "'manual'" && at("org.gnome.system.proxy.http host") == quoted(host) &&
         at("org.gnome.system.proxy.http port") == std::to_string(port);
}

// The tool's result is dropped, so a key that cannot be set does not stop the ones after it.
void gnomeSet(const char* schema, const char* key, const std::string& value) {
  runTool({"gsettings", "set", schema, key, value});
}

void gnomeOn(const std::string& host, std::uint16_t port) {
  const auto current = gnomeValues();
  if (!current) return;
  // Without this test, a second switch-on would save our own proxy as the user's, and switching
  // off would then restore it.
  if (!gnomeIsOurs(*current, host, port)) {
    Json users = Json::object();
    for (const auto& [schema, key] : kGnomeKeys) {
      const auto it = current->find(std::string(schema) + " " + key);
      if (it != current->end()) users[std::string(schema) + " " + key] = it->second;
    }
    saveUsers("gnome", users);
  }
  const std::string h = quoted(host), p = std::to_string(port);
  for (const char* schema : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https", "org.gnome.system.proxy.socks"}) {
    gnomeSet(schema, "host", h);
    gnomeSet(schema, "port", p);
  }
  gnomeSet("org.gnome.system.proxy", "ignore-hosts",
           "['localhost', '127.0.0.0/8', '::1', '10.0.0.0/8', '172.16.0.0/12', '192.168.0.0/16', '169.254.0.0/16']");
  // Comes last so that manual mode starts with the hosts and ports already written.
  gnomeSet("org.gnome.system.proxy", "mode", "'manual'");
}

void gnomeOff(const std::string& host, std::uint16_t port) {
  const auto current = gnomeValues();
  if (!current || !gnomeIsOurs(*current, host, port)) return;  // changed since: the user's now
  const auto users = savedUsers("gnome");
  if (!users) {
    // With nothing to restore, only the mode changes; the hosts and ports stay but are no longer
    // in use.
    gnomeSet("org.gnome.system.proxy", "mode", "'none'");
    return;
  }
  for (const auto& [schema, key] : kGnomeKeys) {
    const std::string name = std::string(schema) + " " + key;
    // Saved texts go back exactly as gsettings printed them; a key that was not saved returns to
    // its schema default.
    if (users->contains(name) && (*users)[name].is_string())
      gnomeSet(schema, key, (*users)[name].get<std::string>());
    else
      runTool({"gsettings", "reset", schema, key});
  }
}

// ---- KDE: the [Proxy Settings] group of kioslaverc.

constexpr const char* kKdeGroup = "Proxy Settings";
// Serves both saving and restoring, so any further key that kdeOn writes must be listed here too,
// or it would outlive kdeOff.
const std::array<const char*, 5> kKdeKeys = {"httpProxy", "httpsProxy", "socksProxy", "NoProxyFor", "ProxyType"};

fs::path kioslaverc() { return configHome() / "kioslaverc"; }

std::string kdeProxy(const char* scheme, const std::string& host, std::uint16_t port) {
  return std::string(scheme) + "://" + host + " " + std::to_string(port);
}

// Only the type and the HTTP proxy are compared, so changes to the other three keys do not make
// the settings count as the user's.
bool kdeIsOurs(const Lines& lines, const std::string& host, std::uint16_t port) {
  return value(lines, kKdeGroup, "ProxyType") == "1" && value(lines, kKdeGroup, "httpProxy") == kdeProxy("http", host, port);
}

// KIO's programs read the file again when told.
void kdeTell() {
  runTool({"dbus-send", "--session", "--type=signal", "/KIO/Scheduler", "org.kde.KIO.Scheduler.reparseSlaveConfiguration",
           "string:"});
}

void kdeOn(const std::string& host, std::uint16_t port) {
  Lines lines = readLines(kioslaverc());
  if (!kdeIsOurs(lines, host, port)) {
    Json users = Json::object();
    for (const char* key : kKdeKeys) {
      const auto v = value(lines, kKdeGroup, key);
      // Null records that the key was absent, which kdeOff answers by removing it rather than
      // leaving it empty.
      users[key] = v ? Json(*v) : Json(nullptr);
    }
    saveUsers("kde", users);
  }
  lines = withValue(std::move(lines), kKdeGroup, "httpProxy", kdeProxy("http", host, port));
  // The scheme says how to talk to the proxy, not what it carries, so HTTPS traffic gets an http
  // URL as well.
  lines = withValue(std::move(lines), kKdeGroup, "httpsProxy", kdeProxy("http", host, port));
  lines = withValue(std::move(lines), kKdeGroup, "socksProxy", kdeProxy("socks", host, port));
  lines = withValue(std::move(lines), kKdeGroup, "NoProxyFor",
                    "localhost,127.0.0.0/8,::1,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16");
  lines = withValue(std::move(lines), kKdeGroup, "ProxyType", "1");
  // All five keys reach the file in one write, and only then are running programs told to read it
  // again.
  writeWhole(kioslaverc(), joined(lines));
  kdeTell();
}

void kdeOff(const std::string& host, std::uint16_t port) {
  Lines lines = readLines(kioslaverc());
  if (!kdeIsOurs(lines, host, port)) return;
  const auto users = savedUsers("kde");
  if (!users) {
    // Changing the type alone is enough for kdeIsOurs to stop matching.
    lines = withValue(std::move(lines), kKdeGroup, "ProxyType", "0");
  } else {
    for (const char* key : kKdeKeys) {
      if (users->contains(key) && (*users)[key].is_string())
        lines = withValue(std::move(lines), kKdeGroup, key, (*users)[key].get<std::string>());
      else
        lines = withoutValue(std::move(lines), kKdeGroup, key);
    }
  }
  writeWhole(kioslaverc(), joined(lines));
  kdeTell();
}

}  // namespace

// Saving comes before the first change in both branches, so an exception from it leaves the
// desktop's settings untouched.
void desktopProxyOn(const std::string& host, std::uint16_t port) {
  try {
    switch (desktopKind()) {
      case Kind::gnome: gnomeOn(host, port); break;
      case Kind::kde: kdeOn(host, port); break;
      case Kind::none: break;
    }
  } catch (...) {
    // The stand-in's values are set all the same; the desktop's stay as they were.
  }
}

// The desktop is determined afresh here, not remembered from switching on; values saved under the
// other desktop's name are ignored.
void desktopProxyOff(const std::string& host, std::uint16_t port) {
  try {
    switch (desktopKind()) {
      case Kind::gnome: gnomeOff(host, port); break;
      case Kind::kde: kdeOff(host, port); break;
      case Kind::none: break;
    }
  } catch (...) {
  }
}

}  // namespace kestro

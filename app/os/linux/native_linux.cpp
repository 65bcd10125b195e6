// Linux side of native: child processes through posix_spawn, process checks through /proc,
// elevation through pkexec, URL handlers through the desktop's MIME associations.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "os/native.h"

extern char** environ;

namespace kestro {

namespace {

// A core gets this long to clean up after SIGTERM before SIGKILL. Short: kill() is
// synchronous and runs on the event loop.
constexpr int kGraceMs = 500;
constexpr int kKillWaitMs = 1000;

// Children started here, reaped as soon as they exit so that none lingers as a zombie
// that still looks alive. Only these ids are ever waited for: other children of the
// process (QProcess's) keep their exit status for their owners.
std::array<std::atomic<pid_t>, 512> g_children{};
struct sigaction g_previousChild {};

// Exit codes of the last children reaped: (pid << 32) | (code + 1); 0 is an empty entry.
std::array<std::atomic<std::uint64_t>, 64> g_exits{};
std::atomic<unsigned> g_nextExit{0};
// The pkexec of the last runAsAdmin.
std::atomic<pid_t> g_elevation{0};

void noteExit(pid_t pid, int status) {
  if (!WIFEXITED(status)) return;
  const unsigned i = g_nextExit.fetch_add(1) % g_exits.size();
  g_exits[i].store((std::uint64_t(std::uint32_t(pid)) << 32) | std::uint32_t(WEXITSTATUS(status) + 1));
}

std::optional<int> exitCodeOf(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  for (const auto& e : g_exits) {
    const std::uint64_t v = e.load();
    if (v != 0 && pid_t(v >> 32) == pid) return int(std::uint32_t(v)) - 1;
  }
  return std::nullopt;
}

void reapChildren() {
  for (auto& slot : g_children) {
    pid_t pid = slot.load();
    if (pid <= 0) continue;
    int status = 0;
    const pid_t rc = waitpid(pid, &status, WNOHANG);
    if (rc == pid) noteExit(pid, status);
    if (rc == pid || (rc < 0 && errno == ECHILD)) slot.compare_exchange_strong(pid, 0);
  }
}

void onChildSignal(int sig, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  reapChildren();
  errno = savedErrno;
  if (g_previousChild.sa_flags & SA_SIGINFO) {
    if (g_previousChild.sa_sigaction) g_previousChild.sa_sigaction(sig, info, context);
  } else if (g_previousChild.sa_handler != SIG_DFL && g_previousChild.sa_handler != SIG_IGN) {
    g_previousChild.sa_handler(sig);
  }
}

void installReaper() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = onChildSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, &g_previousChild);
  });
}

void remember(pid_t pid) {
  for (auto& slot : g_children) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
  // Full table: processPath() still reaps this child when asked about it.
}

// Reaps one of our children that has exited (a SIGCHLD can arrive before the id is
// remembered).
void reapIfOurs(pid_t pid) {
  for (auto& slot : g_children) {
    pid_t held = slot.load();
    if (held != pid) continue;
    int status = 0;
    const pid_t rc = waitpid(pid, &status, WNOHANG);
    if (rc == pid) noteExit(pid, status);
    if (rc == pid || (rc < 0 && errno == ECHILD)) slot.compare_exchange_strong(held, 0);
    return;
  }
}

// Through syscall(): Debian 12's <sys/pidfd.h> lacks C++ linkage.
int openPidfd(pid_t pid) { return int(syscall(SYS_pidfd_open, pid, 0)); }
bool signalPidfd(int fd, int sig) { return syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0; }

bool validPid(Pid pid) { return pid > 0 && pid <= INT_MAX; }

std::string procFile(pid_t pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

// The state letter of /proc/<pid>/stat; 0 when there is no such process.
char processState(pid_t pid) {
  std::ifstream in(procFile(pid, "stat"));
  std::string line;
  if (!std::getline(in, line)) return 0;
  const auto close = line.rfind(')');  // the name in parentheses may hold anything
  if (close == std::string::npos || close + 2 >= line.size()) return 0;
  return line[close + 2];
}

std::optional<std::string> readLink(const std::string& path) {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return std::nullopt;
  buf.resize(std::size_t(n));
  return buf;
}

// Waits until a process referred to by a pidfd has ended, at most ms.
bool waitEnded(int pidfd, int ms) {
  pollfd p{pidfd, POLLIN, 0};
  int rc;
  do {
    rc = poll(&p, 1, ms);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// $HOME, or the root when it is unset, as the desktop's own tools read it.
std::string homeDir() {
  std::string home = envOr("HOME", "/");
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home;
}

// Whether an XDG association file lists a handler for the MIME type in one of its sections.
bool listsHandler(const std::string& file, const std::string& mime) {
  std::ifstream in(file);
  std::string line;
  bool inSection = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind('[', 0) == 0) {
      inSection = line == "[Default Applications]" || line == "[Added Associations]" || line == "[MIME Cache]";
      continue;
    }
    if (!inSection || line.rfind(mime + "=", 0) != 0) continue;
    const std::string value = line.substr(mime.size() + 1);
    if (value.find_first_not_of("; \t") != std::string::npos) return true;
  }
  return false;
}

// Whether a desktop entry declares the MIME type.
bool declaresMime(const std::string& file, const std::string& mime) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("MimeType=", 0) != 0) continue;
    const std::string types = ";" + line.substr(9) + ";";
    if (types.find(";" + mime + ";") != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> splitDirs(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(':', start), list.size());
    if (end > start) out.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

Pid startHidden(const std::string& exe, const std::vector<std::string>& args, const std::optional<std::string>& cwd) {
  installReaper();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // No terminal and nothing inherited: the cores log to files of their own.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw StartError(exe);
  remember(pid);
  // A child that ended before it was remembered had its SIGCHLD already: collect it now.
  reapIfOurs(pid);
  return pid;
}

std::optional<std::string> processPath(Pid pid) {
  if (!validPid(pid)) return std::nullopt;
  reapIfOurs(pid_t(pid));
  const char state = processState(pid_t(pid));
  // An exited process that nobody has reaped yet is gone for us.
  if (state == 0 || state == 'Z' || state == 'X' || state == 'x') return std::nullopt;
  // Another user's process (the root service) keeps its image to itself: "".
  return readLink(procFile(pid_t(pid), "exe")).value_or(std::string());
}

bool alive(Pid pid) { return processPath(pid).has_value(); }

void kill(Pid pid) {
  if (!alive(pid)) return;  // never signal a group (0, negative ids) or a zombie
  const int fd = openPidfd(pid_t(pid));
  if (fd < 0) {
    ::kill(pid_t(pid), SIGTERM);
    return;
  }
  // Through the pidfd, so a recycled id can never receive the signal.
  if (signalPidfd(fd, SIGTERM) && !waitEnded(fd, kGraceMs)) {
    signalPidfd(fd, SIGKILL);
    waitEnded(fd, kKillWaitMs);
  }
  close(fd);
  reapIfOurs(pid_t(pid));
}

std::vector<RunningProcess> runningProcesses() {
  std::vector<RunningProcess> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (const dirent* e = readdir(proc)) {
    char* end = nullptr;
    const long id = std::strtol(e->d_name, &end, 10);
    if (id <= 0 || *end != '\0') continue;
    auto path = processPath(id);
    if (path && !path->empty()) out.push_back({Pid(id), std::move(*path)});
  }
  closedir(proc);
  return out;
}

bool processOfThisUser(Pid pid) {
  if (!alive(pid)) return false;
  struct stat st {};
  // /proc/<pid> belongs to the user the process runs as.
  return ::stat(procFile(pid_t(pid), "").c_str(), &st) == 0 && st.st_uid == geteuid();
}

bool processIsProgram(Pid pid, const std::string& imagePath) {
  const auto path = processPath(pid);
  if (!path || path->empty()) return false;
  char want[PATH_MAX];
  if (!realpath(imagePath.c_str(), want)) return false;
  return *path == want;
}

std::optional<std::int64_t> processAgeMs(Pid pid) {
  if (!validPid(pid)) return std::nullopt;
  std::ifstream in(procFile(pid_t(pid), "stat"));
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Fields after the name, from the state (field 3) on; the start time is field 22, in clock
  // ticks since boot.
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long start = 0;
  for (int i = 3; i <= 22 && rest >> field; ++i)
    if (i == 22) start = std::stoull(field);
  if (start == 0) return std::nullopt;
  timespec now {};
  if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
  const long ticks = sysconf(_SC_CLK_TCK);
  const std::int64_t nowMs = std::int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
  return nowMs - std::int64_t(start * 1000 / std::uint64_t(ticks > 0 ? ticks : 100));
}

std::string systemRoot() { return "/usr"; }

bool runAsAdmin(const std::string& exe) {
  // pkexec shows the desktop's authentication prompt. It returns only when the program
  // has finished, so it runs as a child of its own; the caller polls for the result.
  try {
    g_elevation = pid_t(startHidden("pkexec", {exe, "--install"}));
    return true;
  } catch (const StartError&) {
    return false;
  }
}

bool elevationDeclined() {
  reapIfOurs(g_elevation);
  const std::optional<int> code = exitCodeOf(g_elevation);
  return code == 126 || code == 127;
}

void refreshProxy() {}

bool hasProtocol(const std::string& scheme) {
  const std::string mime = "x-scheme-handler/" + scheme;
  const std::string home = homeDir();
  const std::string configHome = envOr("XDG_CONFIG_HOME", home + "/.config");
  const std::string dataHome = envOr("XDG_DATA_HOME", home + "/.local/share");
  std::vector<std::string> files = {configHome + "/mimeapps.list"};
  for (const std::string& dir : splitDirs(envOr("XDG_CONFIG_DIRS", "/etc/xdg"))) files.push_back(dir + "/mimeapps.list");
  std::vector<std::string> appDirs = {dataHome + "/applications"};
  for (const std::string& dir : splitDirs(envOr("XDG_DATA_DIRS", "/usr/local/share:/usr/share")))
    appDirs.push_back(dir + "/applications");
  for (const std::string& dir : appDirs) {
    files.push_back(dir + "/mimeapps.list");
    files.push_back(dir + "/mimeinfo.cache");
  }
  for (const std::string& f : files)
    if (listsHandler(f, mime)) return true;
  // The user's own desktop entries often come without a cache.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(appDirs.front(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.front() != '.' && name.ends_with(".desktop") && entry.is_regular_file(ec) && declaresMime(entry.path().string(), mime))
      return true;
  }
  return false;
}

}  // namespace kestro

// The connection service on Linux: a systemd unit, signals, file modes and owners.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "os/service_paths.h"
#include "os/service_peer.h"
#include "os/service_system.h"
#include "os/stop_request.h"
#include "service_unit.h"

// Installs and supports the service through systemd and the system's own account tools.
// registerService and authoriseInstallingUser find each tool with findProgram, run it to its end
// with runToEnd, and turn a failure into a NativeError carrying the tool's output. serviceUnit
// only composes the unit's path and text, so the file has to be in place before registerService
// has systemd load it. The remaining functions set folder and log permissions, name a process's
// user and pass on stop requests.
extern char** environ;

namespace kestro::svc {

namespace {

constexpr const char* kUnitName = "kestro-service.service";
// Also the time limit for groupadd and usermod.
constexpr int kSystemctlMs = 60'000;

// A program of that name on PATH; "" when there is none.
std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    // A last entry without a colon ends at the string's size. Empty entries are skipped: in
    // "/usr/bin::/bin" the second round has start and end both at 9.
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    if (end > start) {
      const std::string candidate = dirs.substr(start, end - start) + "/" + name;
      struct stat st {};
      // Folders usually carry the execute bit too, so access alone would accept a folder of that
      // name.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return {};
}

std::string trimmed(const std::string& s) {
  const char* space = " \t\r\n\v\f";
  const std::size_t first = s.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

struct Outcome {
  bool ok = false;       // ran to its end within the time and exited with 0
  std::string output;    // standard output and error together
};

// Runs a program to its end, at most ms, with its output collected.
Outcome runToEnd(const std::string& exe, const std::vector<std::string>& args, int ms) {
  int out[2];
  // Failures before the program runs are reported like its own: ok is false and output holds the
  // error text.
  if (::pipe2(out, O_CLOEXEC) != 0) return {false, std::strerror(errno)};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Both pipe ends are close-on-exec, but the copies made on 1 and 2 are not, so the program keeps
  // just those. The actions run in the order added, so the closing from 3 upward must come last.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // argv borrows the characters of exe and args, which outlive the spawn; the null pointer marks
  // its end.
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // posix_spawn returns its error number, so the text comes from rc and not from errno.
  if (rc != 0) {
    ::close(out[0]);
    return {false, std::strerror(rc)};
  }

  Outcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  bool timedOut = false;
  for (;;) {
    // The time left is computed anew each round, so output in small pieces or an interrupted poll
    // does not extend the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, int(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;  // the deadline is checked above
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file can arrive because the parent closed its own copy of the write end right after
    // the spawn; otherwise the loop would last until the deadline.
    if (n <= 0) break;  // the program closed its output: it is ending
    outcome.output.append(buf, std::size_t(n));
  }
  ::close(out[0]);
  // The kill precedes waitpid, so the wait has an end to collect. Until then the pid stays
  // reserved for this child and cannot name another process.
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program ended by a signal has no exit code and counts as failed.
  outcome.ok = !timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return outcome;
}

void systemctl(const std::string& exe, const std::vector<std::string>& args) {
  const Outcome outcome = runToEnd(exe, args, kSystemctlMs);
  if (outcome.ok) return;
  std::string joined;
  for (const std::string& a : args) joined += (joined.empty() ? "" : " ") + a;
  throw NativeError("systemctl " + joined + " failed: " + trimmed(outcome.output));
}

}  // namespace

void onServiceStop(std::function<void()> onStop) { os::onStopRequest(std::move(onStop)); }

void reportServiceStopped(unsigned long) {}

bool stopInstalledService() { return false; }

std::optional<ServiceUnit> serviceUnit() {
  std::string text = kServiceUnitTemplate;
  const std::string mark = "@KESTRO_SERVICE_PROGRAM@";
  // Replaces each occurrence of the mark, since the template may name the program more than once.
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
    text.replace(at, mark.size(), installedServicePath());
  return ServiceUnit{std::string("/etc/systemd/system/") + kUnitName, text};
}

std::string registerService() {
  const std::string exe = findProgram("systemctl");
  if (exe.empty())
    throw NativeError("systemctl was not found: the files are installed, but the service is not "
                      "registered or started (this system does not run systemd)");
  // systemd has to reread its unit files first, or enable and restart could work from an older
  // definition. enable arranges the start at boot, restart acts now.
  systemctl(exe, {"daemon-reload"});
  systemctl(exe, {"enable", kUnitName});
  // restart: starts a missing one, and replaces a stuck one.
  systemctl(exe, {"restart", kUnitName});
  return std::string("enabled and (re)started ") + kUnitName;
}

// Returns one line for each change made, so a repeated run with group and membership in place
// returns an empty list.
std::vector<std::string> authoriseInstallingUser() {
  std::vector<std::string> done;
  if (!::getgrnam(os::kServiceGroup)) {
    const std::string groupadd = findProgram("groupadd");
    if (groupadd.empty()) throw NativeError("groupadd was not found: cannot create the group kestro");
    const Outcome made = runToEnd(groupadd, {"--system", os::kServiceGroup}, kSystemctlMs);
    if (!made.ok) throw NativeError("groupadd --system kestro failed: " + trimmed(made.output));
    done.push_back("created the group kestro");
  }
  // The user on whose behalf pkexec or sudo runs the installer.
  const char* asked = std::getenv("PKEXEC_UID");
  if (!asked || !*asked) asked = std::getenv("SUDO_UID");
  if (!asked || !*asked) return done;
  unsigned long uid = 0;
  const std::string text = asked;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  // from_chars stops at the first character that is not a digit, so "1000x" is refused by the end
  // check. An unusable uid or root's ends the work quietly, keeping the group created above.
  if (ec != std::errc() || end != text.data() + text.size() || uid == 0 || uid > 0xFFFFFFFEul) return done;
  if (os::userInGroup(std::int64_t(uid), os::kServiceGroup)) return done;
  const passwd* user = ::getpwuid(uid_t(uid));
  if (!user) throw NativeError("no user with uid " + text);
  // Copied because getpwuid's result lives in static storage that a later lookup may overwrite.
  const std::string name = user->pw_name;
  const std::string usermod = findProgram("usermod");
  if (usermod.empty()) throw NativeError("usermod was not found: cannot add " + name + " to the group kestro");
  // -a appends; -G alone would remove the user from supplementary groups not listed.
  const Outcome added = runToEnd(usermod, {"-a", "-G", os::kServiceGroup, name}, kSystemctlMs);
  if (!added.ok) throw NativeError("usermod -a -G kestro " + name + " failed: " + trimmed(added.output));
  done.push_back("added " + name + " to the group kestro");
  return done;
}

std::vector<std::string> bundledLibraries(const std::string&) { return {}; }

void restrictServiceFolder(const std::string& dir, bool usersMayList) {
  // Only a folder of our own (root's, for the installed service) is narrowed.
  struct stat st {};
  // A missing folder or another user's is left alone without an error, and a failed chmod is not
  // reported.
  if (::stat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid()) ::chmod(dir.c_str(), usersMayList ? 0755 : 0700);
}

void createServiceLog(const std::string& path, const std::string& user) {
  // O_EXCL refuses a path that already exists, even as a symbolic link, so the log is a new file.
  // Mode and owner are then set through fd, which stays on that file whatever happens to the path.
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw NativeError("cannot create the log " + path + ": " + std::strerror(errno));
  bool ok = ::fchmod(fd, 0600) == 0;
  // Root and the user whose app started the connection read it; nobody else.
  unsigned long uid = 0;
  const auto [end, ec] = std::from_chars(user.data(), user.data() + user.size(), uid);
  // Accepts a plain decimal uid such as "1000"; a user name or an empty string leaves the log with
  // its creator.
  const bool numeric = !user.empty() && ec == std::errc() && end == user.data() + user.size() && uid <= 0xFFFFFFFEul;
  // Giving a file away needs root. The group becomes 0, but mode 0600 grants it nothing.
  if (numeric && ::geteuid() == 0) ok = ok && ::fchown(fd, uid_t(uid), 0) == 0;
  ::close(fd);
  if (!ok) throw NativeError("cannot protect the log " + path);
}

// The owner of /proc/<pid> as decimal text, the form createServiceLog accepts; empty when the
// process is gone or pid is not positive.
std::string processUser(Pid pid) {
  struct stat st {};
  if (pid <= 0 || ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return {};
  return std::to_string(st.st_uid);
}

}  // namespace kestro::svc

// Held files on Linux: the folder and the file are opened without following links, checked
// through their descriptors, and the program is started from the file's descriptor
// (fexecve), so what runs is the very file that was read.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/held_file.h"

extern char** environ;

namespace kestro::os {

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, int err = 0) {
  throw FileIoError(what + " " + path + (err ? std::string(": ") + std::strerror(err) : std::string()));
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// The folder: this user's, a real folder, writable by no one else.
void checkFolder(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail("cannot read", path, errno);
  if (!S_ISDIR(st.st_mode)) fail("not a folder:", path);
  if (st.st_uid != ::geteuid()) fail("not this user's folder:", path);
  if (st.st_mode & 077) fail("others may use the folder", path);
}

class LinuxProgram final : public RunningProgram {
 public:
  explicit LinuxProgram(pid_t pid) : _pid(pid) {}
  Pid pid() const override { return _pid; }
  std::optional<int> exitCode() override {
    if (_code) return _code;
    int status = 0;
    const pid_t r = ::waitpid(_pid, &status, WNOHANG);
    if (r == _pid) _code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 && errno == ECHILD) _code = -1;  // reaped elsewhere: it ended, how is unknown
    return _code;
  }

 private:
  pid_t _pid;
  std::optional<int> _code;
};

class LinuxHeldFile final : public HeldFile {
 public:
  LinuxHeldFile(int fd, std::string path) : _fd(fd), _path(std::move(path)) {}

  std::size_t read(char* buffer, std::size_t size) override {
    for (;;) {
      const ssize_t n = ::read(_fd.fd, buffer, size);
      if (n >= 0) return std::size_t(n);
      if (errno != EINTR) fail("cannot read", _path, errno);
    }
  }

  std::unique_ptr<RunningProgram> start(const std::vector<std::string>& args) override {
    // Runnable by its owner only; the descriptor, not the name, is what runs.
    if (::fchmod(_fd.fd, S_IRWXU) != 0) throw StartError(_path);
    std::vector<std::string> all{_path};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child tells a failed exec through this pipe; a successful one closes it.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw StartError(_path);
    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(report[0]);
      ::close(report[1]);
      throw StartError(_path);
    }
    if (pid == 0) {
      ::close(report[0]);
      ::fexecve(_fd.fd, argv.data(), environ);
      const int err = errno;
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    ::close(report[1]);
    int err = 0;
    ssize_t n;
    do {
      n = ::read(report[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n > 0) {
      ::waitpid(pid, nullptr, 0);
      throw StartError(_path + " (" + std::strerror(err) + ")");
    }
    return std::make_unique<LinuxProgram>(pid);
  }

 private:
  Fd _fd;
  std::string _path;
};

}  // namespace

void makePrivateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), S_IRWXU) != 0 && errno != EEXIST) fail("cannot create", path, errno);
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) fail(errno == ELOOP || errno == ENOTDIR ? "not a real folder:" : "cannot open", path, errno);
  struct stat st {};
  if (::fstat(dir.fd, &st) != 0) fail("cannot read", path, errno);
  if (st.st_uid != ::geteuid()) fail("not this user's folder:", path);
  if ((st.st_mode & 07777) != S_IRWXU && ::fchmod(dir.fd, S_IRWXU) != 0) fail("cannot protect", path, errno);
}

std::unique_ptr<HeldFile> HeldFile::open(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) fail("not a file path:", path);
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) fail("cannot open the folder of", path, errno);
  checkFolder(dir.fd, folder);
  const int fd = ::openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail(errno == ELOOP ? "a link, not a file:" : "cannot open", path, errno == ELOOP ? 0 : errno);
  auto held = std::make_unique<LinuxHeldFile>(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail("cannot read", path, errno);
  if (!S_ISREG(st.st_mode)) fail("not a regular file:", path);
  if (st.st_uid != ::geteuid()) fail("not this user's file:", path);
  if (st.st_nlink != 1) fail("a file with more than one name:", path);
  // Reads block from here on (a regular file never makes them wait long).
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return held;
}

}  // namespace kestro::os

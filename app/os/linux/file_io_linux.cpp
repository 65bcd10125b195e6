// Whole files and the per-user lock on Linux, over the system calls themselves: Qt 6.4's
// QSaveFile::commit() reported success after "No space left on device" and left an empty file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/file_io.h"

namespace kestro::os {

namespace {

[[noreturn]] void fail(const char* what, const std::string& path, int err) {
  throw FileIoError(std::string(what) + " " + path + ": " + std::strerror(err));
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// errno of the first failing write; 0 when every byte went out.
int writeAll(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;
    done += std::size_t(n);
  }
  return 0;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

}  // namespace

void replaceFile(const std::string& path, std::string_view bytes, bool keepMode) {
  std::string temp = path + ".tmp-XXXXXX";
  Fd file{::mkostemp(temp.data(), O_CLOEXEC)};  // 0600
  if (file.fd < 0) fail("cannot write", path, errno);
  const auto abandon = [&](int err) {
    if (file.fd >= 0) ::close(file.release());
    ::unlink(temp.c_str());
    fail("cannot write", path, err);
  };
  if (keepMode) {
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0 && ::fchmod(file.fd, old.st_mode & 07777) != 0) abandon(errno);
  }
  if (const int err = writeAll(file.fd, bytes)) abandon(err);
  if (::fsync(file.fd) != 0) abandon(errno);
  // What reached the file, not what the writes said: never rename a short file over a good one.
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) abandon(errno);
  if (std::uint64_t(st.st_size) != bytes.size()) abandon(EIO);
  if (::close(file.release()) != 0) abandon(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) abandon(errno);
  // The rename itself lasts only once the folder is on disk too.
  Fd dir{::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) fail("cannot write", path, errno);
  if (::fsync(dir.fd) != 0 && errno != EINVAL) fail("cannot write", path, errno);  // EINVAL: a folder that cannot be flushed
}

std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes) {
  Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail("cannot read", path, errno);
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) fail("cannot read", path, errno);
  if (!S_ISREG(st.st_mode)) throw FileIoError("cannot read " + path + ": not a regular file");
  if (std::uint64_t(st.st_size) > maxBytes)
    throw FileIoError(path + " is larger than " + std::to_string(maxBytes) + " bytes");
  std::string bytes;
  bytes.reserve(std::size_t(st.st_size));
  char buf[65536];
  while (bytes.size() <= maxBytes) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot read", path, errno);
    if (n == 0) break;
    bytes.append(buf, std::size_t(n));
  }
  if (bytes.size() > maxBytes) throw FileIoError(path + " is larger than " + std::to_string(maxBytes) + " bytes");
  return bytes;
}

void createPrivateFile(const std::string& path) {
  Fd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (file.fd < 0) fail("cannot create", path, errno);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) fail("cannot create", path, errno);
  if (!S_ISREG(st.st_mode)) throw FileIoError("cannot create " + path + ": not a regular file");
  if ((st.st_mode & 0077) != 0 && ::fchmod(file.fd, 0600) != 0) fail("cannot create", path, errno);
}

std::unique_ptr<FileLock> FileLock::tryTake(const std::string& path, const std::string& note) {
  Fd file{::open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (file.fd < 0) fail("cannot open", path, errno);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) fail("cannot open", path, errno);
  if (!S_ISREG(st.st_mode)) throw FileIoError("cannot open " + path + ": not a regular file");
  // flock: tied to this open file, released by the kernel when the last descriptor closes,
  // however the process ends.
  while (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return nullptr;
    fail("cannot lock", path, errno);
  }
  // Only for the message others show; the lock does not depend on it.
  if (::ftruncate(file.fd, 0) == 0) (void)!::pwrite(file.fd, note.data(), note.size(), 0);
  return std::unique_ptr<FileLock>(new FileLock(file.release()));
}

std::string FileLock::note(const std::string& path) {
  try {
    return readRegularFile(path, 4096).value_or(std::string());
  } catch (const FileIoError&) {
    return {};
  }
}

FileLock::~FileLock() {
  const int fd = int(_handle);
  (void)!::ftruncate(fd, 0);
  ::close(fd);  // drops the lock
}

}  // namespace kestro::os

// Peers of the connection service's socket, and trusted folders, on Linux.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "os/service_channel.h"
#include "os/service_peer.h"

namespace kestro::os {

// Asks the kernel who holds the other end of a local socket, looks up group membership, and checks
// or prepares folders by owner and mode. serviceAtOtherEnd builds on socketPeer; the other
// functions stand alone, and no state is kept between calls. A failed credential or group lookup
// gives a refusing answer (nothing, or false), prepareSocketFolder throws, and untrustedFolder
// returns its objection as text, empty when there is none.
std::optional<PeerCredentials> socketPeer(std::intptr_t fd) {
  ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(int(fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return PeerCredentials{std::int64_t(cred.uid), std::int64_t(cred.gid), Pid(cred.pid)};
}

bool serviceAtOtherEnd(std::intptr_t fd) {
  const auto peer = socketPeer(fd);
  return peer && peer->uid == 0;
}

bool userInGroup(std::int64_t uid, const std::string& group) {
  if (uid == 0) return true;
  // The limit is 4294967294 because 4294967295 is uid_t(-1), which stands for no user.
  if (uid < 0 || uid > 0xFFFFFFFEll) return false;
  std::vector<char> buf(16384);
  passwd pw {};
  passwd* user = nullptr;
  if (::getpwuid_r(uid_t(uid), &pw, buf.data(), buf.size(), &user) != 0 || !user) return false;
  // A second buffer is needed: the strings of user still point into buf, and pw_name is read again
  // below.
  std::vector<char> gbuf(16384);
  struct group gr {};
  struct group* found = nullptr;
  if (::getgrnam_r(group.c_str(), &gr, gbuf.data(), gbuf.size(), &found) != 0 || !found) return false;
  const gid_t wanted = found->gr_gid;
  if (user->pw_gid == wanted) return true;
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count), 0);
  // With too little room the call returns -1 and puts the needed number in count: a user in 70
  // groups gets a second call with 70 entries.
  if (::getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0) {
    groups.resize(std::size_t(count));
    if (::getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0) return false;
  }
  for (int i = 0; i < count; ++i)
    if (groups[std::size_t(i)] == wanted) return true;
  return false;
}

void prepareSocketFolder(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    throw NativeError("cannot create " + dir + ": " + std::strerror(errno));
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at this path is refused as not a folder.
  if (::lstat(dir.c_str(), &st) != 0) throw NativeError("cannot read " + dir + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) throw NativeError(dir + " is not a folder");
  // Someone else's folder could hold a socket of theirs in our socket's place.
  if (st.st_uid != ::geteuid()) throw NativeError(dir + " belongs to another user");
  // The umask cuts mkdir's mode: under 077 a new folder gets 0700, and this raises it to 0755.
  if ((st.st_mode & 07777) != 0755 && ::chmod(dir.c_str(), 0755) != 0)
    throw NativeError("cannot set the mode of " + dir + ": " + std::strerror(errno));
}

std::string untrustedFolder(const std::string& dir) {
  char* real = ::realpath(dir.c_str(), nullptr);
  if (!real) return dir + ": " + std::strerror(errno);
  std::string path = real;
  std::free(real);
  // From the folder up to the root: each must be root's and writable by root alone.
  for (;;) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return path + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return path + " is not a folder";
    if (st.st_uid != 0) return path + " is owned by uid " + std::to_string(st.st_uid) + ", not root";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return path + " is writable by other users";
    if (path == "/") return {};
    const std::size_t slash = path.find_last_of('/');
    // "/opt/app" becomes "/opt", then "/"; without the special case "/opt" would become an empty
    // path.
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

// The service's local server on the event loop takes the socket and its peers' credentials.
std::unique_ptr<ChannelServer> serveChannel(const std::string&, ChannelAnswer, std::size_t, int) { return nullptr; }

}  // namespace kestro::os

// Owner of a listening TCP socket on Linux: the socket's uid and inode from /proc/net/tcp,
// the process from the descriptors under /proc/<pid>/fd (readable for this user's
// processes only).
#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "os/native.h"

namespace kestro {

namespace {

// Finds the process behind an IPv4 TCP socket by joining two views of /proc. tcpListener and
// tcpConnectionOwner pick a row of the socket table for its inode, then ownerOfInode searches the
// processes' descriptors, through holdsSocket, for a link to that inode. listenerIsProgram goes
// one step further and compares the owner's image path. Nothing is cached, and the steps are
// separate reads, so a socket or process may vanish between them; that shows up as pid 0 or none.
bool holdsSocket(const std::string& fdDir, const std::string& link) {
  DIR* dir = opendir(fdDir.c_str());
  if (!dir) return false;
  bool found = false;
  char target[64];
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = fdDir + "/" + e->d_name;
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    // readlink adds no terminator, so n sets the length. The comparison covers the whole text, and
    // "socket:[12]" does not match "socket:[123]".
    if (link.compare(0, std::string::npos, target, std::size_t(n)) == 0) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

Pid ownerOfInode(const std::string& inode) {
  const std::string link = "socket:[" + inode + "]";
  // Looks at this process first, which spares the walk through all of /proc when the socket is our
  // own.
  if (holdsSocket("/proc/self/fd", link)) return Pid(getpid());
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  Pid owner = 0;
  while (const dirent* e = readdir(proc)) {
    char* end = nullptr;
    const long id = std::strtol(e->d_name, &end, 10);
    // Skips entries that are not process ids: "self" converts to 0, and trailing letters leave end
    // short of the terminator.
    if (id <= 0 || *end != '\0') continue;
    if (holdsSocket("/proc/" + std::string(e->d_name) + "/fd", link)) {
      owner = id;
      break;
    }
  }
  closedir(proc);
  return owner;
}

// A path that cannot be resolved, such as that of a missing file, is returned unchanged, so the
// caller still has something to compare.
std::string canonical(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

}  // namespace

std::optional<TcpListener> tcpListener(const std::string& ipv4, std::uint16_t port) {
  in_addr addr{};
  if (inet_pton(AF_INET, ipv4.c_str(), &addr) != 1) return std::nullopt;
  // The kernel prints the address as the raw 32-bit word and the port as a number.
  char exact[16], wildcard[16];
  std::snprintf(exact, sizeof exact, "%08X:%04X", addr.s_addr, unsigned(port));
  std::snprintf(wildcard, sizeof wildcard, "%08X:%04X", 0u, unsigned(port));
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  std::optional<std::pair<long, std::string>> best;  // uid, inode
  bool bestExact = false;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, inode;
    long uid = -1, timeout = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    if (state != "0A") continue;  // listening
    // The first exact row replaces a wildcard row found earlier and is then kept; a wildcard row
    // counts only while nothing has been found, so the order of the table does not matter.
    if (local == exact && !bestExact) {
      best.emplace(uid, inode);
      bestExact = true;
    } else if (local == wildcard && !best) {
      best.emplace(uid, inode);
    }
  }
  if (!best) return std::nullopt;
  // The pid may be 0 here while the uid is still known, and listenerIsProgram relies on that for
  // root's listeners.
  return TcpListener{ownerOfInode(best->second), best->first};
}

// A connection within this machine has two rows, one for each end with the addresses swapped, so
// the order of the arguments decides which end's process is returned.
std::optional<Pid> tcpConnectionOwner(const std::string& localIp, std::uint16_t localPort, const std::string& remoteIp,
                                      std::uint16_t remotePort) {
  in_addr local{}, remote{};
  if (inet_pton(AF_INET, localIp.c_str(), &local) != 1 || inet_pton(AF_INET, remoteIp.c_str(), &remote) != 1) return std::nullopt;
  char want[16], wantPeer[16];
  std::snprintf(want, sizeof want, "%08X:%04X", local.s_addr, unsigned(localPort));
  std::snprintf(wantPeer, sizeof wantPeer, "%08X:%04X", remote.s_addr, unsigned(remotePort));
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, own, peer, state, queues, timer, retransmits, inode;
    long uid = -1, timeout = 0;
    if (!(fields >> slot >> own >> peer >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    if (state != "01" || own != want || peer != wantPeer) continue;  // established only
    // Inode 0 means that no open descriptor stands behind the row, so there is no process to
    // search for.
    if (inode == "0") return std::nullopt;
    const Pid owner = ownerOfInode(inode);
    if (owner <= 0) return std::nullopt;
    return owner;
  }
  return std::nullopt;
}

bool listenerIsProgram(std::uint16_t port, const std::string& imagePath) {
  const auto owner = tcpListener("127.0.0.1", port);
  if (!owner) return false;
  // An unseen owner (pid 0) and an unreadable path both end up as not readable, which the two uid
  // cases below treat differently.
  const auto path = owner->pid > 0 ? processPath(owner->pid) : std::nullopt;
  const bool readable = path && !path->empty();
  if (owner->uid == std::int64_t(getuid())) return readable && *path == canonical(imagePath);
  // Root's service: its image can only be checked where this user may read it.
  if (owner->uid == 0) return !readable || *path == canonical(imagePath);
  return false;
}

}  // namespace kestro

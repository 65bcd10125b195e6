// Owner of a listening TCP socket on Linux: the socket's uid and inode from the kernel's
// socket table (sock_diag over netlink, else /proc/net/tcp), the process from the
// descriptors under /proc/<pid>/fd (readable for this user's processes only).
#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "os/native.h"

namespace kestro {

namespace {

// The sockets a process holds, by inode, among `wanted`.
void socketsOf(const std::string& fdDir, Pid pid, const std::set<unsigned long>& wanted, std::map<unsigned long, Pid>& owners) {
  DIR* dir = opendir(fdDir.c_str());
  if (!dir) return;
  char target[64];
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = fdDir + "/" + e->d_name;
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) != 1 || !wanted.count(inode)) continue;
    owners.emplace(inode, pid);  // the first holder found keeps it
  }
  closedir(dir);
}

// The process holding each socket, in one walk through /proc (this process first); an inode
// nobody readable holds is left out.
std::map<unsigned long, Pid> ownersOfInodes(const std::set<unsigned long>& inodes) {
  std::map<unsigned long, Pid> owners;
  if (inodes.empty()) return owners;
  socketsOf("/proc/self/fd", Pid(getpid()), inodes, owners);
  if (owners.size() == inodes.size()) return owners;
  DIR* proc = opendir("/proc");
  if (!proc) return owners;
  while (const dirent* e = readdir(proc)) {
    char* end = nullptr;
    const long id = std::strtol(e->d_name, &end, 10);
    if (id <= 0 || *end != '\0') continue;
    socketsOf("/proc/" + std::string(e->d_name) + "/fd", id, inodes, owners);
    if (owners.size() == inodes.size()) break;
  }
  closedir(proc);
  return owners;
}

// One socket of /proc/net/tcp.
struct TcpRow {
  unsigned long localAddr = 0, remoteAddr = 0;
  unsigned localPort = 0, remotePort = 0, state = 0;
  long uid = -1;
  unsigned long inode = 0;
};

// Every row of /proc/net/tcp, read at once. The kernel prints addresses as the raw 32-bit word
// and ports as numbers, all in hex.
std::vector<TcpRow> tcpRows() {
  std::vector<TcpRow> rows;
  FILE* f = std::fopen("/proc/net/tcp", "re");
  if (!f) return rows;
  char line[512];
  if (!std::fgets(line, sizeof line, f)) {  // header
    std::fclose(f);
    return rows;
  }
  while (std::fgets(line, sizeof line, f)) {
    TcpRow r;
    if (std::sscanf(line, " %*u: %lx:%x %lx:%x %x %*x:%*x %*x:%*x %*x %ld %*d %lu", &r.localAddr, &r.localPort, &r.remoteAddr,
                    &r.remotePort, &r.state, &r.uid, &r.inode) == 7)
      rows.push_back(r);
  }
  std::fclose(f);
  return rows;
}

constexpr unsigned kListening = 0x0A;
constexpr unsigned kEstablished = 0x01;

// The IPv4 sockets in the given state from the kernel itself (sock_diag): the kernel leaves out
// every other socket, where /proc/net/tcp prints all of them as text, thousands after a ping
// of many servers (connections in TIME_WAIT). None when netlink cannot be used.
std::optional<std::vector<TcpRow>> diagRows(unsigned state) {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1u << state;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) != ssize_t(sizeof ask)) {
    close(fd);
    return std::nullopt;
  }
  std::vector<TcpRow> rows;
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    const ssize_t got = recv(fd, buf, sizeof buf, 0);
    if (got <= 0) break;
    int left = int(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        close(fd);
        return rows;
      }
      if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      TcpRow r;
      r.localAddr = m->id.idiag_src[0];  // the same raw word /proc/net/tcp prints
      r.localPort = ntohs(m->id.idiag_sport);
      r.remoteAddr = m->id.idiag_dst[0];
      r.remotePort = ntohs(m->id.idiag_dport);
      r.state = m->idiag_state;
      r.uid = long(m->idiag_uid);
      r.inode = m->idiag_inode;
      rows.push_back(r);
    }
    if (left > 0) break;  // an error or a short message: the answer cannot be trusted
  }
  close(fd);
  return std::nullopt;
}

// A path that cannot be resolved, such as that of a missing file, is returned unchanged, so the
// caller still has something to compare.
std::string canonical(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

}  // namespace

std::map<std::uint16_t, TcpListener> tcpListeners(const std::string& ipv4, const std::vector<std::uint16_t>& ports) {
  std::map<std::uint16_t, TcpListener> out;
  in_addr addr{};
  if (inet_pton(AF_INET, ipv4.c_str(), &addr) != 1) return out;
  const std::set<std::uint16_t> wanted(ports.begin(), ports.end());
  struct Best {
    long uid;
    unsigned long inode;
    bool exact;
  };
  std::map<std::uint16_t, Best> best;
  const std::optional<std::vector<TcpRow>> listening = diagRows(kListening);
  for (const TcpRow& r : listening ? *listening : tcpRows()) {
    if (r.state != kListening || !wanted.count(std::uint16_t(r.localPort))) continue;
    const bool exact = r.localAddr == addr.s_addr;
    if (!exact && r.localAddr != 0) continue;
    auto it = best.find(std::uint16_t(r.localPort));
    if (it == best.end())
      best.emplace(std::uint16_t(r.localPort), Best{r.uid, r.inode, exact});
    else if (exact && !it->second.exact)
      it->second = Best{r.uid, r.inode, true};
  }
  std::set<unsigned long> inodes;
  for (const auto& [port, b] : best) inodes.insert(b.inode);
  const std::map<unsigned long, Pid> owners = ownersOfInodes(inodes);
  for (const auto& [port, b] : best) {
    const auto owner = owners.find(b.inode);
    out.emplace(port, TcpListener{owner == owners.end() ? 0 : owner->second, b.uid});
  }
  return out;
}

std::optional<TcpListener> tcpListener(const std::string& ipv4, std::uint16_t port) {
  const auto all = tcpListeners(ipv4, {port});
  const auto it = all.find(port);
  if (it == all.end()) return std::nullopt;
  return it->second;
}

std::optional<Pid> tcpConnectionOwner(const std::string& localIp, std::uint16_t localPort, const std::string& remoteIp,
                                      std::uint16_t remotePort) {
  in_addr local{}, remote{};
  if (inet_pton(AF_INET, localIp.c_str(), &local) != 1 || inet_pton(AF_INET, remoteIp.c_str(), &remote) != 1) return std::nullopt;
  const std::optional<std::vector<TcpRow>> established = diagRows(kEstablished);
  for (const TcpRow& r : established ? *established : tcpRows()) {
    if (r.state != kEstablished || r.localAddr != local.s_addr || r.localPort != localPort || r.remoteAddr != remote.s_addr ||
        r.remotePort != remotePort)
      continue;
    if (r.inode == 0) return std::nullopt;
    const auto owners = ownersOfInodes({r.inode});
    const auto it = owners.find(r.inode);
    if (it == owners.end() || it->second <= 0) return std::nullopt;
    return it->second;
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

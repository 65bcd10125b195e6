// Owner of a listening TCP socket, from the system's table of listeners with their
// owning process ids.
#include <winsock2.h>
#include <iphlpapi.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "os/native.h"
#include "os/win32/win32_bind.h"

namespace kestro {

namespace {
// Finds which process owns a listening TCP port, or the local end of an established IPv4
// connection, by scanning copies of the system's TCP table. parseIpv4 and tablePort bring
// addresses and ports to a form that can be compared with the table's rows. tcpListeners does the
// search for listeners; tcpListener narrows it to one port, and listenerIsProgram goes on from the
// owning process to its program path. A table that cannot be read gives the same empty result as
// no match.
KESTRO_BIND(_tcpTable, L"iphlpapi.dll", GetExtendedTcpTable)

// Dotted quad to the table's form (network byte order in memory).
std::optional<DWORD> parseIpv4(const std::string& text) {
  unsigned a, b, c, d;
  char tail;
  if (std::sscanf(text.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 || c > 255 || d > 255)
    return std::nullopt;
  const unsigned char bytes[4] = {(unsigned char)a, (unsigned char)b, (unsigned char)c, (unsigned char)d};
  DWORD v;
  std::memcpy(&v, bytes, 4);
  return v;
}

// The port's two bytes are in network order: 8080 (0x1F90) reads as 0x901F here, and swapping
// gives 0x1F90 again.
std::uint16_t tablePort(DWORD raw) { return std::uint16_t(((raw & 0xFF) << 8) | ((raw >> 8) & 0xFF)); }

std::wstring normalized(const std::string& path) {
  std::wstring w = toWide(path);
  std::replace(w.begin(), w.end(), L'/', L'\\');
  return w;
}
}  // namespace

std::map<std::uint16_t, TcpListener> tcpListeners(const std::string& ipv4, const std::vector<std::uint16_t>& ports) {
  std::map<std::uint16_t, TcpListener> out;
  const auto table = _tcpTable();
  const auto want = parseIpv4(ipv4);
  if (!table || !want) return out;
  std::vector<unsigned char> buf;
  DWORD size = 0;
  // Starts the loop: the first call has no buffer and only learns the size, the next one reads.
  // After four tries that are still too small, the result is empty.
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  // The table can grow between asking for its size and reading it.
  for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buf.resize(size);
    rc = table(buf.empty() ? nullptr : buf.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
  }
  if (rc != NO_ERROR) return out;
  const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
  std::map<std::uint16_t, bool> exact;
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = rows->table[i];
    const std::uint16_t port = tablePort(row.dwLocalPort);
    if (std::find(ports.begin(), ports.end(), port) == ports.end() || exact[port]) continue;
    if (row.dwLocalAddr == *want) {
      out[port] = TcpListener{Pid(row.dwOwningPid), -1};
      exact[port] = true;
    } else if (row.dwLocalAddr == 0 && !out.count(port)) {
      out[port] = TcpListener{Pid(row.dwOwningPid), -1};
    }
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
  const auto table = _tcpTable();
  const auto local = parseIpv4(localIp);
  const auto remote = parseIpv4(remoteIp);
  if (!table || !local || !remote) return std::nullopt;
  std::vector<unsigned char> buf;
  DWORD size = 0;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buf.resize(size);
    rc = table(buf.empty() ? nullptr : buf.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
  }
  if (rc != NO_ERROR) return std::nullopt;
  const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = rows->table[i];
    if (row.dwState != MIB_TCP_STATE_ESTAB) continue;
    // Local and remote are as the owner sees them: a connection within this machine has a row for
    // each end, and swapping the arguments finds the other process.
    if (row.dwLocalAddr != *local || tablePort(row.dwLocalPort) != localPort) continue;
    if (row.dwRemoteAddr != *remote || tablePort(row.dwRemotePort) != remotePort) continue;
    if (row.dwOwningPid == 0) return std::nullopt;
    return Pid(row.dwOwningPid);
  }
  return std::nullopt;
}

bool listenerIsProgram(std::uint16_t port, const std::string& imagePath) {
  const auto owner = tcpListener("127.0.0.1", port);
  if (!owner || owner->pid <= 0) return false;
  const auto path = processPath(owner->pid);
  if (!path || path->empty()) return false;
  const std::wstring a = normalized(*path);
  const std::wstring b = normalized(imagePath);
  return CompareStringOrdinal(a.c_str(), int(a.size()), b.c_str(), int(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace kestro

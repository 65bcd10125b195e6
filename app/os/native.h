#pragma once
// The operating system's small services, as free functions: per-user registry values,
// hidden child processes, process checks, elevated start, the system proxy refresh, URL
// protocol look-up and the owner of a listening TCP socket.
//
// Plain C++ (no Qt): the Windows side is built with MinGW into kestro_win32. Texts are
// UTF-8 here and UTF-16 at the Win32 boundary. On Linux the registry is a small key store
// file in the data directory, so the code above it runs unchanged.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kestro {

// A process id; a value <= 0 means no process.
using Pid = std::int64_t;

class NativeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A registry key could not be opened or created: "registry: " + key path.
class RegistryError : public NativeError {
 public:
  explicit RegistryError(const std::string& keyPath) : NativeError("registry: " + keyPath) {}
};

// A program could not be started: "CreateProcess failed for " + executable path.
class StartError : public NativeError {
 public:
  explicit StartError(const std::string& exe) : NativeError("CreateProcess failed for " + exe) {}
};

// Registry value: text (REG_SZ / REG_EXPAND_SZ) or number (REG_DWORD).
using RegValue = std::variant<std::string, std::uint32_t>;

// All registry paths are under HKEY_CURRENT_USER and use backslashes. Opening a key creates
// it, also for reads. Each throws RegistryError when the key cannot be opened.
std::optional<RegValue> regGet(const std::string& keyPath, const std::string& name);
// name none: the key's default value.
void regSetString(const std::string& keyPath, const std::optional<std::string>& name, const std::string& text);
// Sets ProxyEnable of the Internet Settings key.
void regSetDword(std::uint32_t value);
// A missing value is not an error.
void regDelete(const std::string& keyPath, const std::string& name);
// A value read without opening (so without creating) its key: none when the key or the value
// is missing or cannot be read. Never throws.
std::optional<RegValue> regPeek(const std::string& keyPath, const std::string& name);
// One change for regSetAll: a value written, or deleted when `value` is none.
struct RegChange {
  std::string keyPath;
  std::string name;
  std::optional<RegValue> value;
};
// Several changes in their order, at once where the store allows it (Linux: the key store is
// replaced once, and not at all when one of its keys cannot be opened).
void regSetAll(const std::vector<RegChange>& changes);

// Starts a program without a console window (Linux: in its own session, with no terminal
// and no inherited descriptors) and returns its id at once. Throws StartError.
Pid startHidden(const std::string& exe, const std::vector<std::string>& args, const std::optional<std::string>& cwd = std::nullopt);
// The full image path of a running process; "" when it runs but its path cannot be read;
// none when it is gone (an exited process, a zombie, an id <= 0).
std::optional<std::string> processPath(Pid pid);
bool alive(Pid pid);
// Ends a process. Nothing is reported. On Linux the process gets SIGTERM and a short grace
// to clean up before SIGKILL.
void kill(Pid pid);

struct RunningProcess {
  Pid pid = 0;
  std::string path;
};
std::vector<RunningProcess> runningProcesses();

// The Windows folder; on Linux the root of the system's programs ("/usr").
std::string systemRoot();
// Starts exe elevated with the argument "--install"; false when refused or not started.
bool runAsAdmin(const std::string& exe);
// After runAsAdmin returned true: whether the user has since refused the rights. Linux's
// pkexec asks in the background and ends with 126 (prompt dismissed) or 127 (not authorised);
// Windows asks before runAsAdmin returns, so this stays false there.
bool elevationDeclined();
// Tells the system's HTTP stack that the proxy settings changed (nothing to do on Linux).
void refreshProxy();
// Whether a handler for the URL scheme is registered.
bool hasProtocol(const std::string& scheme = "tg");

// The socket listening on an IPv4 address and port, and who owns it.
struct TcpListener {
  Pid pid = 0;         // 0 when the owner cannot be seen (another user's process on Linux)
  std::int64_t uid = -1;  // owning user on Linux; -1 on Windows
};
// A listener bound to exactly that address wins over one bound to 0.0.0.0.
std::optional<TcpListener> tcpListener(const std::string& ipv4, std::uint16_t port);
// The same for several ports with one look at the system's tables: by port, those that listen.
std::map<std::uint16_t, TcpListener> tcpListeners(const std::string& ipv4, const std::vector<std::uint16_t>& ports);

// Whether the program listening on 127.0.0.1:port is the one at imagePath. Windows: the
// owner's image path, compared without regard to letter case. Linux: a listener of this
// user must be that image; one of root (whose image an unprivileged app cannot read) must
// be that image wherever it is readable. Anything else is refused.
bool listenerIsProgram(std::uint16_t port, const std::string& imagePath);

// The process at the other end of an IPv4 TCP connection on this machine: the owner of the
// established socket whose own address is local and whose peer is remote. none when there is
// no such connection or its owner cannot be seen (another user's process, unless we are
// privileged).
std::optional<Pid> tcpConnectionOwner(const std::string& localIp, std::uint16_t localPort, const std::string& remoteIp,
                                      std::uint16_t remotePort);

// Whether a process runs as the same user as this one (false when that cannot be read).
bool processOfThisUser(Pid pid);
// Whether a running process is the program at imagePath (Windows: compared without regard
// to letter case; Linux: both resolved to their real paths).
bool processIsProgram(Pid pid, const std::string& imagePath);
// How long ago a process started, in milliseconds; none when that cannot be read.
std::optional<std::int64_t> processAgeMs(Pid pid);

// The desktop's own proxy settings, where a desktop keeps them apart from the registry values
// above (GNOME's org.gnome.system.proxy, KDE's kioslaverc on Linux): on points them at
// host:port, saving the user's own first unless they already point there; off puts the user's
// back, unless someone changed them since. Nothing where there are none (Windows: the
// registry values are the system's settings). Neither throws.
void desktopProxyOn(const std::string& host, std::uint16_t port);
void desktopProxyOff(const std::string& host, std::uint16_t port);

#ifdef _WIN32
// One argument for a Windows command line, as CommandLineToArgvW reads it back: left alone
// when it has no white space or double quote, otherwise quoted, with inner double quotes
// and the backslashes before them (or before the closing quote) escaped.
std::string _quote(const std::string& arg);
// The command line startHidden passes: every part quoted, joined with single spaces.
std::string commandLine(const std::string& exe, const std::vector<std::string>& args);

std::wstring toWide(const std::string& utf8);
std::string toUtf8(const std::wstring& wide);
#endif

}  // namespace kestro

// Win32 side of native: every entry point is bound by name on first use and kept.
#include <windows.h>

#include <psapi.h>
#include <shellapi.h>
#include <wininet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "os/native.h"
#include "os/win32/service_host.h"
#include "os/win32/win32_bind.h"

namespace kestro {

namespace {

// Gives callers UTF-8 functions over the registry, processes, the shell and WinINet's proxy
// settings. Text crosses into Windows through toWide and comes back through toUtf8. Work on the
// user's registry goes through _withKey, which holds a key open for one callback; work on another
// process goes through openProcess and a ProcessHandle that closes the result. A bound entry point
// is tested for null before its call, and a missing one becomes the function's own failure: an
// exception, an empty result, false, or nothing done. refreshProxy belongs after the proxy values
// are written.
constexpr DWORD kKeyAllAccess = 0xF003F;
constexpr DWORD kKeyRead = 0x20019;
constexpr DWORD kCreateNoWindow = 0x08000000;
constexpr DWORD kQueryLimited = 0x1000;
// GetExitCodeProcess gives this code for a process that has not ended; processPath relies on it.
constexpr DWORD kStillActive = 259;
constexpr const char* kInternetSettings = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Calling a binding yields the function pointer, not the function's result: fetch it, test it,
// then call through it.
KESTRO_BIND(_regOpen, L"advapi32.dll", RegOpenKeyExW)
KESTRO_BIND(_regClose, L"advapi32.dll", RegCloseKey)
KESTRO_BIND(_regCreate, L"advapi32.dll", RegCreateKeyExW)
KESTRO_BIND(_regSet, L"advapi32.dll", RegSetValueExW)
KESTRO_BIND(_regQuery, L"advapi32.dll", RegQueryValueExW)
KESTRO_BIND(_regDelete, L"advapi32.dll", RegDeleteValueW)
KESTRO_BIND(_createProcess, L"kernel32.dll", CreateProcessW)
KESTRO_BIND(_closeHandle, L"kernel32.dll", CloseHandle)
KESTRO_BIND(_openProcess, L"kernel32.dll", OpenProcess)
KESTRO_BIND(_exitCode, L"kernel32.dll", GetExitCodeProcess)
KESTRO_BIND(_imageName, L"kernel32.dll", QueryFullProcessImageNameW)
KESTRO_BIND(_terminate, L"kernel32.dll", TerminateProcess)
KESTRO_BIND(_enum, L"kernel32.dll", K32EnumProcesses)
KESTRO_BIND(_times, L"kernel32.dll", GetProcessTimes)
KESTRO_BIND(_fullPath, L"kernel32.dll", GetFullPathNameW)
KESTRO_BIND(_shellExec, L"shell32.dll", ShellExecuteW)
KESTRO_BIND(_setOption, L"wininet.dll", InternetSetOptionW)

// Opens (creating when missing) a key under HKEY_CURRENT_USER for one operation; the key
// is closed afterwards, also when the operation throws.
template <class Op>
auto _withKey(const std::string& keyPath, Op op) {
  const std::wstring path = toWide(keyPath);
  HKEY key = nullptr;
  const auto create = _regCreate();
  if (!create || create(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, kKeyAllAccess, nullptr, &key, nullptr) != ERROR_SUCCESS)
    throw RegistryError(keyPath);
  struct Closer {
    HKEY k;
    ~Closer() {
      if (const auto close = _regClose()) close(k);
    }
  } closer{key};
  // The return value is complete before closer's destructor closes the key, so op may use the key
  // throughout but must not let it escape.
  return op(key);
}

// Text comes back as UTF-8 and a REG_DWORD as a number; a missing value, another type or a failed
// read is nullopt.
std::optional<RegValue> queryValue(HKEY key, const std::wstring& name) {
  const auto query = _regQuery();
  if (!query) return std::nullopt;
  // Ask for the size first: a long value (a user's long ProxyOverride) must come back
  // whole, never as "none". Loop in case it grows between the two calls.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD type = 0;
    DWORD size = 0;
    if (query(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
    // The two spare bytes keep data() non-null for an empty value; with a null buffer the second
    // query would only report a size.
    std::vector<BYTE> data(size + 2);
    DWORD got = size;
    const LONG rc = query(key, name.c_str(), nullptr, &type, data.data(), &got);
    if (rc == ERROR_MORE_DATA) continue;
    if (rc != ERROR_SUCCESS) return std::nullopt;
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
      // The stored size is in bytes and usually counts the terminator: "ab" gives got = 6, so
      // three characters, and the erase drops the final NUL.
      std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), got / 2);
      std::erase(text, L'\0');
      return toUtf8(text);
    }
    if (type == REG_DWORD && got >= 4) {
      std::uint32_t v = 0;
      std::memcpy(&v, data.data(), 4);
      return v;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// The size is in bytes and must include the terminator: "ab" is written as 2 * 2 + 2 = 6. A null
// name sets the key's default value.
void setString(HKEY key, const wchar_t* name, const std::wstring& text) {
  if (const auto set = _regSet())
    set(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), DWORD(text.size() * 2 + 2));
}

// Closes a process handle on every path.
struct ProcessHandle {
  HANDLE h = nullptr;
  explicit ProcessHandle(HANDLE handle) : h(handle) {}
  ~ProcessHandle() {
    if (h)
      if (const auto close = _closeHandle()) close(h);
  }
  // A copy would close the same handle twice.
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
};

// The range check comes before the narrowing to DWORD, which would otherwise turn 4294967300 into
// process 4. The caller owns the handle and must test it for null.
HANDLE openProcess(Pid pid, DWORD access) {
  if (pid <= 0 || pid > Pid(0xFFFFFFFF)) return nullptr;
  const auto open = _openProcess();
  return open ? open(access, FALSE, DWORD(pid)) : nullptr;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v'; }

}  // namespace

// The length is passed explicitly, so neither call counts a terminator: the first returns the
// number of UTF-16 units and the second fills exactly that many. Empty input returns early because
// the API rejects a length of 0.
std::wstring toWide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
  std::wstring out(std::size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
  return out;
}

std::string toUtf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(std::size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::optional<RegValue> regGet(const std::string& keyPath, const std::string& name) {
  return _withKey(keyPath, [&](HKEY key) { return queryValue(key, toWide(name)); });
}

std::optional<RegValue> regPeek(const std::string& keyPath, const std::string& name) {
  const std::wstring path = toWide(keyPath);
  HKEY key = nullptr;
  const auto open = _regOpen();
  if (!open || open(HKEY_CURRENT_USER, path.c_str(), 0, kKeyRead, &key) != ERROR_SUCCESS) return std::nullopt;
  std::optional<RegValue> value = queryValue(key, toWide(name));
  if (const auto close = _regClose()) close(key);
  return value;
}

// Without a name the text goes to the key's default value, which the API selects by a null name;
// an empty name is passed on as an empty string.
void regSetString(const std::string& keyPath, const std::optional<std::string>& name, const std::string& text) {
  _withKey(keyPath, [&](HKEY key) {
    const std::wstring n = name ? toWide(*name) : std::wstring();
    setString(key, name ? n.c_str() : nullptr, toWide(text));
  });
}

// Despite its general name this writes one fixed value, ProxyEnable under the Internet Settings
// key. Callers still need refreshProxy for running programs to notice.
void regSetDword(std::uint32_t value) {
  _withKey(kInternetSettings, [&](HKEY key) {
    if (const auto set = _regSet())
      set(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
  });
}

void regDelete(const std::string& keyPath, const std::string& name) {
  _withKey(keyPath, [&](HKEY key) {
    if (const auto del = _regDelete()) del(key, toWide(name).c_str());
  });
}

// The registry keeps each value as it is set: one call after the other.
void regSetAll(const std::vector<RegChange>& changes) {
  for (const RegChange& c : changes) {
    if (!c.value) {
      regDelete(c.keyPath, c.name);
    } else if (const auto* text = std::get_if<std::string>(&*c.value)) {
      regSetString(c.keyPath, c.name, *text);
    } else {
      const std::uint32_t value = std::get<std::uint32_t>(*c.value);
      _withKey(c.keyPath, [&](HKEY key) {
        if (const auto set = _regSet()) set(key, toWide(c.name).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
      });
    }
  }
}

// Returns an argument unchanged when it has no blanks or quotes; an empty one becomes "" in
// quotes, since it would otherwise vanish from the command line.
std::string _quote(const std::string& arg) {
  bool plain = !arg.empty();
  for (char c : arg)
    if (isSpace(c) || c == '"') plain = false;
  if (plain) return arg;
  // The rule CommandLineToArgvW undoes: backslashes are literal unless they precede a
  // double quote, so double those (and the ones before the closing quote).
  std::string out = "\"";
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') {
      // Doubles the pending backslashes and adds one to escape the quote itself: a\"b has one
      // pending, so three are written before the quote.
      out.append(slashes * 2 + 1, '\\');
    } else {
      out.append(slashes, '\\');
    }
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');
  out += '"';
  return out;
}

std::string commandLine(const std::string& exe, const std::vector<std::string>& args) {
  std::string line = _quote(exe);
  for (const std::string& a : args) line += ' ' + _quote(a);
  return line;
}

// Starts the program without a console window and returns its id without waiting for it. With no
// cwd the child takes this process's current folder. The program is found from the command line's
// first word, so the quoting in commandLine also protects a path with spaces.
Pid startHidden(const std::string& exe, const std::vector<std::string>& args, const std::optional<std::string>& cwd) {
  std::wstring line = toWide(commandLine(exe, args));
  const std::wstring dir = cwd ? toWide(*cwd) : std::wstring();
  STARTUPINFOW si{};
  si.cb = sizeof(si);  // 104 on x86-64
  PROCESS_INFORMATION pi{};
  const auto create = _createProcess();
  // CreateProcessW may write into the command line, so it gets its own buffer.
  if (!create || !create(nullptr, line.data(), nullptr, nullptr, FALSE, kCreateNoWindow, nullptr,
                         cwd ? dir.c_str() : nullptr, &si, &pi))
    throw StartError(exe);
  // Closing these two handles does not end the child; it only gives up this process's hold on it.
  ProcessHandle process(pi.hProcess);
  ProcessHandle thread(pi.hThread);
  return Pid(pi.dwProcessId);
}

// Has three outcomes that callers tell apart: nullopt when the process cannot be opened or has
// ended, "" when it runs but its path cannot be read, otherwise the path. alive accepts the last
// two, runningProcesses only the last.
std::optional<std::string> processPath(Pid pid) {
  ProcessHandle h(openProcess(pid, kQueryLimited));
  if (!h.h) return std::nullopt;
  DWORD code = 0;
  const auto exitCode = _exitCode();
  // An ended process can still be opened while someone holds a handle to it, so opening alone does
  // not prove that it runs.
  if (!exitCode || !exitCode(h.h, &code) || code != kStillActive) return std::nullopt;
  std::wstring buf(1024, L'\0');
  DWORD size = DWORD(buf.size());
  const auto image = _imageName();
  if (!image || !image(h.h, 0, buf.data(), &size)) return std::string();
  // On success size has changed from the buffer's capacity to the path's length without the
  // terminator.
  buf.resize(size);
  return toUtf8(buf);
}

bool alive(Pid pid) { return processPath(pid).has_value(); }

// Ends the process at once with exit code 1, without letting it clean up, and does not wait for
// the end. A process that cannot be opened is left alone without an error.
void kill(Pid pid) {
  ProcessHandle h(openProcess(pid, PROCESS_TERMINATE));
  if (!h.h) return;
  if (const auto terminate = _terminate()) terminate(h.h, 1);
}

std::vector<RunningProcess> runningProcesses() {
  std::vector<DWORD> ids(4096);
  DWORD bytes = 0;
  const auto enumerate = _enum();
  if (!enumerate || !enumerate(ids.data(), DWORD(ids.size() * sizeof(DWORD)), &bytes)) return {};
  std::vector<RunningProcess> out;
  // bytes is what the call filled in, not the buffer's size: 800 bytes are 200 ids.
  for (std::size_t i = 0; i < bytes / sizeof(DWORD); ++i) {
    auto path = processPath(Pid(ids[i]));
    if (path && !path->empty()) out.push_back({Pid(ids[i]), std::move(*path)});
  }
  return out;
}

bool processOfThisUser(Pid pid) {
  const std::string sid = svc::processUserSid(pid);
  // The empty check matters: two failed lookups would otherwise compare equal and pass as the same
  // user.
  return !sid.empty() && sid == svc::processUserSid(Pid(GetCurrentProcessId()));
}

bool processIsProgram(Pid pid, const std::string& imagePath) {
  const auto path = processPath(pid);
  const auto full = _fullPath();
  if (!path || path->empty() || !full) return false;
  const std::wstring want = toWide(imagePath);
  std::wstring buf(32768, L'\0');
  const DWORD n = full(want.c_str(), DWORD(buf.size()), buf.data(), nullptr);
  // On success n excludes the terminator; when the buffer is too small it is the size needed, so n
  // >= buf.size() means that no path was written.
  if (n == 0 || n >= buf.size()) return false;
  buf.resize(n);
  // Only the wanted path is made absolute; the other already comes from the system in full. The
  // comparison is ordinal and ignores case.
  return CompareStringOrdinal(toWide(*path).c_str(), -1, buf.c_str(), -1, TRUE) == CSTR_EQUAL;
}

std::optional<std::int64_t> processAgeMs(Pid pid) {
  ProcessHandle h(openProcess(pid, kQueryLimited));
  const auto times = _times();
  if (!h.h || !times) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!times(h.h, &created, &exited, &kernel, &user)) return std::nullopt;
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  auto ticks = [](const FILETIME& f) { return (std::int64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
  // 50,000,000 ticks are 5,000 ms.
  return (ticks(now) - ticks(created)) / 10'000;  // 100 ns units
}

// The registry values above are the system's proxy settings: no desktop keeps others.
void desktopProxyOn(const std::string&, std::uint16_t) {}
void desktopProxyOff(const std::string&, std::uint16_t) {}

std::string systemRoot() {
  const wchar_t* root = _wgetenv(L"SystemRoot");
  return root && *root ? toUtf8(root) : std::string("C:\\Windows");
}

// True means that the elevated program was started, not that it finished its work. ShellExecuteW
// reports success as a value above 32 in what is formally a handle.
bool runAsAdmin(const std::string& exe) {
  const auto shell = _shellExec();
  if (!shell) return false;
  const std::wstring file = toWide(exe);
  const HINSTANCE rc = shell(nullptr, L"runas", file.c_str(), L"--install", nullptr, 0);
  return reinterpret_cast<INT_PTR>(rc) > 32;
}

// UAC asks before ShellExecute returns: a refusal is runAsAdmin's false.
bool elevationDeclined() { return false; }

// WinINet is first told that the settings changed, then asked to read them again from the
// registry, so write the values before calling this.
void refreshProxy() {
  const auto set = _setOption();
  if (!set) return;
  set(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
  set(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
}

// Looks only for the scheme's key under HKEY_CLASSES_ROOT; it does not check which program is
// registered or whether it still exists.
bool hasProtocol(const std::string& scheme) {
  const auto open = _regOpen();
  if (!open) return false;
  HKEY key = nullptr;
  if (open(HKEY_CLASSES_ROOT, toWide(scheme).c_str(), 0, kKeyRead, &key) != ERROR_SUCCESS) return false;
  if (const auto close = _regClose()) close(key);
  return true;
}

}  // namespace kestro

// The connection service on Windows: the Service Control Manager and access lists
// (service_host.h), and the DLLs that travel with the program.
#include <windows.h>

#include <algorithm>
#include <atomic>

#include "os/platform.h"
#include "os/service_paths.h"
#include "os/service_system.h"
#include "os/win32/service_host.h"

namespace kestro::svc {

namespace {
std::atomic<bool> g_managed{false};

bool endsWithDll(const std::wstring& name) {
  if (name.size() < 4) return false;
  const std::wstring tail = name.substr(name.size() - 4);
  return CompareStringOrdinal(tail.c_str(), 4, L".dll", 4, TRUE) == CSTR_EQUAL;
}
}  // namespace

void onServiceStop(std::function<void()> onStop) { g_managed = attachToScm(kServiceName, std::move(onStop)); }

void reportServiceStopped(unsigned long exitCode) {
  if (g_managed) reportStopped(exitCode);
}

bool stopInstalledService() {
  // The running service holds its program open; it stops before the copy.
  const bool stopped = stopService(kServiceName);
  // A stuck one that did not stop is ended (it would hold its pipe); any other program is left alone.
  for (const RunningProcess& p : runningProcesses())
    if (p.pid > 0 && p.pid != Pid(GetCurrentProcessId()) && os::samePathName(p.path, installedServicePath())) kill(p.pid);
  return stopped;
}

std::optional<ServiceUnit> serviceUnit() { return std::nullopt; }

std::string registerService() {
  installService(kServiceName, kServiceDisplayName, installedServicePath());
  return std::string("registered and started the Windows service ") + kServiceName;
}

std::vector<std::string> authoriseInstallingUser() { return {}; }

std::vector<std::string> bundledLibraries(const std::string& programDir) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found{};
  const std::wstring pattern = toWide(programDir) + L"\\*.dll";
  HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return {};
  do {
    // The pattern also matches by the short 8.3 name ("a.dllx"): check the real one.
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && endsWithDll(found.cFileName)) names.emplace_back(found.cFileName);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const std::wstring& name : names) out.push_back(programDir + "\\" + toUtf8(name));
  return out;
}

void restrictServiceFolder(const std::string& dir, bool usersMayList) { restrictToAdmins(dir, {}, usersMayList); }

void createServiceLog(const std::string& path, const std::string& user) {
  // CREATE_NEW: an existing file or a link planted in its place is an error, never opened.
  const HANDLE file = CreateFileW(toWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw NativeError("cannot create the log " + path + " (" + std::to_string(GetLastError()) + ")");
  CloseHandle(file);
  try {
    restrictToAdmins(path, user);
  } catch (const NativeError& e) {
    throw NativeError("cannot protect the log " + path + ": " + e.what());
  }
}

std::string processUser(Pid pid) { return processUserSid(pid); }

}  // namespace kestro::svc

// The connection service on Windows: Service Control Manager, known folders and access lists.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "os/native.h"
#include "os/win32/service_host.h"
#include "os/win32/win32_bind.h"

namespace kestro::svc {

namespace {
// Handles both sides of a Windows service and the access lists around it. The managing side opens
// the Service Control Manager, then the service, and installs, stops or removes it through scoped
// handles. The service's own side starts in attachToScm: a detached thread runs the dispatcher,
// which calls serviceMain and later controlHandler, while the calling thread waits for the
// outcome. Both sides of that wait share the single Attached object, and status reports go through
// setState. The final stopped report comes from reportStopped, after onStop has asked the program
// to end.
KESTRO_BIND(_openScm, L"advapi32.dll", OpenSCManagerW)
KESTRO_BIND(_openService, L"advapi32.dll", OpenServiceW)
KESTRO_BIND(_createService, L"advapi32.dll", CreateServiceW)
KESTRO_BIND(_changeConfig, L"advapi32.dll", ChangeServiceConfigW)
KESTRO_BIND(_changeConfig2, L"advapi32.dll", ChangeServiceConfig2W)
KESTRO_BIND(_startService, L"advapi32.dll", StartServiceW)
KESTRO_BIND(_control, L"advapi32.dll", ControlService)
KESTRO_BIND(_queryStatus, L"advapi32.dll", QueryServiceStatus)
KESTRO_BIND(_deleteService, L"advapi32.dll", DeleteService)
KESTRO_BIND(_closeService, L"advapi32.dll", CloseServiceHandle)
KESTRO_BIND(_dispatcher, L"advapi32.dll", StartServiceCtrlDispatcherW)
KESTRO_BIND(_registerHandler, L"advapi32.dll", RegisterServiceCtrlHandlerExW)
KESTRO_BIND(_setStatus, L"advapi32.dll", SetServiceStatus)
KESTRO_BIND(_sddlToSd, L"advapi32.dll", ConvertStringSecurityDescriptorToSecurityDescriptorW)
KESTRO_BIND(_sidToText, L"advapi32.dll", ConvertSidToStringSidW)
KESTRO_BIND(_setSecurity, L"advapi32.dll", SetNamedSecurityInfoW)
KESTRO_BIND(_openToken, L"advapi32.dll", OpenProcessToken)
KESTRO_BIND(_tokenInfo, L"advapi32.dll", GetTokenInformation)
KESTRO_BIND(_folderPath, L"shell32.dll", SHGetFolderPathW)

[[noreturn]] void fail(const std::string& step, DWORD code = GetLastError()) {
  throw NativeError(step + " failed (" + std::to_string(code) + ")");
}

// Closes a service or manager handle at the end of a scope.
struct ScHandle {
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE handle) : h(handle) {}
  ~ScHandle() {
    if (h && _closeService()) _closeService()(h);
  }
  // Not copyable, so each handle is closed once. Handles declared later close first, so a service
  // handle goes before its manager.
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  explicit operator bool() const { return h != nullptr; }
};

// A missing entry point throws here, but a refused connection comes back as null: install and
// remove turn that into an error, the other callers into false.
SC_HANDLE openManager(DWORD access) {
  if (!_openScm()) fail("OpenSCManager", ERROR_PROC_NOT_FOUND);
  return _openScm()(nullptr, nullptr, access);
}

std::string shellFolder(int csidl, const char* fallback) {
  wchar_t path[MAX_PATH] = {};
  if (_folderPath() && SUCCEEDED(_folderPath()(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path))) return toUtf8(path);
  return fallback;
}

// The one service of this process, while the manager drives it.
struct Attached {
  // Guards handle and status. name and onStop are set before the dispatcher thread starts and only
  // read afterwards.
  std::mutex lock;
  SERVICE_STATUS_HANDLE handle = nullptr;
  SERVICE_STATUS status{};
  std::function<void()> onStop;
  std::wstring name;
  std::promise<bool> started;
  // Whoever flips this first fulfils started; a second set_value would throw.
  std::atomic<bool> promised{false};
};
Attached& attached() {
  // Lives until the process ends, since the detached dispatcher thread keeps a reference to it.
  static Attached a;
  return a;
}

void setState(DWORD state, DWORD exitCode = NO_ERROR) {
  Attached& a = attached();
  std::lock_guard<std::mutex> guard(a.lock);
  // Without a handle the manager did not start this process, so a report such as reportStopped
  // does nothing.
  if (!a.handle || !_setStatus()) return;
  a.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  a.status.dwCurrentState = state;
  // Stop and shutdown are accepted only while running, so the manager sends no second stop during
  // the first.
  a.status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  a.status.dwWin32ExitCode = exitCode;
  // Tells the manager to allow about 20 s for the stop before it takes the service for hung.
  a.status.dwWaitHint = state == SERVICE_STOP_PENDING ? 20000 : 0;
  _setStatus()(a.handle, &a.status);
}

DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    setState(SERVICE_STOP_PENDING);
    // setState has released the lock by now, so onStop may itself report a state. It should return
    // soon, because the dispatcher's thread is busy until it does.
    if (attached().onStop) attached().onStop();
    return NO_ERROR;
  }
  if (control == SERVICE_CONTROL_INTERROGATE) return NO_ERROR;
  return ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  Attached& a = attached();
  if (_registerHandler()) {
    // The guard must end before setState, which takes the same non-recursive mutex.
    std::lock_guard<std::mutex> guard(a.lock);
    a.handle = _registerHandler()(a.name.c_str(), controlHandler, nullptr);
  }
  setState(SERVICE_RUNNING);
  // Releases attachToScm with the result. Returning from here does not stop the service; it runs
  // until the stopped state is reported.
  if (!a.promised.exchange(true)) a.started.set_value(a.handle != nullptr);
}
}  // namespace

std::string programFilesDir() { return shellFolder(CSIDL_PROGRAM_FILES, "C:\\Program Files"); }
std::string programDataDir() { return shellFolder(CSIDL_COMMON_APPDATA, "C:\\ProgramData"); }

void installService(const std::string& name, const std::string& displayName, const std::string& imagePath) {
  ScHandle scm(openManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!scm) fail("OpenSCManager");
  const std::wstring wname = toWide(name), wdisplay = toWide(displayName);
  // The quotes keep a path such as C:\Program Files\Kestro\x.exe whole; unquoted, Windows would
  // first try C:\Program.
  const std::wstring command = L"\"" + toWide(imagePath) + L"\"";
  // Full access is needed later as well: restart actions can only be set through a handle that may
  // start the service.
  ScHandle service(_openService()(scm.h, wname.c_str(), SERVICE_ALL_ACCESS));
  if (service) {
    if (!_changeConfig()(service.h, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(),
                         nullptr, nullptr, nullptr, L"LocalSystem", nullptr, wdisplay.c_str()))
      fail("ChangeServiceConfig");
  } else {
    // Storing into h hands the new handle to the same guard. The null account means LocalSystem,
    // as in the branch above.
    service.h = _createService()(scm.h, wname.c_str(), wdisplay.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
    if (!service) fail("CreateService");
  }
  // A crashed service comes back: after 2 s, 5 s, then every 10 s; the count resets daily.
  SC_ACTION actions[3] = {{SC_ACTION_RESTART, 2000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 10000}};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = 86400;
  failure.cActions = 3;
  failure.lpsaActions = actions;
  // The result is not checked: the service is still started when its restart actions cannot be
  // set.
  _changeConfig2()(service.h, SERVICE_CONFIG_FAILURE_ACTIONS, &failure);
  // A service that is already running counts as success; a changed command line applies from its
  // next start.
  if (!_startService()(service.h, 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) fail("StartService");
}

// Also false when the manager or the service cannot be opened for another reason.
bool serviceInstalled(const std::string& name) {
  ScHandle scm(openManager(SC_MANAGER_CONNECT));
  if (!scm) return false;
  ScHandle service(_openService()(scm.h, toWide(name).c_str(), SERVICE_QUERY_STATUS));
  return bool(service);
}

// True means that the service could be opened, not that it has stopped: the wait may run out
// first. The default 15000 ms allows 150 checks, 100 ms apart.
bool stopService(const std::string& name, int waitMs) {
  ScHandle scm(openManager(SC_MANAGER_CONNECT));
  if (!scm) return false;
  ScHandle service(_openService()(scm.h, toWide(name).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (!service) return false;
  SERVICE_STATUS status{};
  // This fails for a service that is not running, which is harmless: the first query then finds it
  // stopped and ends the loop.
  _control()(service.h, SERVICE_CONTROL_STOP, &status);
  for (int waited = 0; waited < waitMs; waited += 100) {
    if (!_queryStatus()(service.h, &status) || status.dwCurrentState == SERVICE_STOPPED) break;
    Sleep(100);
  }
  return true;
}

void removeService(const std::string& name) {
  // Stopping comes first because Windows only marks a running service for deletion and drops it
  // once it has stopped and its handles are closed.
  stopService(name);
  ScHandle scm(openManager(SC_MANAGER_CONNECT));
  if (!scm) fail("OpenSCManager");
  ScHandle service(_openService()(scm.h, toWide(name).c_str(), DELETE));
  if (!service) fail("OpenService");
  if (!_deleteService()(service.h)) fail("DeleteService");
}

// Call once per process: a second get_future on the same promise throws.
bool attachToScm(const std::string& name, std::function<void()> onStop) {
  if (!_dispatcher()) return false;
  Attached& a = attached();
  a.name = toWide(name);
  a.onStop = std::move(onStop);
  std::future<bool> started = a.started.get_future();
  // The dispatcher blocks its thread for the life of the service; the program's own event
  // loop stays on the main thread.
  std::thread([&a]() {
    SERVICE_TABLE_ENTRYW table[] = {{a.name.data(), serviceMain}, {nullptr, nullptr}};
    const BOOL ok = _dispatcher()(table);
    // Outside the manager the dispatcher fails at once and this answers false. After a normal
    // service life it returns too, but serviceMain has already answered.
    if (!a.promised.exchange(true)) a.started.set_value(false);
    (void)ok;
  }).detach();
  // Blocks until serviceMain or the failed dispatcher has answered.
  return started.get();
}

void reportStopped(unsigned long exitCode) { setState(SERVICE_STOPPED, exitCode); }

std::string adminsOnlySddl(const std::string& userSid, bool usersMayList) {
  // P: not inherited from the folder. SY: LocalSystem, BA: the Administrators group.
  std::string sddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  // OICI passes the entry on to files and folders created inside, so the user can also read what
  // is added later.
  if (!userSid.empty()) sddl += "(A;OICI;FR;;;" + userSid + ")";
  // BU: the local users; read and traverse on this folder only, nothing inherited.
  if (usersMayList) sddl += "(A;;0x1200a9;;;BU)";
  return sddl;
}

void restrictToAdmins(const std::string& path, const std::string& userSid, bool usersMayList) {
  if (!_sddlToSd() || !_setSecurity()) fail("access list", ERROR_PROC_NOT_FOUND);
  const std::wstring sddl = toWide(adminsOnlySddl(userSid, usersMayList));
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!_sddlToSd()(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) fail("ConvertStringSecurityDescriptorToSecurityDescriptor");
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  std::wstring wpath = toWide(path);
  // The protected flag keeps the parent folder's entries out. The owner stays as it is, since only
  // the access list is passed.
  const DWORD rc = _setSecurity()(wpath.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, dacl, nullptr);
  // dacl points into sd, so sd may be freed only after the list has been applied.
  LocalFree(sd);
  if (rc != ERROR_SUCCESS) fail("SetNamedSecurityInfo", rc);
}

std::string processUserSid(Pid pid) {
  if (pid <= 0 || !_openToken() || !_tokenInfo() || !_sidToText()) return {};
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
  if (!process) return {};
  HANDLE token = nullptr;
  std::string out;
  if (_openToken()(process, TOKEN_QUERY, &token)) {
    DWORD size = 0;
    // This first call is expected to fail; it only reports the size needed.
    _tokenInfo()(token, TokenUser, nullptr, 0, &size);
    std::string buf(size, '\0');
    if (size && _tokenInfo()(token, TokenUser, buf.data(), size, &size)) {
      LPWSTR text = nullptr;
      // The SID lies inside buf, so buf must outlive this conversion. The text is allocated by
      // Windows and released with LocalFree.
      if (_sidToText()(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
        out = toUtf8(text);
        LocalFree(text);
      }
    }
    CloseHandle(token);
  }
  CloseHandle(process);
  return out;
}

}  // namespace kestro::svc

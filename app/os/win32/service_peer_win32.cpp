// The connection service's named pipe on Windows: who may open it, who opened it, and which
// folders only administrators can change.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>

#include "os/platform.h"
#include "os/service_paths.h"
#include "os/service_peer.h"

namespace kestro::os {

namespace {

constexpr DWORD kPipeBuffer = 64 * 1024;

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

// Whether a SID is one of those that administer the machine.
bool isAdministrative(PSID sid) {
  for (WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
    BYTE buffer[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buffer;
    if (CreateWellKnownSid(type, nullptr, buffer, &size) && EqualSid(sid, buffer)) return true;
  }
  // NT SERVICE\TrustedInstaller, the owner of Windows' own folders.
  PSID installer = nullptr;
  if (ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &installer)) {
    const bool same = EqualSid(sid, installer);
    LocalFree(installer);
    if (same) return true;
  }
  return false;
}

bool isCreatorOwner(PSID sid) {
  BYTE buffer[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buffer;
  return CreateWellKnownSid(WinCreatorOwnerSid, nullptr, buffer, &size) && EqualSid(sid, buffer);
}

// Why one folder is not the administrators' alone; "" when it is.
std::string folderProblem(const std::wstring& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         &owner, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return toUtf8(path) + ": cannot read its security (" + std::to_string(rc) + ")";
  std::unique_ptr<void, LocalFreer> hold(sd);
  if (!owner || !isAdministrative(owner)) return toUtf8(path) + " is not owned by Administrators or SYSTEM";
  if (!dacl) return toUtf8(path) + " is writable by other users (no access list)";
  constexpr ACCESS_MASK kWrite = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD |
                                 DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if ((allowed->Mask & kWrite) && !isAdministrative(sid) && !isCreatorOwner(sid))
      return toUtf8(path) + " is writable by other users";
  }
  return {};
}

}  // namespace

std::optional<PeerCredentials> socketPeer(std::intptr_t) { return std::nullopt; }

bool userInGroup(std::int64_t, const std::string&) { return false; }

// A pipe lives in no folder.
void prepareSocketFolder(const std::string&) {}

std::string untrustedFolder(const std::string& dir) {
  wchar_t full[MAX_PATH * 4];
  const DWORD n = GetFullPathNameW(toWide(dir).c_str(), DWORD(std::size(full)), full, nullptr);
  if (n == 0 || n >= std::size(full)) return dir + ": not a usable path";
  std::wstring path(full, n);
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return toUtf8(path) + " is not a folder";
  // From the folder up to the drive: each must be the administrators' alone.
  for (;;) {
    const std::string problem = folderProblem(path);
    if (!problem.empty()) return problem;
    const std::size_t slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos || path.size() <= 3) return {};
    path = slash <= 2 ? path.substr(0, 3) : path.substr(0, slash);
  }
}

const char* servicePipeSddl() {
  // Protected: SYSTEM and Administrators all; interactive users read and write; network
  // logons refused outright; no one else is listed, so no one else gets in.
  return "D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)";
}

void* createServicePipe(const std::string& name, bool firstInstance) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(servicePipeSddl(), SDDL_REVISION_1, &sd, nullptr))
    throw NativeError("the pipe's security descriptor: " + std::to_string(GetLastError()));
  std::unique_ptr<void, LocalFreer> hold(sd);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  // The first instance fails when the name is taken: a pipe made first by someone else is not ours.
  const DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (firstInstance ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  HANDLE pipe = CreateNamedPipeW(toWide(name).c_str(), openMode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_REJECT_REMOTE_CLIENTS,
                                 PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, &sa);
  if (pipe == INVALID_HANDLE_VALUE) throw NativeError("CreateNamedPipe " + name + " failed (" + std::to_string(GetLastError()) + ")");
  return pipe;
}

Pid pipeClientPid(void* pipe) {
  ULONG pid = 0;
  return GetNamedPipeClientProcessId(static_cast<HANDLE>(pipe), &pid) ? Pid(pid) : 0;
}

namespace {
// The connected client's token, taken by impersonating it; nullptr when there is none.
HANDLE clientToken(void* pipe) {
  if (!ImpersonateNamedPipeClient(static_cast<HANDLE>(pipe))) return nullptr;
  HANDLE token = nullptr;
  const bool opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
  RevertToSelf();
  return opened ? token : nullptr;
}
}  // namespace

std::string pipeClientUser(void* pipe) {
  HANDLE token = clientToken(pipe);
  if (!token) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  std::string sid;
  LPSTR text = nullptr;
  if (size && GetTokenInformation(token, TokenUser, buf.data(), size, &size) &&
      ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
    sid = text;
    LocalFree(text);
  }
  CloseHandle(token);
  return sid;
}

bool pipeClientInteractive(void* pipe) {
  HANDLE token = clientToken(pipe);
  if (!token) return false;
  BYTE interactive[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof interactive;
  BOOL member = FALSE;
  const bool ok = CreateWellKnownSid(WinInteractiveSid, nullptr, interactive, &size) && CheckTokenMembership(token, interactive, &member);
  CloseHandle(token);
  return ok && member;
}

bool serviceAtOtherEnd(std::intptr_t handle) {
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(reinterpret_cast<HANDLE>(handle), &pid) || pid == 0) return false;
  return processIsProgram(Pid(pid), installedServicePath());
}

}  // namespace kestro::os

// Held files on Windows: the folder is opened without following reparse points and held
// against renames, its access list must grant this user alone; the file is opened with a
// handle that shares only reading, so nobody can write, rename or delete it until the
// installer has started from it.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cwctype>

#include "os/held_file.h"
#include "os/win32/win32_bind.h"

namespace kestro::os {

namespace {

KESTRO_BIND(_openToken, L"advapi32.dll", OpenProcessToken)
KESTRO_BIND(_tokenInfo, L"advapi32.dll", GetTokenInformation)
KESTRO_BIND(_sidToText, L"advapi32.dll", ConvertSidToStringSidW)
KESTRO_BIND(_sddlToSd, L"advapi32.dll", ConvertStringSecurityDescriptorToSecurityDescriptorW)
KESTRO_BIND(_getSecurity, L"advapi32.dll", GetSecurityInfo)
KESTRO_BIND(_setSecurity, L"advapi32.dll", SetSecurityInfo)

[[noreturn]] void fail(const std::string& what, const std::string& path, DWORD err = 0) {
  throw FileIoError(what + " " + path + (err ? " (error " + std::to_string(err) + ")" : std::string()));
}

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle) {}
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE && h) CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool ok() const { return h != INVALID_HANDLE_VALUE && h; }
};

// The SID of this process's user, as a buffer holding TOKEN_USER.
std::string tokenUser() {
  if (!_openToken() || !_tokenInfo()) return {};
  HANDLE token = nullptr;
  if (!_openToken()(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  _tokenInfo()(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  if (!size || !_tokenInfo()(token, TokenUser, buf.data(), size, &size)) buf.clear();
  CloseHandle(token);
  return buf;
}

PSID userSid(const std::string& tokenBuf) { return reinterpret_cast<const TOKEN_USER*>(tokenBuf.data())->User.Sid; }

std::wstring sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!_sidToText() || !_sidToText()(sid, &text)) return {};
  std::wstring out = text;
  LocalFree(text);
  return out;
}

// The folder as it is: not a reparse point, a directory.
void checkRealFolder(HANDLE h, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) fail("cannot read", path, GetLastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) fail("not a real folder (a link or junction):", path);
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) fail("not a folder:", path);
}

// Owned by this user, and every entry that allows anything allows it to this user alone (or
// to the system).
void checkOnlyUser(HANDLE h, const std::string& path, bool checkAcl) {
  const std::string me = tokenUser();
  if (me.empty() || !_getSecurity()) fail("cannot read who owns", path);
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD what = OWNER_SECURITY_INFORMATION | (checkAcl ? DACL_SECURITY_INFORMATION : 0);
  const DWORD rc = _getSecurity()(h, SE_FILE_OBJECT, what, &owner, nullptr, checkAcl ? &dacl : nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) fail("cannot read who owns", path, rc);
  bool ours = owner && EqualSid(owner, userSid(me));
  bool alone = true;
  if (checkAcl) {
    if (!dacl) alone = false;  // no list at all: everyone may do everything
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace)) {
        alone = false;
        break;
      }
      const auto* header = static_cast<ACE_HEADER*>(ace);
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      PSID sid = &allowed->SidStart;
      // The system itself (and its administrators, who may take any file anyway) may be
      // granted too: every folder of a profile grants them.
      if (!EqualSid(sid, userSid(me)) && !IsWellKnownSid(sid, WinLocalSystemSid) && !IsWellKnownSid(sid, WinBuiltinAdministratorsSid))
        alone = false;
    }
  }
  LocalFree(sd);
  if (!ours) fail("not this user's:", path);
  if (!alone) fail("others may use", path);
}

std::wstring finalPath(HANDLE h) {
  wchar_t buf[MAX_PATH * 2];
  const DWORD n = GetFinalPathNameByHandleW(h, buf, DWORD(std::size(buf)), FILE_NAME_NORMALIZED);
  if (n == 0 || n >= std::size(buf)) return {};
  std::wstring out(buf, n);
  std::transform(out.begin(), out.end(), out.begin(), [](wchar_t c) { return wchar_t(std::towlower(c)); });
  return out;
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

HANDLE openFolder(const std::string& path, DWORD access) {
  return CreateFileW(toWide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

class WinProgram final : public RunningProgram {
 public:
  WinProgram(HANDLE process, DWORD pid) : _process(process), _pid(pid) {}
  Pid pid() const override { return Pid(_pid); }
  std::optional<int> exitCode() override {
    if (WaitForSingleObject(_process.h, 0) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    if (!GetExitCodeProcess(_process.h, &code)) return -1;
    return int(code);
  }

 private:
  Handle _process;
  DWORD _pid;
};

class WinHeldFile final : public HeldFile {
 public:
  WinHeldFile(HANDLE folder, HANDLE file, std::string path) : _folder(folder), _file(file), _path(std::move(path)) {}

  std::size_t read(char* buffer, std::size_t size) override {
    DWORD n = 0;
    const DWORD want = DWORD(std::min<std::size_t>(size, 1u << 30));
    if (!ReadFile(_file.h, buffer, want, &n, nullptr)) fail("cannot read", _path, GetLastError());
    return n;
  }

  std::unique_ptr<RunningProgram> start(const std::vector<std::string>& args) override {
    std::wstring line = toWide(commandLine(_path, args));
    const std::wstring exe = toWide(_path);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    // The installer shows its own progress; it inherits nothing of ours.
    if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      throw StartError(_path);
    CloseHandle(pi.hThread);
    return std::make_unique<WinProgram>(pi.hProcess, pi.dwProcessId);
  }

 private:
  Handle _folder;
  Handle _file;
  std::string _path;
};

}  // namespace

void makePrivateFolder(const std::string& path) {
  const std::string me = tokenUser();
  if (me.empty() || !_sddlToSd() || !_setSecurity()) fail("cannot protect", path, ERROR_PROC_NOT_FOUND);
  // P: nothing inherited from above; OICI: files and folders inside inherit it; FA: all.
  const std::wstring sddl = L"D:P(A;OICI;FA;;;" + sidText(userSid(me)) + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!_sddlToSd()(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) fail("cannot protect", path, GetLastError());
  struct Freed {
    PSECURITY_DESCRIPTOR sd;
    ~Freed() { LocalFree(sd); }
  } freed{sd};
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
  const std::wstring wpath = toWide(path);
  const bool made = CreateDirectoryW(wpath.c_str(), &sa);
  const DWORD err = made ? 0 : GetLastError();
  if (!made && err != ERROR_ALREADY_EXISTS) fail("cannot create", path, err);
  Handle folder(openFolder(path, READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES));
  if (!folder.ok()) fail("cannot open", path, GetLastError());
  checkRealFolder(folder.h, path);
  checkOnlyUser(folder.h, path, false);
  if (!made) {
    // A folder that was there already gets the list a new one is made with.
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    const DWORD rc = _setSecurity()(folder.h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, dacl, nullptr);
    if (rc != ERROR_SUCCESS) fail("cannot protect", path, rc);
  }
  // What the system made of it is what counts (Wine, for one, keeps only what file modes say).
  checkOnlyUser(folder.h, path, true);
}

std::unique_ptr<HeldFile> HeldFile::open(const std::string& path) {
  const std::string folderPath = folderOf(path);
  if (folderPath.empty()) fail("not a file path:", path);
  // No delete sharing: the folder cannot be renamed away (and another put in its place)
  // while the file is held.
  HANDLE folder = openFolder(folderPath, READ_CONTROL | FILE_READ_ATTRIBUTES);
  if (folder == INVALID_HANDLE_VALUE) fail("cannot open the folder of", path, GetLastError());
  Handle folderGuard(folder);
  checkRealFolder(folder, folderPath);
  checkOnlyUser(folder, folderPath, true);

  HANDLE file = CreateFileW(toWide(path).c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail("cannot open", path, GetLastError());
  Handle fileGuard(file);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) fail("cannot read", path, GetLastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) fail("a link, not a file:", path);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) fail("not a regular file:", path);
  if (GetFileType(file) != FILE_TYPE_DISK) fail("not a regular file:", path);
  if (info.nNumberOfLinks != 1) fail("a file with more than one name:", path);
  checkOnlyUser(file, path, false);
  // The file is the one in that folder, reached without a link on the way.
  const std::wstring folderFinal = finalPath(folder);
  const std::wstring fileFinal = finalPath(file);
  if (folderFinal.empty() || fileFinal.size() <= folderFinal.size() || fileFinal.compare(0, folderFinal.size(), folderFinal) != 0 ||
      fileFinal.find_first_of(L"\\/", folderFinal.size() + 1) != std::wstring::npos)
    fail("not in its folder:", path);
  folderGuard.h = INVALID_HANDLE_VALUE;
  fileGuard.h = INVALID_HANDLE_VALUE;
  return std::make_unique<WinHeldFile>(folder, file, path);
}

}  // namespace kestro::os

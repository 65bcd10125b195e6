// DPAPI-protected files for the secure store.
#include <windows.h>

#include <dpapi.h>

#include <cstdio>
#include <memory>

#include "os/file_io.h"
#include "os/win32/dpapi_store.h"
#include "os/win32/win32_bind.h"

namespace kestro {

namespace {
KESTRO_BIND(_protect, L"crypt32.dll", CryptProtectData)
KESTRO_BIND(_unprotect, L"crypt32.dll", CryptUnprotectData)

constexpr LONGLONG kMaxFile = 64ll * 1024 * 1024;

// Frees a blob that DPAPI allocated, on every path.
struct LocalBlob {
  DATA_BLOB b{};
  ~LocalBlob() {
    if (b.pbData) LocalFree(b.pbData);
  }
};

// Owns the handle and closes it on every exit, including a throw. Copying is deleted because two
// owners would close the same handle twice.
struct File {
  HANDLE h;
  explicit File(HANDLE handle) : h(handle) {}
  ~File() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
};

// Reads the thread's last error, so call it right after the failed function, before another system
// call can replace the code.
std::string lastError() { return " (error " + std::to_string(GetLastError()) + ")"; }
}  // namespace

std::string dpapiProtect(const std::string& plain) {
  const auto protect = _protect();
  if (!protect) throw DpapiError("secure store: data protection is not available");
  // DATA_BLOB has no const form; the cast is sound because the input is only read.
  DATA_BLOB in{DWORD(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  LocalBlob out;
  // With UI forbidden, a case that would need a prompt fails instead of waiting for a user.
  if (!protect(&in, L"Kestro", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.b))
    throw DpapiError("secure store: cannot protect data" + lastError());
  return std::string(reinterpret_cast<const char*>(out.b.pbData), out.b.cbData);
}

// Two outcomes to keep apart: a missing system function throws, while a refused blob returns
// nullopt and leaves the caller to word the error.
std::optional<std::string> dpapiUnprotect(const std::string& blob) {
  const auto unprotect = _unprotect();
  if (!unprotect) throw DpapiError("secure store: data protection is not available");
  DATA_BLOB in{DWORD(blob.size()), reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
  LocalBlob out;
  if (!unprotect(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.b)) return std::nullopt;
  std::string plain(reinterpret_cast<const char*>(out.b.pbData), out.b.cbData);
  // Wipes the decrypted bytes in DPAPI's buffer before LocalBlob frees it; LocalFree alone would
  // leave them in memory.
  SecureZeroMemory(out.b.pbData, out.b.cbData);
  return plain;
}

DpapiFiles::DpapiFiles(std::string dir) : _dir(std::move(dir)) {
  while (!_dir.empty() && (_dir.back() == '\\' || _dir.back() == '/')) _dir.pop_back();
}

// "Ab.c" becomes "%41b%2Ec.dat". The percent sign is itself written as %25, so two different keys
// cannot produce the same name. The byte must be unsigned: a negative char would print more than
// two digits. Changing this mapping would orphan the files already written.
std::string DpapiFiles::fileOf(const std::string& key) const {
  std::string name;
  for (unsigned char c : key) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      name += char(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      name += hex;
    }
  }
  return _dir + "\\" + name + ".dat";
}

std::optional<std::string> DpapiFiles::read(const std::string& key) const {
  const std::string path = fileOf(key);
  File f(CreateFileW(toWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (f.h == INVALID_HANDLE_VALUE) {
    // The code is saved first, since building the message may change the last error. A missing
    // folder counts as a key never written, because write() creates the folder on first use.
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::nullopt;
    throw DpapiError("secure store: cannot read " + path + " (error " + std::to_string(err) + ")");
  }
  LARGE_INTEGER size{};
  // The size cap also keeps the later casts to DWORD from truncating.
  if (!GetFileSizeEx(f.h, &size) || size.QuadPart > kMaxFile) throw DpapiError("secure store: cannot read " + path);
  std::string blob(std::size_t(size.QuadPart), '\0');
  DWORD got = 0;
  // A short read is an error too: a partial blob would otherwise be reported as altered.
  if (!blob.empty() && (!ReadFile(f.h, blob.data(), DWORD(blob.size()), &got, nullptr) || got != blob.size()))
    throw DpapiError("secure store: cannot read " + path + lastError());
  auto plain = dpapiUnprotect(blob);
  if (!plain) throw DpapiError("secure store: cannot decrypt the value of " + key + " (altered, or written by another user)");
  return plain;
}

void DpapiFiles::write(const std::string& key, const std::string& value) {
  // Encrypting comes first, so a failure here leaves the folder and the old file untouched.
  const std::string blob = dpapiProtect(value);
  if (!CreateDirectoryW(toWide(_dir).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    throw DpapiError("secure store: cannot create " + _dir + lastError());
  // Callers of this class expect DpapiError, so the file layer's own exception is translated.
  try {
    os::replaceFile(fileOf(key), blob);
  } catch (const os::FileIoError& e) {
    throw DpapiError("secure store: " + std::string(e.what()));
  }
}

void DpapiFiles::remove(const std::string& key) {
  if (DeleteFileW(toWide(fileOf(key)).c_str())) return;
  const DWORD err = GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return;
  throw DpapiError("secure store: cannot delete " + fileOf(key) + " (error " + std::to_string(err) + ")");
}

}  // namespace kestro

// Whole files and the per-user lock on Windows.
#include <windows.h>

#include <algorithm>

#include "os/file_io.h"

namespace kestro::os {

namespace {

// err is passed in rather than read here, because cleanup or building the text could already have
// changed the thread's last error.
[[noreturn]] void fail(const char* what, const std::string& path, DWORD err) {
  throw FileIoError(std::string(what) + " " + path + " (error " + std::to_string(err) + ")");
}

// Closes its handle on scope exit unless release() has handed it on; after release() the
// destructor does nothing.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  HANDLE release() {
    const HANDLE out = h;
    h = INVALID_HANDLE_VALUE;
    return out;
  }
};

// The lock covers one byte far beyond the note, so others can still read the note.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

}  // namespace

// Writes a temporary file completely, checks it, then renames it over the target. Until the rename
// the old file stays as it was, and a failure before then deletes the temporary file and throws.
void replaceFile(const std::string& path, std::string_view bytes, bool) {
  // The profile folder keeps the data directory private; permissions come from the folder.
  const std::wstring target = toWide(path);
  // Beside the target, so the rename stays on one volume; the process id keeps two processes from
  // writing the same temporary file.
  const std::wstring temp = target + L".tmp-" + std::to_wstring(GetCurrentProcessId());
  Handle file{CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (file.h == INVALID_HANDLE_VALUE) fail("cannot write", path, GetLastError());
  // Takes the error code as an argument, so it is read before closing and deleting can change it.
  // The file is closed first because it was opened without sharing and could not be deleted while
  // open. It ends in fail(), so no caller continues after it.
  const auto abandon = [&](DWORD err) {
    if (file.h != INVALID_HANDLE_VALUE) CloseHandle(file.release());
    DeleteFileW(temp.c_str());
    fail("cannot write", path, err);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    // WriteFile takes a 32-bit count, so large data goes in pieces of at most 1 GiB: 2.5 GiB is
    // written as 1, 1 and 0.5.
    const DWORD chunk = DWORD(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD put = 0;
    if (!WriteFile(file.h, bytes.data() + done, chunk, &put, nullptr)) abandon(GetLastError());
    // A write that succeeds with no bytes would otherwise repeat this loop forever.
    if (put == 0) abandon(ERROR_DISK_FULL);
    done += put;
  }
  // The contents must be on disk before the rename, or a power loss could leave the new name on
  // incomplete data.
  if (!FlushFileBuffers(file.h)) abandon(GetLastError());
  // What reached the file, not what the writes said: never rename a short file over a good one.
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.h, &size)) abandon(GetLastError());
  if (std::uint64_t(size.QuadPart) != bytes.size()) abandon(ERROR_HANDLE_DISK_FULL);
  // release() empties the wrapper first, so neither abandon nor the destructor closes this handle
  // again.
  if (!CloseHandle(file.release())) abandon(GetLastError());
  if (!MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    abandon(GetLastError());
}

std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes) {
  Handle file{CreateFileW(toWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (file.h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::nullopt;
    fail("cannot read", path, err);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  // Devices and pipes can also be opened by path, and reading one could block or never end.
  if (GetFileType(file.h) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    throw FileIoError("cannot read " + path + ": not a regular file");
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.h, &size)) fail("cannot read", path, GetLastError());
  if (std::uint64_t(size.QuadPart) > maxBytes) throw FileIoError(path + " is larger than " + std::to_string(maxBytes) + " bytes");
  std::string bytes;
  char buf[65536];
  // The file may grow after the size check, so the limit is tested again while reading. With a
  // limit of 4096, a read of 5000 bytes ends the loop and throws below; exactly 4096 bytes passes,
  // as the next read returns 0.
  while (bytes.size() <= maxBytes) {
    DWORD got = 0;
    if (!ReadFile(file.h, buf, sizeof buf, &got, nullptr)) fail("cannot read", path, GetLastError());
    if (got == 0) break;
    bytes.append(buf, got);
  }
  if (bytes.size() > maxBytes) throw FileIoError(path + " is larger than " + std::to_string(maxBytes) + " bytes");
  return bytes;
}

// OPEN_ALWAYS leaves an existing file and its contents alone.
void createPrivateFile(const std::string& path) {
  Handle file{CreateFileW(toWide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (file.h == INVALID_HANDLE_VALUE) fail("cannot create", path, GetLastError());
  if (GetFileType(file.h) != FILE_TYPE_DISK) throw FileIoError("cannot create " + path + ": not a regular file");
}

// Returns null when another holder has the lock and throws on other failures. The lock lasts as
// long as the returned object.
std::unique_ptr<FileLock> FileLock::tryTake(const std::string& path, const std::string& note) {
  Handle file{CreateFileW(toWide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (file.h == INVALID_HANDLE_VALUE) fail("cannot open", path, GetLastError());
  // LockFileEx: the system releases it when the handle closes, also when the process is killed.
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  if (!LockFileEx(file.h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD err = GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return nullptr;
    fail("cannot lock", path, err);
  }
  // Only for the message others show; the lock does not depend on it.
  DWORD put = 0;
  // The old note is cut off only once the lock is held, so a failed attempt cannot erase the
  // holder's note.
  if (SetFilePointer(file.h, 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER && SetEndOfFile(file.h))
    WriteFile(file.h, note.data(), DWORD(note.size()), &put, nullptr);
  return std::unique_ptr<FileLock>(new FileLock(reinterpret_cast<std::intptr_t>(file.release())));
}

// The note is only informative, so a missing, unreadable or oversized file gives an empty text
// instead of an error.
std::string FileLock::note(const std::string& path) {
  try {
    return readRegularFile(path, 4096).value_or(std::string());
  } catch (const FileIoError&) {
    return {};
  }
}

// The note is cleared while the lock is still held; after the unlock this could erase the next
// holder's note. The file itself stays in place.
FileLock::~FileLock() {
  const HANDLE h = reinterpret_cast<HANDLE>(_handle);
  if (SetFilePointer(h, 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER) SetEndOfFile(h);
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  UnlockFileEx(h, 0, 1, 0, &at);
  CloseHandle(h);
}

}  // namespace kestro::os

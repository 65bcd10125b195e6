#pragma once
// Whole files, read and replaced with every step of the system checked, and the per-user lock
// that the system releases when its holder dies.
//
// A disk that fills up during a write must never leave a short file where a good one was, and
// a path that is not a plain file (a FIFO, a device) must never block a reader.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "os/native.h"

namespace kestro::os {

// The file could not be read or written; what() says which file and why.
class FileIoError : public NativeError {
 public:
  using NativeError::NativeError;
};

// Replaces path whole with bytes, or leaves it as it was. A temporary file beside it takes the
// bytes (each write checked), its size is checked against them, it is flushed to disk and
// renamed over path, and then the folder is flushed. The new file is the owner's only (0600 on
// Linux); with keepMode an existing file's permissions are kept instead (files of the desktop
// that other programs read). Throws FileIoError.
void replaceFile(const std::string& path, std::string_view bytes, bool keepMode = false);

// The content of a plain file of at most maxBytes; none when nothing is at path. Opened
// without blocking, so a FIFO or a device is refused at once. Throws FileIoError when path is
// not a regular file, cannot be read or is larger than maxBytes.
std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes);

// Creates path, empty and the owner's only, for a writer that appends (logs, reports); an
// existing file is made the owner's only and kept. Throws FileIoError.
void createPrivateFile(const std::string& path);

// An exclusive lock on a file that lasts as long as this object or its process: the system
// drops it when the holder ends in any way, so a crash never leaves it behind.
class FileLock {
 public:
  // Takes the lock on path (created 0600 when missing) without waiting and writes note into
  // the file for others to read; none when another live process holds it. Throws FileIoError
  // when the file cannot be opened.
  static std::unique_ptr<FileLock> tryTake(const std::string& path, const std::string& note);
  // The note of the current holder; "" when there is none or it cannot be read.
  static std::string note(const std::string& path);

  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  explicit FileLock(std::intptr_t handle) : _handle(handle) {}
  std::intptr_t _handle;
};

}  // namespace kestro::os

#pragma once
// A downloaded program that is checked and then started without a moment in between in which
// the file could be swapped: it is opened once, read through that handle for its check, and
// started while the handle still keeps it as it was. It must lie in a folder of this user
// alone (the update folder in the temporary folder, which makePrivateFolder prepares).
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/file_io.h"
#include "os/native.h"

namespace kestro::os {

// Makes path a folder of this user alone, creating it when missing: 0700 on Linux; on Windows
// a protected access list that grants the current user and no one else. An existing folder
// must be a real folder (not a symbolic link, a junction or any other reparse point) owned by
// this user; its permissions are then narrowed to the user. Throws FileIoError.
void makePrivateFolder(const std::string& path);

// A program started from a held file.
class RunningProgram {
 public:
  virtual ~RunningProgram() = default;
  virtual Pid pid() const = 0;
  // The exit code once it ended; none while it runs. Never blocks.
  virtual std::optional<int> exitCode() = 0;
};

class HeldFile {
 public:
  // Opens the regular file at path for reading and holds it: while this object lives the
  // file cannot be written, renamed or removed (Windows: a handle that shares nothing but
  // reading; Linux: its descriptor is what start() runs). Refused with FileIoError: a link (a
  // symbolic link, a reparse point, a file with more than one name), anything but a regular
  // file, a file or folder not owned by this user, a folder others may change.
  static std::unique_ptr<HeldFile> open(const std::string& path);
  virtual ~HeldFile() = default;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  // The next bytes from where the last read ended; 0 at the end. Throws FileIoError.
  virtual std::size_t read(char* buffer, std::size_t size) = 0;
  // Starts the held file as a program with args (Linux: it is made runnable by its owner).
  // Throws StartError.
  virtual std::unique_ptr<RunningProgram> start(const std::vector<std::string>& args) = 0;

 protected:
  HeldFile() = default;
};

}  // namespace kestro::os

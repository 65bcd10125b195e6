// File modes on Linux.
#include <sys/stat.h>

#include "os/file_access.h"

namespace kestro::os {

void makeOwnerOnly(const std::string& path) {
  // The type decides the mode: a folder needs the execute bit to be entered, so 0600 would shut
  // out its owner.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  ::chmod(path.c_str(), S_ISDIR(st.st_mode) ? 0700 : 0600);
}

void makeReadableByAll(const std::string& path, bool runnable) { ::chmod(path.c_str(), runnable ? 0755 : 0644); }

}  // namespace kestro::os

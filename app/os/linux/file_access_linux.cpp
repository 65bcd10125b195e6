// File modes on Linux.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "os/file_access.h"

namespace kestro::os {

// Best effort: a failed stat or chmod goes unreported. Folders need the execute bit, without which
// their entries cannot be reached.
void makeOwnerOnly(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  ::chmod(path.c_str(), S_ISDIR(st.st_mode) ? 0700 : 0600);
}

void makeReadableByAll(const std::string& path, bool runnable) { ::chmod(path.c_str(), runnable ? 0755 : 0644); }

std::string privateFolderProblem(const std::string& dir) {
  struct stat st {};
  // A folder that cannot be examined, such as a missing one, reports no problem.
  if (::stat(dir.c_str(), &st) != 0) return "";
  if (st.st_uid != ::geteuid()) return "owner:" + std::to_string(st.st_uid);
  // Any group or other bit counts: 0750 & 077 is 050, giving "mode:0750".
  if (st.st_mode & 077) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    return std::string("mode:") + mode;
  }
  return "";
}

}  // namespace kestro::os

// The platform's facts on Linux.
#include "os/platform.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace kestro::os {

std::string platformName() { return "linux"; }

std::string programFileName(const std::string& base) { return base; }

bool usesNativeCaStore() { return false; }

bool canAskChildToEnd() { return true; }

// Letter case counts: "/tmp/A" and "/tmp/a" are different names.
bool samePathName(const std::string& a, const std::string& b) { return a == b; }

std::string withoutDrive(const std::string& path) { return path; }

Command routeDumpCommand() { return {"ip", {"-4", "route"}}; }

// The first call runs the query and waits for it; later calls return the kept answer until the
// process ends.
bool reducedMotion() {
  // The desktop's setting does not change often enough to ask for every animation.
  static const bool reduced = [] {
    FILE* pipe = ::popen("gsettings get org.gnome.desktop.interface enable-animations 2>/dev/null", "r");
    if (!pipe) return false;
    char buffer[32] = {};
    const std::string answer(buffer, std::fread(buffer, 1, sizeof buffer - 1, pipe));
    ::pclose(pipe);
    // A prefix test, because the output ends in a newline: "false\n" gives true. No output, as
    // when gsettings is missing, gives false.
    return answer.rfind("false", 0) == 0;
  }();
  return reduced;
}

bool graphicsDevice() {
  // The node must be open to this user for both reading and writing; existing is not enough.
  auto usable = [](const std::string& path) { return ::access(path.c_str(), R_OK | W_OK) == 0; };
  if (usable("/dev/nvidia0")) return true;
  DIR* dri = ::opendir("/dev/dri");
  if (!dri) return false;
  bool found = false;
  while (const dirent* e = ::readdir(dri)) {
    // Only render nodes count: renderD128 is tried, card0 is passed over.
    if (std::string(e->d_name).rfind("renderD", 0) == 0 && usable(std::string("/dev/dri/") + e->d_name)) {
      found = true;
      break;
    }
  }
  ::closedir(dri);
  return found;
}

}  // namespace kestro::os

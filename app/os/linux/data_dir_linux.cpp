// The data directory on Linux: under the XDG data home, unless LOCALAPPDATA says otherwise.
#include <cstdlib>

#include "os/data_dir.h"

namespace kestro::os {

namespace {
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
}  // namespace

std::string dataDirPath() {
  if (const std::string local = env("LOCALAPPDATA"); !local.empty()) return local + "/Kestro";
  if (const std::string xdg = env("XDG_DATA_HOME"); !xdg.empty()) return xdg + "/Kestro";
  return env("HOME") + "/.local/share/Kestro";  // without HOME: below the root
}

}  // namespace kestro::os

// The platform's facts on Windows.
#include <windows.h>

#include <algorithm>

#include "os/native.h"
#include "os/platform.h"

namespace kestro::os {

std::string platformName() { return "windows"; }

std::string programFileName(const std::string& base) { return base + ".exe"; }

bool usesNativeCaStore() { return true; }

bool canAskChildToEnd() { return false; }

bool samePathName(const std::string& a, const std::string& b) {
  std::wstring wa = toWide(a), wb = toWide(b);
  std::replace(wa.begin(), wa.end(), L'/', L'\\');
  std::replace(wb.begin(), wb.end(), L'/', L'\\');
  // Ordinal, ignoring case: how NTFS compares names, whatever the user's language.
  return CompareStringOrdinal(wa.c_str(), int(wa.size()), wb.c_str(), int(wb.size()), TRUE) == CSTR_EQUAL;
}

std::string withoutDrive(const std::string& path) {
  const bool drive = path.size() > 1 && path[1] == ':' && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  return drive ? path.substr(2) : path;
}

Command routeDumpCommand() {
  // By its full path: a route.exe in the working folder or on PATH is never run.
  return {systemRoot() + "\\System32\\ROUTE.EXE", {"print", "-4"}};
}

bool reducedMotion() {
  BOOL animate = TRUE;
  if (!SystemParametersInfoW(SPI_GETCLIENTAREAANIMATION, 0, &animate, 0)) return false;
  return !animate;
}

bool graphicsDevice() { return true; }

}  // namespace kestro::os

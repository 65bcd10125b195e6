// The platform's facts on Linux.
#include "os/platform.h"

namespace kestro::os {

std::string platformName() { return "linux"; }

std::string programFileName(const std::string& base) { return base; }

bool usesNativeCaStore() { return false; }

bool canAskChildToEnd() { return true; }

// Compared byte for byte, since letter case normally tells Linux files apart: "/a/B" is not
// "/a/b".
bool samePathName(const std::string& a, const std::string& b) { return a == b; }

std::string withoutDrive(const std::string& path) { return path; }

// Without a table argument, ip lists the main table only.
Command routeDumpCommand() { return {"ip", {"-4", "route"}}; }

}  // namespace kestro::os

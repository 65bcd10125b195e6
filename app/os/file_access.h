#pragma once
// Who may use a file or folder, where the platform decides that by file modes. On Windows
// the folders we write into decide it (the user's profile, the installation folder), so
// these change nothing there. Failures are not reported: the file stays as it was.
#include <string>

namespace kestro::os {

// The owner only: 0700 for a folder, 0600 for a file on Linux.
void makeOwnerOnly(const std::string& path);

// Everyone reads (and runs, when runnable; folders need it to be entered); only the owner
// writes: 0755 or 0644 on Linux.
void makeReadableByAll(const std::string& path, bool runnable);

}  // namespace kestro::os

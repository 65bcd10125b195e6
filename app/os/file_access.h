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

// Why a folder of the user's own is not private to them, looked at without changing it: ""
// when it is; "owner:UID" when another user owns it; "mode:0755" when others may open it.
// Always "" on Windows, where the profile folder decides.
std::string privateFolderProblem(const std::string& dir);

}  // namespace kestro::os

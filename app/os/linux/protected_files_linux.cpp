// Linux has no per-user protected files: the secure store keeps its values in the Secret
// Service instead.
#include "os/protected_files.h"

namespace kestro::os {

std::unique_ptr<ProtectedFiles> openProtectedFiles(const std::string&) { return nullptr; }

}  // namespace kestro::os

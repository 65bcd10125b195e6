// Windows protects the secure store's files with DPAPI.
#include "os/protected_files.h"
#include "os/win32/dpapi_store.h"

namespace kestro::os {

std::unique_ptr<ProtectedFiles> openProtectedFiles(const std::string& dir) { return std::make_unique<DpapiFiles>(dir); }

}  // namespace kestro::os

// On Windows the folder decides who may use a file: the user's profile keeps the data
// directory private, and the installation folder's access list covers what is copied there.
// File modes have nothing to add.
#include "os/file_access.h"

namespace kestro::os {

void makeOwnerOnly(const std::string&) {}

void makeReadableByAll(const std::string&, bool) {}

std::string privateFolderProblem(const std::string&) { return ""; }

}  // namespace kestro::os

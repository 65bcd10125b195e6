#pragma once
// kestro-cli doctor: what keeps this machine from connecting, and what to do about it.
#include <vector>

#include "commands.h"

namespace kestro::cli {

std::vector<Command> doctorCommands();

}  // namespace kestro::cli

#pragma once
// Commands that show how the app keeps current: one round of the account's long poll, and
// what the self-update would do with the latest Windows build.
#include <vector>

#include "commands.h"

namespace kestro::cli {

std::vector<Command> syncCommands();

}  // namespace kestro::cli

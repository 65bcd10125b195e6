#pragma once
// Commands on the configs imported on this device: import, list, select, rename, remove and
// refresh the subscriptions.
#include <vector>

#include "commands.h"

namespace kestro::cli {

std::vector<Command> localCommands();

}  // namespace kestro::cli

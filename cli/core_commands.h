#pragma once
// Low-level commands over the core runner and the latency tester: bring one server up or
// down, and measure servers, without the connection controller's policies.
#include <vector>

#include "commands.h"

namespace kestro::cli {

std::vector<Command> coreCommands();

}  // namespace kestro::cli

#pragma once
// The user-level commands on the connection controller: list and measure the servers of the
// chosen config, connect (and stay in the foreground with the policies), status, disconnect,
// the connection mode and the three policies.
#include <vector>

#include "commands.h"

namespace kestro::cli {

std::vector<Command> vpnCommands();

}  // namespace kestro::cli

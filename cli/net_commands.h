#pragma once
// Support commands over the backend transport: the candidate hosts, one request through the
// whole transport with its attempts, and what each step of our name resolution answers.
#include <vector>

#include "commands.h"

namespace kestro::cli {

std::vector<Command> netCommands();

}  // namespace kestro::cli

#pragma once
// Commands that print what the configuration builder, the link parsers and the domain
// helpers produce, so configurations can be inspected and checked from outside.
#include <vector>

#include "commands.h"

namespace kestro::cli {

std::vector<Command> configCommands();

}  // namespace kestro::cli

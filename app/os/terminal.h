#pragma once
// The terminal a command-line program was started from: whether standard input is one, and a
// line typed without echo (passwords, codes).
#include <optional>
#include <string>

namespace kestro::os {

bool stdinIsTerminal();
// One line from standard input, without its line break; none at the end of the input. On a
// terminal the typed characters are not shown.
std::optional<std::string> readLineHidden();

}  // namespace kestro::os

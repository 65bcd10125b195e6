#pragma once
// Where the app keeps the user's files.
#include <string>

namespace kestro::os {

// The data directory, not created: LOCALAPPDATA\Kestro when LOCALAPPDATA is set (on Linux
// too, which is how tests point the app at a folder of their own). Otherwise on Windows the
// temporary directory + \Kestro; on Linux $XDG_DATA_HOME/Kestro, else ~/.local/share/Kestro,
// since /tmp is emptied at reboot.
std::string dataDirPath();

}  // namespace kestro::os

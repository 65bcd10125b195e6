#pragma once
// Small facts of the platform, asked at run time: the code above this layer branches on
// them instead of on the compiler's idea of the target, so every branch compiles everywhere.
#include <string>
#include <vector>

namespace kestro::os {

// "windows" or "linux", as problem reports name the platform.
std::string platformName();

// A program's file name: base + ".exe" on Windows, base itself on Linux.
std::string programFileName(const std::string& base);

// Whether TLS trusts the system's own certificate store through curl (Windows, where the
// certificates live in the system store), rather than a store the app loads once from the
// system's certificate files (Linux).
bool usesNativeCaStore();

// Whether a child program without a window can be asked to end (SIGTERM) before it is
// killed. A console-less program on Windows has no such request: it is ended at once.
bool canAskChildToEnd();

// Whether two paths name the same file by the platform's rules for file names: on Windows
// without regard to letter case or the kind of slash, on Linux byte for byte. Neither path
// is resolved; compare canonical paths.
bool samePathName(const std::string& a, const std::string& b);

// A path without its drive ("C:\Program Files" → "\Program Files"); Linux paths have none.
std::string withoutDrive(const std::string& path);

// The program that prints the IPv4 routing table to its standard output, and its arguments:
// Windows: %SystemRoot%\System32\ROUTE.EXE print -4; Linux: ip -4 route.
struct Command {
  std::string program;
  std::vector<std::string> arguments;
};
Command routeDumpCommand();

}  // namespace kestro::os

namespace kestro::os {

// Whether the user asked the desktop for less motion: Windows' "Animation effects" off; on
// Linux GNOME's enable-animations off (asked once, then remembered for the process).
bool reducedMotion();

// Whether the machine has a graphics device that the desktop's OpenGL could drive: on Linux a
// DRI render node or an NVIDIA device this user may open. Without one OpenGL runs in software
// (Mesa's llvmpipe). Windows draws with Direct3D, which brings its own fallback: true.
bool graphicsDevice();

}  // namespace kestro::os

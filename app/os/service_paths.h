#pragma once
// The connection service's fixed places, shared by the service itself, its client and the
// diagnostics that read its sing-box log. Paths in the platform's own form (backslashes on
// Windows).
#include <cstdint>
#include <string>

namespace kestro {

// The service's channel, where its clients reach it: the Unix-domain socket
// "/run/kestro/service.sock" on Linux (in a folder only root writes), the named pipe
// "\\.\pipe\KestroService" on Windows.
std::string serviceSocketPath();

// "kestro-service" ("kestro-service.exe" on Windows).
std::string serviceProgramName();
// The folder `--install` copies the service and the sing-box core into, writable only by
// administrators: "<Program Files>\Kestro" on Windows, "/opt/kestro" on Linux.
std::string serviceInstallDir();
// The installed service program in that folder.
std::string installedServicePath();
// The installed service's own folder for its state (the running configuration and the
// record of its core): "<ProgramData>\Kestro\service" on Windows, "/var/lib/kestro" on Linux.
std::string serviceStateDir();
// The folder of its sing-box log: "<ProgramData>\Kestro" on Windows, "/var/log/kestro" on Linux.
std::string serviceLogDir();
// The sing-box log in that folder.
std::string serviceLogFile();

}  // namespace kestro

#pragma once
// The connection service's fixed places, shared by the service itself, its client and the
// diagnostics that read its sing-box log.
#include <QString>
#include <QtGlobal>

namespace kestro {

// The service's loopback port (127.0.0.1).
constexpr quint16 kServicePort = 48710;

// "kestro-service" ("kestro-service.exe" on Windows).
QString serviceProgramName();
// The folder `--install` copies the service and the sing-box core into, writable only by
// administrators: "<Program Files>\Kestro" on Windows, "/opt/kestro" on Linux.
QString serviceInstallDir();
// The installed service program in that folder.
QString installedServicePath();
// The installed service's own folder for its state (the running configuration and the
// record of its core): "<ProgramData>\Kestro\service" on Windows, "/var/lib/kestro" on Linux.
QString serviceStateDir();
// The folder of its sing-box log: "<ProgramData>\Kestro" on Windows, "/var/log/kestro" on Linux.
QString serviceLogDir();
// serviceLogDir() + "/sing-box.log".
QString serviceLogFile();

}  // namespace kestro

// The connection service's places on Linux.
#include "os/service_paths.h"

namespace kestro {

// Fixed absolute places for the service's socket, program, state and log; the program's and the
// log file's full paths are built from their folder functions, so changing a folder moves them
// too.
std::string serviceSocketPath() { return "/run/kestro/service.sock"; }
std::string serviceProgramName() { return "kestro-service"; }
std::string serviceInstallDir() { return "/opt/kestro"; }
std::string installedServicePath() { return serviceInstallDir() + "/" + serviceProgramName(); }
std::string serviceStateDir() { return "/var/lib/kestro"; }
std::string serviceLogDir() { return "/var/log/kestro"; }
std::string serviceLogFile() { return serviceLogDir() + "/sing-box.log"; }

}  // namespace kestro

// The connection service's places on Windows, in the machine's known folders.
#include "os/service_paths.h"
#include "os/win32/service_host.h"

namespace kestro {

// Builds the service's paths afresh on each call from the machine's known folders; with the usual
// ones the program is C:\Program Files\Kestro\kestro-service.exe, and the state folder lies inside
// the log folder, C:\ProgramData\Kestro.
std::string serviceSocketPath() { return "\\\\.\\pipe\\KestroService"; }
std::string serviceProgramName() { return "kestro-service.exe"; }
std::string serviceInstallDir() { return svc::programFilesDir() + "\\Kestro"; }
std::string installedServicePath() { return serviceInstallDir() + "\\" + serviceProgramName(); }
std::string serviceStateDir() { return svc::programDataDir() + "\\Kestro\\service"; }
std::string serviceLogDir() { return svc::programDataDir() + "\\Kestro"; }
std::string serviceLogFile() { return serviceLogDir() + "\\sing-box.log"; }

}  // namespace kestro

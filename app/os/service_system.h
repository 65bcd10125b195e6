#pragma once
// What the connection service asks of the system, on both platforms: registration with the
// system's service manager, being stopped by it, and who may read what it writes.
// Windows: the Service Control Manager and access lists; Linux: systemd and file modes.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "os/native.h"

namespace kestro::svc {

constexpr const char* kServiceName = "KestroService";
constexpr const char* kServiceDisplayName = "Kestro connection service";

// onStop runs, on a thread of its own, when the system asks the service to stop. Windows:
// when the Service Control Manager started this process, it is told that the service runs,
// and its stop and shutdown controls call onStop (started by hand, nothing stops it but
// ending the process). Linux: SIGTERM (systemd's stop), SIGINT and SIGHUP call onStop.
void onServiceStop(std::function<void()> onStop);
// The service has stopped and the process ends next: Windows tells the manager.
void reportServiceStopped(unsigned long exitCode);

// Before the installed program is replaced: stops the registered service, and ends a stuck
// one that still listens on the service's port. true when a registered service was stopped.
// Linux does nothing here: the manager's restart after the copy replaces a stuck service.
bool stopInstalledService();

// The file in which the system's service manager finds the service, and its text: the
// systemd unit on Linux. none on Windows, where the manager keeps the registration itself.
struct ServiceUnit {
  std::string path;
  std::string text;
};
std::optional<ServiceUnit> serviceUnit();

// Registers the installed service to start with the system and (re)starts it, replacing a
// stuck one. Returns what was done, for the installer's report. Throws NativeError naming
// the step that failed. Windows: the Service Control Manager (LocalSystem, restarted after
// a failure); Linux: systemctl daemon-reload, enable and restart (the unit must be written).
std::string registerService();

// Lets the user who asked for the installation use the service. Linux: creates the group
// "kestro" when missing and adds that user (the uid pkexec or sudo names) to it; the service
// reads the group database per connection, so no new login is needed. Windows: nothing (the
// service's pipe admits the interactive users). Returns what was done. Throws NativeError.
std::vector<std::string> authoriseInstallingUser();

// Libraries that a program in programDir needs and the system does not hold, so that the
// installer copies them beside the service: the DLLs beside it on Windows (full paths,
// sorted). None on Linux: our layers are linked in, Qt comes from the system's folders.
std::vector<std::string> bundledLibraries(const std::string& programDir);

// Narrows a folder of the service (native path) to administrators; with usersMayList, the
// users may open it (to read their own log in it) but create nothing. Linux changes only a
// folder of this process's user (0700 or 0755). Throws NativeError (Windows).
void restrictServiceFolder(const std::string& dir, bool usersMayList);

// Creates the empty sing-box log at path (native), which must not exist (a link planted in
// its place is not followed), readable by administrators and by user only. user is what
// processUser() returned for the app's process. Throws NativeError.
void createServiceLog(const std::string& path, const std::string& user);

// Who runs a process, as createServiceLog takes it: the SID on Windows, the numeric uid on
// Linux. "" when it cannot be read.
std::string processUser(Pid pid);

}  // namespace kestro::svc

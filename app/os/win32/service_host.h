#pragma once
// The Windows side of the connection service: its registration with the Service Control
// Manager, its status reports, the machine's shared folders, and access lists that keep
// what it writes to administrators (and the user it works for).
//
// Plain C++ over Win32 (kestro_win32); the Linux service uses systemd and file modes instead.
#include <functional>
#include <string>

#include "os/native.h"

namespace kestro::svc {

// "C:\Program Files" and "C:\ProgramData" (the known folders of this machine).
std::string programFilesDir();
std::string programDataDir();

// Registers the service to start with the system as LocalSystem, restarting after a failure,
// or updates an existing registration, then starts it. imagePath is the program only; it is
// quoted here. Throws NativeError naming the step that failed.
void installService(const std::string& name, const std::string& displayName, const std::string& imagePath);
// Stops the service when it runs and waits up to waitMs for it to stop; false when it is not
// registered.
bool stopService(const std::string& name, int waitMs = 15000);
// Whether the service is registered.
bool serviceInstalled(const std::string& name);
// Removes the registration (the service is stopped first). Throws NativeError.
void removeService(const std::string& name);

// When the Service Control Manager started this process, connects to it on a thread of its
// own, reports the service running and returns true; otherwise returns false at once.
// onStop runs on that thread when the manager asks the service to stop or the system shuts down.
bool attachToScm(const std::string& name, std::function<void()> onStop);
// Reports the service stopped; the process should end right after.
void reportStopped(unsigned long exitCode);

// Gives a file or folder an explicit access list, not inherited from its folder: full control
// for SYSTEM and Administrators; when userSid is given, read access for that user; with
// usersMayList, the local users may open the folder itself (but create nothing in it).
// Throws NativeError.
void restrictToAdmins(const std::string& path, const std::string& userSid = {}, bool usersMayList = false);
// That access list in SDDL.
std::string adminsOnlySddl(const std::string& userSid = {}, bool usersMayList = false);
// The SID ("S-1-5-21-…") of the user a process runs as; "" when it cannot be read.
std::string processUserSid(Pid pid);

}  // namespace kestro::svc

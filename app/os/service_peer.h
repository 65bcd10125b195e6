#pragma once
// Who is at the other end of the connection service's channel, as the kernel vouches for it,
// and whether a folder can be trusted with what a privileged program runs.
// Linux: a Unix-domain socket in a root-owned folder; the peer's uid from SO_PEERCRED, taken
// when the connection is accepted; users of the group "kestro" may use the service.
// Windows: a named pipe that admits only interactive users; the client's token is checked.
#include <cstdint>
#include <optional>
#include <string>

#include "os/native.h"

namespace kestro::os {

// The group whose members may use the connection service (Linux).
constexpr const char* kServiceGroup = "kestro";

// The credentials the kernel recorded for the other end of a connected Unix-domain socket
// when it connected (Linux). A later exec or setuid of that process changes nothing here.
struct PeerCredentials {
  std::int64_t uid = -1;
  std::int64_t gid = -1;
  Pid pid = 0;
};
std::optional<PeerCredentials> socketPeer(std::intptr_t fd);

// Whether the other end of a connected channel to the service is the service (the client's
// check before it sends anything): a peer running as root on Linux (only root can listen in
// the service's folder, but a test or a moved socket must not fool the app either); on
// Windows the pipe's server process is the installed service program.
bool serviceAtOtherEnd(std::intptr_t handle);

// Whether the user is root or a member of the group (its primary group or a supplementary
// one, read from the user and group databases now, so a membership the installer just added
// counts before the user logs in again). false for an unknown user or group.
bool userInGroup(std::int64_t uid, const std::string& group);

// Creates the folder of the service's socket if needed and makes sure it is the service's:
// a real folder (no link), owned by this process's user, mode 0755. Throws NativeError.
void prepareSocketFolder(const std::string& dir);

// Why nobody but administrators can be sure of what lies in dir: "" when dir and every folder
// above it are owned by root (Administrators or SYSTEM on Windows) and writable by no one
// else; otherwise the first folder that fails, and why.
std::string untrustedFolder(const std::string& dir);

#ifdef _WIN32
// The service's named pipe: an instance created with a security descriptor that lets
// interactive users read and write, SYSTEM and Administrators everything, and nobody else
// (network logons, services, anonymous) open it. Returns the pipe handle. Throws NativeError.
void* createServicePipe(const std::string& name, bool firstInstance);
// The SDDL of that descriptor.
const char* servicePipeSddl();
// The process id of the client connected to a pipe instance; 0 when unknown.
Pid pipeClientPid(void* pipe);
// Whether the connected client's token belongs to an interactive logon (the INTERACTIVE
// group), read by impersonating the client: the client cannot pretend otherwise.
bool pipeClientInteractive(void* pipe);
// The SID ("S-1-5-21-…") of the connected client's token, read the same way; "" when unknown.
std::string pipeClientUser(void* pipe);
#endif

}  // namespace kestro::os

#pragma once
// The connection service's channel where the service serves it on threads of its own rather
// than on its event loop: the named pipe on Windows, whose security descriptor, client token
// and instance ownership Qt's local server cannot set or read. Linux serves its Unix socket on
// the event loop (the kernel's SO_PEERCRED is read there), so it has no such loop.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "os/native.h"

namespace kestro::os {

// Who sent a request, as the system vouches for it.
struct ChannelClient {
  Pid pid = 0;
  std::string user;  // Windows: the SID of the client's token ("S-1-5-21-…")
};

// The answer line to one request line (both without their newline), called on the channel's
// thread of that client; "" closes the connection unanswered.
using ChannelAnswer = std::function<std::string(const std::string& line, const ChannelClient& client)>;

// A channel being served; destroying it stops the serving (new clients are refused, those
// being read are dropped, an answer being worked out is waited for).
class ChannelServer {
 public:
  virtual ~ChannelServer() = default;
};

// Serves the channel at name on threads of its own: one request line of at most maxLine bytes
// per connection, at most maxClients connections at once (more are closed at once), each
// answered with answer. Windows: the named pipe, first instance ours or refused, interactive
// users only, checked before anything is read. none on Linux. Throws NativeError.
std::unique_ptr<ChannelServer> serveChannel(const std::string& name, ChannelAnswer answer, std::size_t maxLine, int maxClients);

}  // namespace kestro::os

#pragma once
// The connection service's serving loop on its named pipe, in plain Win32 (kestro_win32): one
// thread waits for clients on overlapped instances of the pipe, and each client admitted gets a
// thread of its own that reads its one request line, hands it to the answer callback and
// writes the answer back. Every wait is bounded and ends when the server stops.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "os/service_channel.h"

namespace kestro::os {

struct PipeServerOptions {
  std::string name;                  // "\\.\pipe\KestroService"
  std::size_t maxLine = 1024 * 1024;  // a longer request is dropped unanswered
  int maxClients = 8;                 // served at once; further clients are closed at once
  unsigned long requestMs = 15'000;   // for the whole request line to come
  unsigned long answerMs = 15'000;    // for the answer to be taken and the client to close
  // Whether a connected client may be served, asked before anything is read from it. By
  // default: its token belongs to an interactive logon (pipeClientInteractive).
  std::function<bool(void* pipe)> admit = {};
};

class PipeServer final : public ChannelServer {
 public:
  PipeServer(PipeServerOptions options, ChannelAnswer answer);
  ~PipeServer() override;
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Creates the pipe's first instance (refused when someone else holds the name) and starts
  // waiting for clients. Throws NativeError.
  void start();
  // Stops: no more clients are taken, the ones being read or answered are dropped, and every
  // thread has ended when it returns (a callback still working out an answer is waited for).
  void stop();

  // Clients answered, and clients turned away (not admitted, or too many at once).
  int answered() const;
  int refused() const;

  struct State;

 private:
  std::shared_ptr<State> _s;
};

}  // namespace kestro::os

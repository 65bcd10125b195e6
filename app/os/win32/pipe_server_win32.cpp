// The connection service's serving loop on its named pipe.
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "os/service_peer.h"
#include "os/win32/pipe_server.h"

namespace kestro::os {

namespace {

constexpr DWORD kReadPiece = 64 * 1024;

// An event for one overlapped operation at a time.
struct Event {
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Event() = default;
  ~Event() {
    if (h) CloseHandle(h);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
};

enum class Io { done, failed, timedOut, stopped };

}  // namespace

struct PipeServer::State {
  PipeServerOptions options;
  ChannelAnswer answer;
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::mutex lock;
  std::condition_variable changed;
  int active = 0;  // client threads running
  int answered = 0;
  int refused = 0;
  std::thread acceptor;

  ~State() {
    if (stop) CloseHandle(stop);
  }

  // Waits for an overlapped operation on pipe that was started (started: what the call
  // returned, err: its last error); cancels it on time-out or stop.
  Io wait(HANDLE pipe, OVERLAPPED& o, BOOL started, DWORD err, DWORD& bytes, DWORD ms) {
    if (!started && err != ERROR_IO_PENDING) return Io::failed;
    HANDLE both[2] = {o.hEvent, stop};
    const DWORD w = WaitForMultipleObjects(2, both, FALSE, ms);
    if (w != WAIT_OBJECT_0) {
      CancelIoEx(pipe, &o);
      GetOverlappedResult(pipe, &o, &bytes, TRUE);  // the cancelled operation is over before o goes
      return w == WAIT_OBJECT_0 + 1 ? Io::stopped : Io::timedOut;
    }
    return GetOverlappedResult(pipe, &o, &bytes, FALSE) ? Io::done : Io::failed;
  }

  // The client's request line, read within requestMs; none when it closed, sent too much,
  // took too long, or the server stops.
  std::optional<std::string> readLine(HANDLE pipe) {
    std::string line;
    std::string piece(kReadPiece, '\0');
    Event event;
    const ULONGLONG deadline = GetTickCount64() + options.requestMs;
    for (;;) {
      const ULONGLONG now = GetTickCount64();
      if (now >= deadline) return std::nullopt;
      // Never more than one byte past the bound is held.
      const DWORD room = DWORD(std::min<std::size_t>(piece.size(), options.maxLine + 1 - line.size()));
      OVERLAPPED o{};
      o.hEvent = event.h;
      ResetEvent(event.h);
      DWORD got = 0;
      const BOOL started = ReadFile(pipe, piece.data(), room, nullptr, &o);
      if (wait(pipe, o, started, GetLastError(), got, DWORD(deadline - now)) != Io::done) return std::nullopt;
      const std::size_t from = line.size();
      line.append(piece.data(), got);
      const std::size_t nl = line.find('\n', from);
      if (nl != std::string::npos) {
        line.resize(nl);
        return line;
      }
      if (line.size() > options.maxLine) return std::nullopt;
    }
  }

  // Writes the answer within answerMs; whether it went out whole.
  bool writeAnswer(HANDLE pipe, const std::string& answer) {
    Event event;
    OVERLAPPED o{};
    o.hEvent = event.h;
    DWORD put = 0;
    const BOOL started = WriteFile(pipe, answer.data(), DWORD(answer.size()), nullptr, &o);
    return wait(pipe, o, started, GetLastError(), put, options.answerMs) == Io::done && put == answer.size();
  }

  // Waits until the client has taken the answer and closed, within answerMs: what it has not
  // read yet would be lost with the server's end of the pipe.
  void waitClosed(HANDLE pipe) {
    Event event;
    char byte;
    OVERLAPPED o{};
    o.hEvent = event.h;
    DWORD got = 0;
    const BOOL reading = ReadFile(pipe, &byte, 1, nullptr, &o);
    wait(pipe, o, reading, GetLastError(), got, options.answerMs);
  }

  void serve(HANDLE pipe, ChannelClient client) {
    if (const std::optional<std::string> line = readLine(pipe)) {
      std::string answer;
      try {
        answer = this->answer(*line, client);
      } catch (...) {
        answer.clear();
      }
      if (!answer.empty() && WaitForSingleObject(stop, 0) != WAIT_OBJECT_0 && writeAnswer(pipe, answer + '\n')) {
        {
          std::lock_guard<std::mutex> hold(lock);
          ++answered;
        }
        waitClosed(pipe);
      }
    }
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
  }

  // Takes a connected instance: admitted and within the bound, it gets a thread of its own.
  void take(HANDLE pipe, const std::shared_ptr<State>& self) {
    // Asked before anything is read: an unknown caller's bytes are never looked at.
    const bool admitted = options.admit ? options.admit(pipe) : pipeClientInteractive(pipe);
    ChannelClient client{pipeClientPid(pipe), admitted ? pipeClientUser(pipe) : std::string()};
    bool room = false;
    {
      std::lock_guard<std::mutex> hold(lock);
      room = admitted && active < options.maxClients;
      if (room)
        ++active;
      else
        ++refused;
    }
    if (!room) {
      DisconnectNamedPipe(pipe);
      CloseHandle(pipe);
      return;
    }
    std::thread([self, pipe, client = std::move(client)]() {
      self->serve(pipe, client);
      std::lock_guard<std::mutex> hold(self->lock);
      --self->active;
      self->changed.notify_all();
    }).detach();
  }

  void acceptLoop(HANDLE listening, const std::shared_ptr<State>& self) {
    Event event;
    for (;;) {
      OVERLAPPED o{};
      o.hEvent = event.h;
      ResetEvent(event.h);
      DWORD unused = 0;
      const BOOL started = ConnectNamedPipe(listening, &o);
      const DWORD err = started ? 0 : GetLastError();
      // A client that connected before the call is there already; anything else is waited for.
      const Io io = err == ERROR_PIPE_CONNECTED ? Io::done : wait(listening, o, started, err, unused, INFINITE);
      if (io == Io::stopped) break;
      if (io != Io::done) {
        // A client that came and went before it was taken.
        DisconnectNamedPipe(listening);
        continue;
      }
      // The next instance before this one is handed on: the name is never free for another
      // program to take.
      HANDLE next = INVALID_HANDLE_VALUE;
      try {
        next = createServicePipe(options.name, false);
      } catch (const NativeError&) {
      }
      if (next == INVALID_HANDLE_VALUE) {
        // Out of instances: this client is turned away and its instance kept listening.
        DisconnectNamedPipe(listening);
        std::lock_guard<std::mutex> hold(lock);
        ++refused;
        continue;
      }
      take(listening, self);
      listening = next;
    }
    CloseHandle(listening);
  }
};

PipeServer::PipeServer(PipeServerOptions options, ChannelAnswer answer) : _s(std::make_shared<State>()) {
  _s->options = std::move(options);
  _s->answer = std::move(answer);
}

PipeServer::~PipeServer() { stop(); }

void PipeServer::start() {
  if (_s->acceptor.joinable()) return;
  if (!_s->stop) throw NativeError("CreateEvent failed (" + std::to_string(GetLastError()) + ")");
  HANDLE first = createServicePipe(_s->options.name, true);
  std::shared_ptr<State> self = _s;
  _s->acceptor = std::thread([self, first]() { self->acceptLoop(first, self); });
}

void PipeServer::stop() {
  if (!_s->acceptor.joinable()) return;
  SetEvent(_s->stop);
  _s->acceptor.join();
  std::unique_lock<std::mutex> hold(_s->lock);
  _s->changed.wait(hold, [this]() { return _s->active == 0; });
}

int PipeServer::answered() const {
  std::lock_guard<std::mutex> hold(_s->lock);
  return _s->answered;
}

int PipeServer::refused() const {
  std::lock_guard<std::mutex> hold(_s->lock);
  return _s->refused;
}

std::unique_ptr<ChannelServer> serveChannel(const std::string& name, ChannelAnswer answer, std::size_t maxLine, int maxClients) {
  PipeServerOptions options;
  options.name = name;
  options.maxLine = maxLine;
  options.maxClients = maxClients;
  auto server = std::make_unique<PipeServer>(std::move(options), std::move(answer));
  server->start();
  return server;
}

}  // namespace kestro::os

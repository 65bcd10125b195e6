// The connection service's serving loop on its named pipe, under Wine, driven by a small client
// of the pipe: one line each way, the client named by the system, lines too long or too slow
// dropped, clients not admitted never read, a bounded number served at once, and a stop that
// ends every wait.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "os/service_peer.h"
#include "os/win32/pipe_server.h"
#include "win32_support.h"

using namespace kestro;
using namespace kestro::test;

namespace {

std::string pipeName(const char* tail) {
  static int counter = 0;
  return "\\\\.\\pipe\\kestro-serve-" + std::to_string(GetCurrentProcessId()) + "-" + tail + "-" + std::to_string(++counter);
}

// A client of the pipe, as the app's service client is one: connects, writes, reads the answer.
class Client {
 public:
  explicit Client(const std::string& name) {
    for (int tries = 0; tries < 50; ++tries) {
      _h = CreateFileW(toWide(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
      if (_h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY) break;
      WaitNamedPipeW(toWide(name).c_str(), 200);  // every instance taken for a moment
    }
  }
  ~Client() {
    close();
    CloseHandle(_event);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool connected() const { return _h != INVALID_HANDLE_VALUE; }
  void close() {
    if (_h != INVALID_HANDLE_VALUE) CloseHandle(_h);
    _h = INVALID_HANDLE_VALUE;
  }
  bool send(const std::string& bytes) {
    OVERLAPPED o{};
    o.hEvent = _event;
    DWORD put = 0;
    if (!WriteFile(_h, bytes.data(), DWORD(bytes.size()), nullptr, &o) && GetLastError() != ERROR_IO_PENDING) return false;
    if (WaitForSingleObject(_event, 10'000) != WAIT_OBJECT_0) {
      CancelIoEx(_h, &o);
      GetOverlappedResult(_h, &o, &put, TRUE);
      return false;
    }
    return GetOverlappedResult(_h, &o, &put, FALSE) && put == bytes.size();
  }
  // What the server sent until its newline or until it closed; none when nothing came
  // within ms (the connection is still open then).
  std::optional<std::string> answer(DWORD ms = 10'000) {
    std::string got;
    char buf[4096];
    const ULONGLONG deadline = GetTickCount64() + ms;
    for (;;) {
      OVERLAPPED o{};
      o.hEvent = _event;
      ResetEvent(_event);
      DWORD n = 0;
      if (!ReadFile(_h, buf, sizeof buf, nullptr, &o) && GetLastError() != ERROR_IO_PENDING) return got;  // closed
      const ULONGLONG now = GetTickCount64();
      if (WaitForSingleObject(_event, now >= deadline ? 0 : DWORD(deadline - now)) != WAIT_OBJECT_0) {
        CancelIoEx(_h, &o);
        GetOverlappedResult(_h, &o, &n, TRUE);
        return std::nullopt;
      }
      if (!GetOverlappedResult(_h, &o, &n, FALSE)) return got;  // closed
      got.append(buf, n);
      if (got.find('\n') != std::string::npos) return got;
    }
  }

 private:
  HANDLE _h = INVALID_HANDLE_VALUE;
  HANDLE _event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

// What the answer callback saw.
struct Seen {
  std::mutex lock;
  std::vector<std::string> lines;
  std::vector<os::ChannelClient> clients;
  void add(const std::string& line, const os::ChannelClient& client) {
    std::lock_guard<std::mutex> hold(lock);
    lines.push_back(line);
    clients.push_back(client);
  }
  std::size_t count() {
    std::lock_guard<std::mutex> hold(lock);
    return lines.size();
  }
};

}  // namespace

TEST(PipeServer, AnswersOneLineAndNamesItsClient) {
  const std::string name = pipeName("a");
  Seen seen;
  os::PipeServer server({.name = name}, [&seen](const std::string& line, const os::ChannelClient& client) {
    seen.add(line, client);
    return "answer to " + line;
  });
  server.start();

  {
    Client c(name);
    ASSERT_TRUE(c.connected()) << GetLastError();
    ASSERT_TRUE(c.send("{\"cmd\":\"status\"}\n"));
    EXPECT_EQ(c.answer(), "answer to {\"cmd\":\"status\"}\n");
  }
  {
    // A line in pieces is one line; what follows its newline is not a second request.
    Client c(name);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send("{\"cmd\":"));
    Sleep(100);
    ASSERT_TRUE(c.send("\"stop\"}\n{\"cmd\":\"start\"}\n"));
    EXPECT_EQ(c.answer(), "answer to {\"cmd\":\"stop\"}\n");
  }
  ASSERT_EQ(seen.count(), 2u);
  EXPECT_EQ(seen.lines[1], "{\"cmd\":\"stop\"}");
  // The client as the system knows it: this process, and the SID of its user.
  EXPECT_EQ(seen.clients[0].pid, Pid(GetCurrentProcessId()));
  EXPECT_EQ(seen.clients[0].user.rfind("S-1-5-", 0), 0u) << seen.clients[0].user;
  EXPECT_EQ(server.answered(), 2);

  // Clients one after another and side by side all find the pipe: an instance always listens.
  std::vector<std::thread> many;
  std::atomic<int> right{0};
  for (int i = 0; i < 12; ++i) {
    many.emplace_back([&name, &right, i]() {
      Client c(name);
      const std::string line = "line " + std::to_string(i);
      if (c.connected() && c.send(line + "\n") && c.answer() == "answer to " + line + "\n") ++right;
    });
    if (i % 3 == 0) many.back().join();
  }
  for (std::thread& t : many)
    if (t.joinable()) t.join();
  EXPECT_EQ(right, 12);
}

TEST(PipeServer, LinesTooLongTooSlowOrCutShortGoUnanswered) {
  const std::string name = pipeName("b");
  Seen seen;
  os::PipeServer server({.name = name, .maxLine = 1000, .requestMs = 500},
                        [&seen](const std::string& line, const os::ChannelClient& client) {
                          seen.add(line, client);
                          return std::string("ok");
                        });
  server.start();
  {
    // More than the bound without a newline: closed, nothing answered.
    Client c(name);
    ASSERT_TRUE(c.connected());
    c.send(std::string(3000, 'x'));
    EXPECT_EQ(c.answer(), "");
  }
  {
    // As long as the bound allows is served.
    Client c(name);
    ASSERT_TRUE(c.send(std::string(1000, 'y') + "\n"));
    EXPECT_EQ(c.answer(), "ok\n");
  }
  {
    // Nothing sent in time: closed.
    Client c(name);
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.answer(5000), "");
  }
  {
    // Half a line, then gone.
    Client c(name);
    c.send("{\"cmd\":");
    c.close();
  }
  {
    // An answer returned to nobody does not stop the next client.
    Client c(name);
    ASSERT_TRUE(c.send("again\n"));
    EXPECT_EQ(c.answer(), "ok\n");
  }
  ASSERT_EQ(seen.count(), 2u);
  EXPECT_EQ(seen.lines[0], std::string(1000, 'y'));
  EXPECT_EQ(seen.lines[1], "again");
}

TEST(PipeServer, AClientNotAdmittedIsNeverReadNorAnswered) {
  const std::string name = pipeName("c");
  Seen seen;
  std::atomic<int> asked{0};
  os::PipeServer server({.name = name,
                         .admit =
                             [&asked](void* pipe) {
                               ++asked;
                               // Asked with the connected client: its process is known here.
                               return os::pipeClientPid(pipe) != Pid(GetCurrentProcessId());
                             }},
                        [&seen](const std::string& line, const os::ChannelClient& client) {
                          seen.add(line, client);
                          return std::string("ok");
                        });
  server.start();
  Client c(name);
  ASSERT_TRUE(c.connected());
  c.send("{\"cmd\":\"stop\"}\n");
  EXPECT_EQ(c.answer(), "");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(seen.count(), 0u);
  EXPECT_EQ(server.refused(), 1);
  EXPECT_EQ(server.answered(), 0);
}

TEST(PipeServer, AtMostSoManyClientsAtOnceAndTheRestAreClosed) {
  const std::string name = pipeName("d");
  std::mutex lock;
  std::condition_variable changed;
  int inside = 0;
  bool release = false;
  os::PipeServer server({.name = name, .maxClients = 2}, [&](const std::string& line, const os::ChannelClient&) {
    std::unique_lock<std::mutex> hold(lock);
    ++inside;
    changed.notify_all();
    changed.wait(hold, [&]() { return release; });
    return "done " + line;
  });
  server.start();

  Client first(name), second(name);
  ASSERT_TRUE(first.send("1\n"));
  ASSERT_TRUE(second.send("2\n"));
  {
    std::unique_lock<std::mutex> hold(lock);
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(10), [&]() { return inside == 2; }));
  }
  // Both are being answered: a third is closed at once, unread.
  Client third(name);
  ASSERT_TRUE(third.connected());
  third.send("3\n");
  EXPECT_EQ(third.answer(), "");
  EXPECT_EQ(server.refused(), 1);
  {
    std::lock_guard<std::mutex> hold(lock);
    release = true;
  }
  changed.notify_all();
  EXPECT_EQ(first.answer(), "done 1\n");
  EXPECT_EQ(second.answer(), "done 2\n");
  first.close();
  second.close();
  // With room again, the next is served.
  EXPECT_TRUE(eventually([&]() {
    Client next(name);
    return next.send("4\n") && next.answer() == "done 4\n";
  }));
}

TEST(PipeServer, StopEndsEveryWaitAndFreesTheName) {
  const std::string name = pipeName("e");
  std::atomic<int> calls{0};
  auto server = std::make_unique<os::PipeServer>(os::PipeServerOptions{.name = name, .requestMs = 600'000, .answerMs = 600'000},
                                                 [&calls](const std::string&, const os::ChannelClient&) {
                                                   ++calls;
                                                   return std::string("late");
                                                 });
  server->start();
  // One client silent, one half-way through its line: both wait on the server's reading.
  Client silent(name), half(name);
  ASSERT_TRUE(silent.connected());
  ASSERT_TRUE(half.send("{\"cmd\":"));
  Sleep(200);
  std::atomic<bool> stopped{false};
  std::thread stopper([&]() {
    server->stop();
    stopped = true;
  });
  const bool ended = eventually([&]() { return stopped.load(); }, 20'000);
  if (!ended) stopper.detach();  // a stop that hangs fails here, not the suite
  ASSERT_TRUE(ended);
  stopper.join();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(silent.answer(2000), "");
  EXPECT_EQ(half.answer(2000), "");
  server.reset();
  // No instance is left: nobody is served, and the name can be made anew.
  Client after(name);
  EXPECT_FALSE(after.connected());
  os::PipeServer again({.name = name}, [](const std::string&, const os::ChannelClient&) { return std::string("again"); });
  again.start();
  Client c(name);
  ASSERT_TRUE(c.send("x\n"));
  EXPECT_EQ(c.answer(), "again\n");
}

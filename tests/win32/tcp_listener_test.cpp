// The owner of a listening TCP socket, from Wine's TCP table.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include "os/native.h"
#include "win32_support.h"

using namespace kestro;
using namespace kestro::test;

namespace {
// Listens on a port the system picks and holds it until the end of the scope. If bind or listen
// fails, port stays 0, so each test checks it before relying on the listener.
struct Listener {
  SOCKET s = INVALID_SOCKET;
  std::uint16_t port = 0;
  explicit Listener(const char* address) {
    WSADATA wsa;
    // Winsock counts startups per process, so several listeners can be alive at once, each undoing
    // its own in the destructor.
    WSAStartup(MAKEWORD(2, 2), &wsa);
    s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(address);
    // sin_port is still zero here, which asks for any free port; getsockname then tells which one
    // was given.
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(s, 4) == 0) {
      int len = sizeof a;
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin_port);
      // Wine's TCP table finds a socket's owner through the descriptors a process holds,
      // and Wine keeps a socket in its server until the process first touches it itself.
      u_long pending = 0;
      ioctlsocket(s, FIONREAD, &pending);
    }
  }
  ~Listener() {
    closesocket(s);
    WSACleanup();
  }
};
}  // namespace

TEST(TcpListener, OwnerOfOurSocketIsThisProcess) {
  Listener l("127.0.0.1");
  ASSERT_NE(l.port, 0);
  const auto owner = tcpListener("127.0.0.1", l.port);
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->pid, Pid(GetCurrentProcessId()));
  EXPECT_TRUE(listenerIsProgram(l.port, selfPath()));
  // Letter case and slashes do not matter; another program does.
  std::string other = selfPath();
  // For example, C:\a\b.exe becomes C:/A/B.EXE. The cast keeps bytes above 127 from reaching
  // toupper as negative values, which is undefined.
  for (char& c : other) c = (c == '\\') ? '/' : char(toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(listenerIsProgram(l.port, other));
  EXPECT_FALSE(listenerIsProgram(l.port, "C:\\Program Files\\Kestro\\kestro-service.exe"));
}

TEST(TcpListener, WildcardListenerCountsAndNoListenerIsNone) {
  std::uint16_t port = 0;
  {
    Listener any("0.0.0.0");
    ASSERT_NE(any.port, 0);
    port = any.port;
    const auto owner = tcpListener("127.0.0.1", any.port);
    ASSERT_TRUE(owner.has_value());
    EXPECT_EQ(owner->pid, Pid(GetCurrentProcessId()));
  }
  // The listener closed with the block above, so the same port now has no owner.
  EXPECT_FALSE(tcpListener("127.0.0.1", port).has_value());
  EXPECT_FALSE(listenerIsProgram(port, selfPath()));
  EXPECT_FALSE(tcpListener("not an address", port).has_value());
}

TEST(TcpListener, SeveralPortsAtOnceGiveOnlyThoseThatListen) {
  Listener exact("127.0.0.1"), any("0.0.0.0");
  ASSERT_NE(exact.port, 0);
  ASSERT_NE(any.port, 0);
  std::uint16_t closed = 0;
  {
    // Borrows a port and gives it back, for a number nobody listens on. The other two listeners
    // are still open, so it differs from theirs.
    Listener gone("127.0.0.1");
    closed = gone.port;
  }
  // A port without a listener is left out of the map, hence two entries for three ports asked.
  const auto owners = tcpListeners("127.0.0.1", {exact.port, closed, any.port});
  ASSERT_EQ(owners.size(), 2u);
  EXPECT_EQ(owners.at(exact.port).pid, Pid(GetCurrentProcessId()));
  EXPECT_EQ(owners.at(any.port).pid, Pid(GetCurrentProcessId()));
}

TEST(TcpListener, OwnerOfAnEstablishedConnection) {
  Listener l("127.0.0.1");
  ASSERT_NE(l.port, 0);
  // Needs the Winsock startup made by l, which outlives this socket.
  SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr("127.0.0.1");
  a.sin_port = htons(l.port);
  // Succeeds without an accept: the system completes the handshake from the listen backlog.
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  sockaddr_in own{};
  int len = sizeof own;
  ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&own), &len), 0);
  const std::uint16_t clientPort = ntohs(own.sin_port);
  u_long pending = 0;
  ioctlsocket(client, FIONREAD, &pending);  // see Listener: Wine learns the owner on first use
  EXPECT_EQ(tcpConnectionOwner("127.0.0.1", clientPort, "127.0.0.1", l.port), std::optional<Pid>(GetCurrentProcessId()));
  // Same client port, but a different remote port: both ends must match.
  EXPECT_FALSE(tcpConnectionOwner("127.0.0.1", clientPort, "127.0.0.1", std::uint16_t(l.port + 1)).has_value());
  EXPECT_FALSE(tcpConnectionOwner("bad", clientPort, "127.0.0.1", l.port).has_value());
  closesocket(client);
}

// What an attacker preloads (LD_PRELOAD) into a real product program: before the program's
// main runs, it sends one request to the connection service and writes the answer to a file.
// Used by the service's tests only; it does nothing without its three variables.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

__attribute__((constructor)) void talkToTheServiceBeforeMain() {
  const char* socketPath = std::getenv("KESTRO_ATTACK_SOCKET");
  const char* request = std::getenv("KESTRO_ATTACK_REQUEST");
  const char* outFile = std::getenv("KESTRO_ATTACK_OUT");
  if (!socketPath || !request || !outFile) return;
  const int out = ::open(outFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath, sizeof addr.sun_path - 1);
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    (void)!::send(s, request, std::strlen(request), MSG_NOSIGNAL);
    (void)!::send(s, "\n", 1, MSG_NOSIGNAL);
    timeval tv{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (ssize_t n; (n = ::read(s, buf, sizeof buf)) > 0;) (void)!::write(out, buf, std::size_t(n));
  }
  ::close(out);
  ::_exit(0);
}

}  // namespace

#pragma once
// What every benchmark measures of its own process.
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QtGlobal>
#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace kestro::bench {

// CPU time (user + system) this process has used so far, in seconds.
inline double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The most resident memory this process has held, in KB.
inline long peakRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// The resident memory of this process now, in KB (0 when /proc cannot tell).
inline long rssKb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
  std::fclose(f);
  return kb;
}

// The machine's load average over the last minute: other work stretches every figure.
inline double loadAverage() {
  double l[1]{};
  return getloadavg(l, 1) == 1 ? l[0] : -1;
}

// The median of some figures; 0 for none.
template <class T>
T median(std::vector<T> v) {
  if (v.empty()) return T{};
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The lock the tests on the product's fixed ports take (tests/test_main.cpp): a benchmark that
// runs the cores waits for them, and they for it.
class FixedPortsLock {
 public:
  FixedPortsLock() : _fd(::open("/tmp/kestro-fixed-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (_fd >= 0) ::flock(_fd, LOCK_EX);
  }
  ~FixedPortsLock() {
    if (_fd >= 0) ::close(_fd);
  }
  FixedPortsLock(const FixedPortsLock&) = delete;
  FixedPortsLock& operator=(const FixedPortsLock&) = delete;

 private:
  int _fd;
};

// A blocking TCP connection to 127.0.0.1:port (loopback answers a connect at once); -1 when
// refused.
inline int connectLocal(quint16 port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Polls 127.0.0.1:port every millisecond until it accepts; false after ms.
inline bool pollPort(quint16 port, int ms = 10'000) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    const int fd = connectLocal(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
  return false;
}

// Runs the event loop for ms.
inline void spin(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// The share of one core this process uses while the event loop runs for ms, in percent.
inline double cpuPercent(int ms) {
  const double before = cpuSeconds();
  QElapsedTimer wall;
  wall.start();
  spin(ms);
  return 100.0 * (cpuSeconds() - before) / (double(wall.elapsed()) / 1000.0);
}

// One line of frame times: count, median, p95 and max, beside the goal.
inline void printFrameTimes(const char* what, std::vector<double> f, const char* goal, int width = 34) {
  if (f.empty()) {
    std::printf("%-*s no frames\n", width, what);
    return;
  }
  std::sort(f.begin(), f.end());
  std::printf("%-*s %4zu frames, median %.2f ms, p95 %.2f ms, max %.2f ms  (goal: %s)\n", width, what, f.size(),
              f[f.size() / 2], f[f.size() * 95 / 100], f.back(), goal);
}

}  // namespace kestro::bench

#pragma once
// What every benchmark measures of its own process.
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <sys/resource.h>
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

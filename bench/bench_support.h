#pragma once
// What every benchmark measures of its own process.
#include <sys/resource.h>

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

}  // namespace kestro::bench

// Time and medians for the benchmarks.
#pragma once

#include <time.h>

#include <algorithm>
#include <vector>

namespace bench {

// Monotonic clock readings, meaningful only as differences between two calls, and the median that
// reduces the collected samples to one figure.
inline double NowMicroseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1e6 + now.tv_nsec / 1e3;
}

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // An even count gives the upper middle: index 2 of four.
  return values[values.size() / 2];
}

}  // namespace bench

// Rows of the benchmark table that bench/run prints: one tab-separated line
// per figure, beside the human-readable lines of each benchmark.
#pragma once

#include <stdio.h>

namespace bench {

// `measured` and `baseline` carry their units ("2.41 us"); `baseline` may be
// "-" where a figure has none.
inline void Report(const char* what, const char* measured, const char* baseline, double ratio, const char* target) {
  if (ratio > 0) {
    printf("RESULT\t%s\t%s\t%s\t%.2f\t%s\n", what, measured, baseline, ratio, target);
  } else {
    printf("RESULT\t%s\t%s\t%s\t-\t%s\n", what, measured, baseline, target);
  }
  fflush(stdout);
}

// "%.2f <unit>" for the table.
inline const char* Figure(char* buffer, size_t size, double value, const char* unit) {
  snprintf(buffer, size, value >= 100 ? "%.0f %s" : "%.2f %s", value, unit);
  return buffer;
}

}  // namespace bench

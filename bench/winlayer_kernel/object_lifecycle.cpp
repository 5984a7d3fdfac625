// Median cost of the named-object calls: creating a new event and closing
// its last handle, opening an existing event, and creating one under a name
// that exists.
#include <windows.h>
#include <stdio.h>
#include <string>
#include <vector>
#include "bench_namespace.h"
#include "bench_timing.h"

int main() {
  bench::PrivateObjectNamespace objects;
  const int kRounds = 3000;
  std::vector<double> fresh, open, again;
  HANDLE keep = CreateEventW(nullptr, FALSE, FALSE, L"BenchKept");
  for (int i = 0; i < kRounds; ++i) {
    double t0 = bench::NowMicroseconds();
    HANDLE made = CreateEventW(nullptr, FALSE, FALSE, L"BenchFresh");
    CloseHandle(made);
    double t1 = bench::NowMicroseconds();
    HANDLE opened = OpenEventW(SYNCHRONIZE, FALSE, L"BenchKept");
    CloseHandle(opened);
    double t2 = bench::NowMicroseconds();
    HANDLE existing = CreateEventW(nullptr, FALSE, FALSE, L"BenchKept");
    CloseHandle(existing);
    double t3 = bench::NowMicroseconds();
    if (!made || !opened || !existing) { fprintf(stderr, "failed %u\n", GetLastError()); return 1; }
    fresh.push_back(t1 - t0); open.push_back(t2 - t1); again.push_back(t3 - t2);
  }
  CloseHandle(keep);
  printf("create new + close last   median %.2f us\n", bench::Median(fresh));
  printf("open existing + close     median %.2f us\n", bench::Median(open));
  printf("create existing + close   median %.2f us\n", bench::Median(again));
  return 0;
}

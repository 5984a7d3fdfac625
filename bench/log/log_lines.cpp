// Lines per second through the debug log into its file, against a raw loop
// that opens, appends and closes the same bytes, in the same run.
#include <windows.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_namespace.h"
#include "bench_report.h"
#include "bench_timing.h"
#include "log/debug_print.h"
#include "log/utf16.h"

namespace {

// Each round times kLines lines through g_debugPrint, then the same number of raw fopen, fwrite
// and fclose passes, and stores both as lines per second. The medians over all rounds give the
// printed ratio and the table row.
constexpr int kLines = 20000;
constexpr int kRounds = 5;

}  // namespace

int main() {
  // Constructed before the log's Init, so that WINLAYER_OBJECTS is already set by then.
  bench::PrivateObjectNamespace objects;
  char files[] = "/tmp/bench-log-XXXXXX";
  std::string directory = mkdtemp(files);
  std::string logPath = directory + "/log.txt";
  std::string rawPath = directory + "/raw.txt";
  // Widening char by char is enough because the path is plain ASCII.
  std::wstring wideLogPath(logPath.begin(), logPath.end());

  g_debugPrint.Init(L"Corvalight", wideLogPath.c_str(), L"Skyglaze_0", 0);
  // The raw loop writes what one log line is: time, tag block, text.
  const wchar_t* sample = L"12:34:56.789 [             Skyglaze_0]line 12345 of the benchmark\r\n";
  uint8_t bytes[512];
  // Encoded once, outside the timed loop, so the raw rate covers file work only.
  size_t size = EncodeUtf16Le(sample, bytes, sizeof bytes);

  std::vector<double> logRates, rawRates;
  for (int round = 0; round < kRounds; ++round) {
    double start = (bench::NowMicroseconds() / 1e6);
    for (int i = 0; i < kLines; ++i) {
      g_debugPrint << "line " << i << " of the benchmark";
      g_debugPrint.EndLine();
    }
    // The clock is scaled to seconds: 20000 lines in 0.5 s give 40000 lines/s.
    logRates.push_back(kLines / ((bench::NowMicroseconds() / 1e6) - start));

    start = (bench::NowMicroseconds() / 1e6);
    for (int i = 0; i < kLines; ++i) {
      FILE* file = fopen(rawPath.c_str(), "ab");
      fwrite(bytes, 1, size, file);
      fclose(file);
    }
    rawRates.push_back(kLines / ((bench::NowMicroseconds() / 1e6) - start));
    unlink(logPath.c_str());
    // Without this the raw file would keep growing from round to round.
    unlink(rawPath.c_str());
  }
  g_debugPrint.Close();
  double logRate = bench::Median(logRates), rawRate = bench::Median(rawRates);
  printf("debug log into the file      %.0f lines/s\n", logRate);
  printf("raw open/append/close        %.0f lines/s\n", rawRate);
  printf("ratio log/raw                %.2f (target >= 0.8)\n", logRate / rawRate);
  // Two buffers, since Figure returns the one it is given and both strings are needed in the same
  // call.
  char a[32], b[48];
  bench::Report("Log lines into the shared file", bench::Figure(a, sizeof a, logRate, "lines/s"),
                bench::Figure(b, sizeof b, rawRate, "lines/s, raw open/append/close"), logRate / rawRate, ">= 0.8");
  rmdir(directory.c_str());
  return 0;
}

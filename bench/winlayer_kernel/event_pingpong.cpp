// Two processes ping-pong through a pair of named auto-reset events, and
// through a pair of pipes, in the same run: medians of one round trip and
// their ratio. Both pairs run on one CPU: on a virtual machine, waking a
// partner on an idle second CPU costs tens of microseconds whatever the
// mechanism, which would drown the difference being measured.
#include <windows.h>

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_namespace.h"
#include "bench_report.h"
#include "bench_timing.h"

namespace {

constexpr int kWarmup = 2000;
constexpr int kRounds = 20000;

// The answering side of the event ping-pong.
int EventPartner() {
  HANDLE ping = OpenEventW(SYNCHRONIZE, FALSE, L"BenchPing");
  HANDLE pong = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"BenchPong");
  if (!ping || !pong) return 1;
  for (int i = 0; i < kWarmup + kRounds; ++i) {
    if (WaitForSingleObject(ping, 10000) != WAIT_OBJECT_0) return 2;
    SetEvent(pong);
  }
  return 0;
}

double EventRoundTrip(const char* self) {
  HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, L"BenchPing");
  HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, L"BenchPong");
  std::wstring line = L"\"";
  for (const char* p = self; *p; ++p) line += static_cast<wchar_t>(*p);
  line += L"\" partner";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION partner;
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &partner)) {
    fprintf(stderr, "cannot start the partner: %u\n", GetLastError());
    exit(1);
  }
  std::vector<double> samples;
  for (int i = 0; i < kWarmup + kRounds; ++i) {
    double start = bench::NowMicroseconds();
    SetEvent(ping);
    if (WaitForSingleObject(pong, 10000) != WAIT_OBJECT_0) {
      fprintf(stderr, "the partner stopped answering\n");
      exit(1);
    }
    if (i >= kWarmup) samples.push_back(bench::NowMicroseconds() - start);
  }
  WaitForSingleObject(partner.hProcess, INFINITE);
  CloseHandle(partner.hProcess);
  CloseHandle(partner.hThread);
  CloseHandle(ping);
  CloseHandle(pong);
  return bench::Median(samples);
}

double PipeRoundTrip() {
  int there[2], back[2];
  if (pipe(there) != 0 || pipe(back) != 0) exit(1);
  pid_t child = fork();
  char byte = 0;
  if (child == 0) {
    for (int i = 0; i < kWarmup + kRounds; ++i) {
      if (read(there[0], &byte, 1) != 1 || write(back[1], &byte, 1) != 1) _exit(1);
    }
    _exit(0);
  }
  std::vector<double> samples;
  for (int i = 0; i < kWarmup + kRounds; ++i) {
    double start = bench::NowMicroseconds();
    if (write(there[1], &byte, 1) != 1 || read(back[0], &byte, 1) != 1) exit(1);
    if (i >= kWarmup) samples.push_back(bench::NowMicroseconds() - start);
  }
  waitpid(child, nullptr, 0);
  return bench::Median(samples);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "partner") == 0) return EventPartner();
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  sched_setaffinity(0, sizeof one, &one);  // inherited by both partners
  bench::PrivateObjectNamespace objects;
  double pipes = PipeRoundTrip();
  double events = EventRoundTrip(argv[0]);
  printf("event ping-pong round trip  median %.2f us\n", events);
  printf("pipe ping-pong round trip   median %.2f us\n", pipes);
  printf("ratio events/pipes          %.2f (target <= 1.5)\n", events / pipes);
  char a[32], b[32];
  bench::Report("Event ping-pong round trip (two processes)", bench::Figure(a, sizeof a, events, "us"),
                bench::Figure(b, sizeof b, pipes, "us, pipe pair"), events / pipes, "<= 1.5");
  return 0;
}

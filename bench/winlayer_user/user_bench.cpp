// Timings of the window layer against plain Xlib, measured in one run:
//   1. SetWindowPos with a move, until the server has it, against
//      XMoveWindow + XSync from one client (medians; target ratio <= 1.5);
//   2. wake-ups per second of a thread idle in MsgWaitForMultipleObjects
//      (INFINITE) with one 1000 ms timer (target <= 1.1).
// Starts a private Xvfb when there is no DISPLAY.
#include <windows.h>
#include <X11/Xlib.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "bench_x_baseline.h"
#include "xvfb.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMoves = 2000;

double MedianUs(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

LRESULT CALLBACK BenchProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Median microseconds of one SetWindowPos move of a shown window.
double SetWindowPosUs() {
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = BenchProc;
  wc.lpszClassName = L"BenchClass";
  RegisterClassExW(&wc);
  HWND hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, L"BenchClass", L"bench", WS_POPUP, 0, 0, 200, 150, nullptr, nullptr,
                              nullptr, nullptr);
  if (!hwnd) {
    fprintf(stderr, "CreateWindowExW failed: %u\n", GetLastError());
    exit(1);
  }
  ShowWindow(hwnd, SW_SHOW);
  std::vector<double> samples;
  for (int i = 0; i < kMoves; ++i) {
    auto start = Clock::now();
    SetWindowPos(hwnd, nullptr, 100 + i % 200, 100 + i % 100, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  }
  DestroyWindow(hwnd);
  return MedianUs(samples);
}

// Returns of MsgWaitForMultipleObjects per second on an idle thread with
// one 1000 ms timer, over `seconds`.
double IdleWakeupsPerSecond(int seconds) {
  std::atomic<int> returns{0};
  std::atomic<DWORD> threadId{0};
  std::thread idle([&] {
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);  // the queue exists from here on
    SetTimer(nullptr, 0, 1000, nullptr);
    threadId.store(GetCurrentThreadId());
    for (;;) {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_ALLINPUT);
      bool quit = false;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) quit |= message.message == WM_QUIT;
      if (quit) return;
      returns.fetch_add(1);
    }
  });
  while (threadId.load() == 0) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  int counted = returns.load();
  PostThreadMessageW(threadId.load(), WM_QUIT, 0, 0);
  idle.join();
  return static_cast<double>(counted) / seconds;
}

}  // namespace

int main() {
  std::unique_ptr<testing_support::ScopedXvfbDisplay> xvfb;
  const char* display = getenv("DISPLAY");
  if (!display || !*display) {
    xvfb = std::make_unique<testing_support::ScopedXvfbDisplay>();
    if (xvfb->server().display().empty()) {
      fprintf(stderr, "no display, and Xvfb did not start: %s\n", xvfb->server().error().c_str());
      return 1;
    }
  }
  double raw = bench::RawMoveRoundTrip(200, 150, kMoves);
  double layer = SetWindowPosUs();
  printf("move round trip, median of %d: XMoveWindow+XSync %.1f us, SetWindowPos %.1f us, ratio %.2f (target <= 1.5)\n",
         kMoves, raw, layer, layer / raw);
  char a[32], b[48];
  bench::Report("SetWindowPos move, round trip to the server", bench::Figure(a, sizeof a, layer, "us"),
                bench::Figure(b, sizeof b, raw, "us, XMoveWindow + XSync"), layer / raw, "<= 1.5");
  double wakeups = IdleWakeupsPerSecond(5);
  printf("idle MsgWaitForMultipleObjects with a 1000 ms timer: %.2f wake-ups per second (target <= 1.1)\n", wakeups);
  bench::Report("Idle thread in MsgWaitForMultipleObjects, 1 s timer", bench::Figure(a, sizeof a, wakeups, "wake-ups/s"),
                "-", 0, "<= 1.1");
  return 0;
}

// The baseline of the window benchmarks: a plain Xlib client moving its own
// mapped, override-redirect window, each move waited for with XSync.
#pragma once

#include <X11/Xlib.h>

#include <vector>

#include "bench_timing.h"

namespace bench {

// Median microseconds of XMoveWindow + XSync over `moves` moves of a
// width x height window (the same positions the window benchmarks use).
inline double RawMoveRoundTrip(int width, int height, int moves) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 0;
  XSetWindowAttributes attributes = {};
  attributes.override_redirect = True;
  Window window = XCreateWindow(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(width),
                                static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect, &attributes);
  XMapWindow(display, window);
  XSync(display, False);
  std::vector<double> samples;
  for (int i = 0; i < moves; ++i) {
    double start = NowMicroseconds();
    XMoveWindow(display, window, 100 + i % 200, 100 + i % 100);
    XSync(display, False);
    samples.push_back(NowMicroseconds() - start);
  }
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  return Median(samples);
}

}  // namespace bench

// The tests' own X client: a second connection that looks at the windows
// from outside, makes windows of another client and drives the pointer
// through XTest.
#pragma once

#include <windows.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace user_testing {

class XClient {
 public:
  XClient();
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  Display* display() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }

  // Pointer input as a device would give it (XTest), processed by the server
  // when the call returns.
  void MoveTo(int x, int y);
  void Button(unsigned int button, bool press);

  // What the server says about a window.
  bool IsShown(Window window);
  bool IsMapped(Window window);
  bool OverrideRedirect(Window window);
  std::string StringProperty(Window window, const char* name);
  bool CardinalProperty(Window window, const char* name, uint32_t* value);
  // Top-level windows, bottom to top.
  std::vector<Window> Stack();

  // Pixels of the screen as 0xRRGGBB, row by row.
  std::vector<uint32_t> Capture(int x, int y, int width, int height);

  // A plain window of this client, mapped, that records button presses.
  Window MakeWindow(int x, int y, int width, int height, unsigned long pixel, bool overrideRedirect);
  // Waits for a ButtonPress on one of this client's windows; false on time-out.
  bool WaitForButtonPress(Window window, int* x, int* y, std::chrono::milliseconds timeout);

 private:
  Display* display_;
};

}  // namespace user_testing

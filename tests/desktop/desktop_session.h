// A private desktop for the tests: an X server whose one wide screen is two
// monitors side by side, with a window manager (openbox) and a compositor
// (picom) running on it, or less of that, and what the tests read from it.
#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"
#include "xvfb.h"

namespace desktop_testing {

// The monitors: the primary one at the origin, the second to its right.
constexpr int kMonitorWidth = 1280;
constexpr int kMonitorHeight = 1024;

// What runs on the server.
enum class Desktop {
  BareServer,
  WindowManager,               // openbox
  WindowManagerAndCompositor,  // openbox and picom
};

// The desktop's name, for test names and messages.
const char* DesktopName(Desktop desktop);
inline void PrintTo(Desktop desktop, std::ostream* out) { *out << DesktopName(desktop); }

// A window id as wmctrl takes and lists it ("0x%08lx").
std::string Hex(Window window);

class DesktopSession {
 public:
  // Starts the server, sets the monitors, and starts the window manager and
  // the compositor as `desktop` says, waiting until each has taken its place
  // on the display. DISPLAY names the server while the session lives.
  explicit DesktopSession(Desktop desktop = Desktop::WindowManagerAndCompositor);
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // Empty when everything runs; otherwise what failed.
  const std::string& error() const { return error_; }

 private:
  testing_support::ScopedXvfbDisplay display_;
  testing_support::TempDir home_;  // the window manager's and compositor's
  std::unique_ptr<testing_support::OutputReader> windowManager_;
  std::unique_ptr<testing_support::OutputReader> compositor_;
  std::string error_;
};

// The child of the root that holds a window: the window itself when it is
// a top-level window (override-redirect ones are), else the window
// manager's frame around it.
Window TopLevelOf(Display* display, Window window);

// Whether `upper` is stacked above `lower` among the root's children, each
// taken with its frame.
bool StackedAbove(Display* display, Window upper, Window lower);

// A window property of 32-bit items (ATOM, WINDOW or CARDINAL).
std::vector<unsigned long> LongsProperty(Display* display, Window window, const char* name);

// _NET_ACTIVE_WINDOW on the root, or None.
Window ActiveWindow(Display* display);

// A window of the given client that the window manager manages: mapped,
// framed, with a title, its client area filled with `pixel`. Returns once
// the window manager has put it on the screen.
Window MakeManagedWindow(Display* display, const char* title, int width, int height, unsigned long pixel);

}  // namespace desktop_testing

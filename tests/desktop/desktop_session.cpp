#include "desktop_session.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <signal.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>

namespace desktop_testing {
namespace {

using testing_support::WaitUntil;

constexpr std::chrono::milliseconds kStartTimeout(15000);

// The server with one screen as wide as both monitors.
testing_support::XvfbOptions WideScreen() {
  testing_support::XvfbOptions options;
  options.screen = std::to_string(2 * kMonitorWidth) + "x" + std::to_string(kMonitorHeight) + "x24";
  options.arguments = {"+extension", "RANDR", "+extension", "Composite"};
  return options;
}

// Splits the screen into two RandR 1.5 monitors: the primary one on the
// screen's output at the origin, the second beside it without an output.
bool SetMonitors(Display* display, std::string* error) {
  int event, failure, major = 0, minor = 0;
  if (!XRRQueryExtension(display, &event, &failure) || !XRRQueryVersion(display, &major, &minor) ||
      major * 100 + minor < 105) {
    *error = "the X server has no RandR 1.5 monitors";
    return false;
  }
  Window root = DefaultRootWindow(display);
  XRRScreenResources* resources = XRRGetScreenResources(display, root);
  if (!resources || resources->noutput < 1) {
    if (resources) XRRFreeScreenResources(resources);
    *error = "the X server has no RandR output";
    return false;
  }
  struct Layout {
    const char* name;
    int x;
    bool primary;
  };
  for (const Layout& layout : {Layout{"LEFT", 0, true}, Layout{"RIGHT", kMonitorWidth, false}}) {
    XRRMonitorInfo* monitor = XRRAllocateMonitor(display, layout.primary ? 1 : 0);
    monitor->name = XInternAtom(display, layout.name, False);
    monitor->primary = layout.primary;
    monitor->x = layout.x;
    monitor->y = 0;
    monitor->width = kMonitorWidth;
    monitor->height = kMonitorHeight;
    monitor->mwidth = 338;
    monitor->mheight = 270;
    if (layout.primary) monitor->outputs[0] = resources->outputs[0];
    XRRSetMonitor(display, root, monitor);
    XFree(monitor);
  }
  XRRFreeScreenResources(resources);
  XSync(display, False);
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
  if (monitors) XRRFreeMonitors(monitors);
  if (count != 2) {
    *error = "the X server shows " + std::to_string(count) + " monitors, not 2";
    return false;
  }
  return true;
}

// The window manager has taken the screen when the root names its check
// window and that window names itself (EWMH _NET_SUPPORTING_WM_CHECK).
bool WindowManagerRuns(Display* display) {
  std::vector<unsigned long> check = LongsProperty(display, DefaultRootWindow(display), "_NET_SUPPORTING_WM_CHECK");
  if (check.empty()) return false;
  std::vector<unsigned long> self = LongsProperty(display, check[0], "_NET_SUPPORTING_WM_CHECK");
  return !self.empty() && self[0] == check[0];
}

// Whether the window manager frames a window mapped now. It claims the
// screen before it has finished starting, and a window mapped in between
// may stay unmapped for good: each try uses a fresh window.
bool FramesNewWindows(Display* display) {
  Window probe = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
  XMapWindow(display, probe);
  XSync(display, False);
  bool framed = WaitUntil([&] { return TopLevelOf(display, probe) != probe; }, std::chrono::milliseconds(2000));
  XDestroyWindow(display, probe);
  XSync(display, False);
  return framed;
}

// The compositor owns the manager selection of screen 0 (EWMH _NET_WM_CM_S0).
bool CompositorRuns(Display* display) {
  return XGetSelectionOwner(display, XInternAtom(display, "_NET_WM_CM_S0", False)) != None;
}

// The tests' connections ask about windows that may have gone.
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

// A command run with `home` as its home and configuration directory, its
// standard error going to `home`/`log` (the compositor reports every event
// of an extension it did not ask for there).
std::vector<std::string> InHome(const std::string& home, const std::string& log,
                                const std::vector<std::string>& command) {
  std::vector<std::string> words = {"env", "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
                                    "XDG_CACHE_HOME=" + home + "/.cache", "sh", "-c",
                                    "exec \"$0\" \"$@\" 2>>\"$HOME/" + log + "\""};
  words.insert(words.end(), command.begin(), command.end());
  return words;
}

}  // namespace

const char* DesktopName(Desktop desktop) {
  switch (desktop) {
    case Desktop::BareServer:
      return "BareServer";
    case Desktop::WindowManager:
      return "Openbox";
    case Desktop::WindowManagerAndCompositor:
      return "OpenboxAndPicom";
  }
  return "?";
}

DesktopSession::DesktopSession(Desktop desktop) : display_(WideScreen()) {
  if (display_.server().display().empty()) {
    error_ = display_.server().error();
    return;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    error_ = "cannot connect to the private X server";
    return;
  }
  if (!SetMonitors(display, &error_) || desktop == Desktop::BareServer) {
    XCloseDisplay(display);
    return;
  }
  windowManager_ = std::make_unique<testing_support::OutputReader>(
      InHome(home_.path(), "openbox.log", {"openbox", "--sm-disable"}));
  if (!WaitUntil([&] { return WindowManagerRuns(display); }, kStartTimeout) ||
      !WaitUntil([&] { return FramesNewWindows(display); }, kStartTimeout, std::chrono::milliseconds(0))) {
    error_ = "openbox did not take the screen in time (is it installed?): " +
             testing_support::ReadFileBytes(home_.Child("openbox.log"));
  } else if (desktop == Desktop::WindowManagerAndCompositor) {
    // The xrender backend draws without OpenGL, which this server lacks.
    compositor_ = std::make_unique<testing_support::OutputReader>(
        InHome(home_.path(), "picom.log", {"picom", "--backend", "xrender", "--config", "/dev/null"}));
    if (!WaitUntil([&] { return CompositorRuns(display); }, kStartTimeout)) {
      error_ = "picom did not take the compositor selection in time (is it installed?): " +
               testing_support::ReadFileBytes(home_.Child("picom.log"));
    }
  }
  XCloseDisplay(display);
}

DesktopSession::~DesktopSession() {
  // The compositor and the window manager go before the server.
  if (compositor_) compositor_->Stop(SIGTERM);
  if (windowManager_) windowManager_->Stop(SIGTERM);
}

Window TopLevelOf(Display* display, Window window) {
  XErrorHandler previous = XSetErrorHandler(IgnoreErrors);
  Window root = DefaultRootWindow(display);
  Window current = window;
  for (;;) {
    Window rootReturn, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    Status status = XQueryTree(display, current, &rootReturn, &parent, &children, &count);
    if (children) XFree(children);
    if (!status || parent == None) {
      current = None;
      break;
    }
    if (parent == root) break;
    current = parent;
  }
  XSetErrorHandler(previous);
  return current;
}

bool StackedAbove(Display* display, Window upper, Window lower) {
  Window upperTop = TopLevelOf(display, upper);
  Window lowerTop = TopLevelOf(display, lower);
  Window rootReturn, parent;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &rootReturn, &parent, &children, &count)) return false;
  std::vector<Window> stack(children, children + count);  // bottom to top
  if (children) XFree(children);
  auto upperAt = std::find(stack.begin(), stack.end(), upperTop);
  auto lowerAt = std::find(stack.begin(), stack.end(), lowerTop);
  return upperTop != None && lowerTop != None && upperAt != stack.end() && lowerAt != stack.end() &&
         upperAt > lowerAt;
}

std::vector<unsigned long> LongsProperty(Display* display, Window window, const char* name) {
  XErrorHandler previous = XSetErrorHandler(IgnoreErrors);
  Atom type;
  int format;
  unsigned long count = 0, after;
  unsigned char* data = nullptr;
  std::vector<unsigned long> values;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024, False, AnyPropertyType,
                         &type, &format, &count, &after, &data) == Success &&
      data && format == 32) {
    // Format 32 items come as longs (Xlib convention).
    const long* items = reinterpret_cast<const long*>(data);
    for (unsigned long i = 0; i < count; ++i) values.push_back(static_cast<unsigned long>(items[i]));
  }
  if (data) XFree(data);
  XSync(display, False);
  XSetErrorHandler(previous);
  return values;
}

Window ActiveWindow(Display* display) {
  std::vector<unsigned long> active = LongsProperty(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW");
  return active.empty() ? None : static_cast<Window>(active[0]);
}

Window MakeManagedWindow(Display* display, const char* title, int width, int height, unsigned long pixel) {
  XSetWindowAttributes attributes = {};
  attributes.background_pixel = pixel;
  Window window = XCreateWindow(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(width),
                                static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWBackPixel, &attributes);
  XStoreName(display, window, title);
  XMapWindow(display, window);
  XSync(display, False);
  // Managed: reparented into a frame, and shown.
  WaitUntil([&] {
    XWindowAttributes now;
    return TopLevelOf(display, window) != window && XGetWindowAttributes(display, window, &now) &&
           now.map_state == IsViewable;
  }, kStartTimeout);
  return window;
}

std::string Hex(Window window) {
  char text[32];
  snprintf(text, sizeof text, "0x%08lx", window);
  return text;
}

}  // namespace desktop_testing

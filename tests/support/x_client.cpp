#include "x_client.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

#include <functional>
#include <set>
#include <stdexcept>

namespace user_testing {
namespace {

// The tests' connections ask about windows that may have gone; their errors
// are answers, not reasons to end the process. Errors of other connections
// (winlayer's own) go to the handler that was there before.
std::set<Display*> g_testDisplays;
XErrorHandler g_previous = nullptr;

int OnError(Display* display, XErrorEvent* error) {
  if (g_testDisplays.count(display) || !g_previous) return 0;
  return g_previous(display, error);
}

}  // namespace

XClient::XClient() : display_(XOpenDisplay(nullptr)) {
  if (!display_) throw std::runtime_error("the test's X client cannot connect");
  static XErrorHandler installed = g_previous = XSetErrorHandler(OnError);
  (void)installed;
  g_testDisplays.insert(display_);
}

XClient::~XClient() {
  g_testDisplays.erase(display_);
  XCloseDisplay(display_);
}

void XClient::MoveTo(int x, int y) {
  XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
  XSync(display_, False);
}

void XClient::Button(unsigned int button, bool press) {
  XTestFakeButtonEvent(display_, button, press ? True : False, CurrentTime);
  XSync(display_, False);
}

bool XClient::IsShown(Window window) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable;
}

bool XClient::IsMapped(Window window) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(display_, window, &attributes) && attributes.map_state != IsUnmapped;
}

bool XClient::OverrideRedirect(Window window) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(display_, window, &attributes) && attributes.override_redirect;
}

std::string XClient::StringProperty(Window window, const char* name) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string text;
  if (XGetWindowProperty(display_, window, XInternAtom(display_, name, False), 0, 4096, False, AnyPropertyType,
                         &type, &format, &count, &after, &data) == Success &&
      data && format == 8) {
    text.assign(reinterpret_cast<char*>(data), count);
  }
  if (data) XFree(data);
  return text;
}

bool XClient::CardinalProperty(Window window, const char* name, uint32_t* value) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  bool found = XGetWindowProperty(display_, window, XInternAtom(display_, name, False), 0, 1, False, XA_CARDINAL,
                                  &type, &format, &count, &after, &data) == Success &&
               data && format == 32 && count == 1;
  if (found) *value = static_cast<uint32_t>(*reinterpret_cast<long*>(data));
  if (data) XFree(data);
  return found;
}

std::vector<Window> XClient::Stack() {
  Window rootReturn, parent;
  Window* children = nullptr;
  unsigned int count = 0;
  XQueryTree(display_, root(), &rootReturn, &parent, &children, &count);
  std::vector<Window> stack(children, children + count);
  if (children) XFree(children);
  return stack;
}

std::vector<uint32_t> XClient::Capture(int x, int y, int width, int height) {
  XImage* image = XGetImage(display_, root(), x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                            AllPlanes, ZPixmap);
  std::vector<uint32_t> pixels;
  if (!image) return pixels;
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      pixels.push_back(static_cast<uint32_t>(XGetPixel(image, column, row) & 0xFFFFFF));
    }
  }
  XDestroyImage(image);
  return pixels;
}

Window XClient::MakeWindow(int x, int y, int width, int height, unsigned long pixel, bool overrideRedirect) {
  XSetWindowAttributes attributes = {};
  attributes.background_pixel = pixel;
  attributes.override_redirect = overrideRedirect ? True : False;
  attributes.event_mask = ButtonPressMask | StructureNotifyMask;
  Window window = XCreateWindow(display_, root(), x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                0, CopyFromParent, InputOutput, CopyFromParent,
                                CWBackPixel | CWOverrideRedirect | CWEventMask, &attributes);
  XMapWindow(display_, window);
  XSync(display_, False);
  return window;
}

bool XClient::WaitForButtonPress(Window window, int* x, int* y, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    XEvent event;
    while (XCheckTypedWindowEvent(display_, window, ButtonPress, &event)) {
      *x = event.xbutton.x;
      *y = event.xbutton.y;
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry = {ConnectionNumber(display_), POLLIN, 0};
    poll(&entry, 1, static_cast<int>(left.count()));
    XEventsQueued(display_, QueuedAfterReading);
  }
}

}  // namespace user_testing

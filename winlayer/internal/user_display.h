// The process's connection to the X server: opening it, the lock around its
// use, trapping errors, atoms and window properties.
#pragma once

#include <windows.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace winlayer::user {

// The atoms this layer uses, interned once per connection.
struct Atoms {
  Atom topmostSelection;  // _WINLAYER_TOPMOST_S<screen>: owned by the keeper of the topmost band
  Atom style;          // _WINLAYER_STYLE: CARDINAL, the window's style
  Atom exStyle;        // _WINLAYER_EXSTYLE: CARDINAL, the extended style
  Atom layered;        // _WINLAYER_LAYERED: CARDINAL[3] flags, alpha, colour key; absent until set
  Atom thread;         // _WINLAYER_THREAD: CARDINAL, the creating thread's id
  Atom className;      // _WINLAYER_CLASS: UTF8_STRING, the window class name
  Atom message;        // _WINLAYER_MESSAGE: ClientMessage type of a posted message
  Atom netWmName;      // _NET_WM_NAME
  Atom netWmPid;       // _NET_WM_PID
  Atom netWmOpacity;   // _NET_WM_WINDOW_OPACITY
  Atom netWmType;      // _NET_WM_WINDOW_TYPE
  Atom netWmTypeUtility;
  Atom netWmTypeNormal;
  Atom netWmState;     // _NET_WM_STATE: ATOM[], what pagers and task bars read
  Atom netWmStateSkipTaskbar;
  Atom netWmStateSkipPager;
  Atom netWorkArea;    // _NET_WORKAREA on the root: x, y, width, height per desktop
  Atom netCurrentDesktop;
  Atom utf8String;     // UTF8_STRING
};

// The connection, opened on first use (DISPLAY from the environment). Null
// when no display can be opened; the attempt is made once per process.
Display* OpenDisplay();

// The connection if it is already open; never opens one.
Display* CurrentDisplay();

// Topmost windows are kept above windows that other clients map or raise
// later: the root's SubstructureNotify reports those (X protocol, MapNotify
// and ConfigureNotify on the parent), to the one process that keeps the
// band of the screen (keeper.cpp). Only a process with windows of its own
// takes part, from its first window on: it reads its events, while a
// process that only looks at or changes others' windows never does, and the
// server would queue them for it without end.
void WatchRoot();

// The X connection in a thread's wait: added to `fds` unless the process
// that watches the root is letting its events gather for a few
// milliseconds.
void AddXConnection(std::vector<pollfd>& fds);
// Milliseconds until a wait must look at the connection although it has
// not become readable (the end of such a gathering, a restack put off);
// -1 for none.
int XConnectionTimeoutMs();

const Atoms& GetAtoms();
Window RootXWindow();
// How this server lets a window's input shape be emptied.
enum class InputShapeSupport { Missing, XFixes, ShapeExtension };
InputShapeSupport InputShapeKind();
// The first event code of XFixes, -1 when the server lacks it.
int FixesEventBase();

// The pixel value of a colour in the screen's default visual.
unsigned long PixelOfColor(COLORREF color);
// The colour of a pixel value of the screen's default visual.
COLORREF ColorOfPixel(unsigned long pixel);

// Holds the process-wide user lock, which serialises the use of the X
// connection and the window registry. When the outermost lock of a thread is
// released, the X events that Xlib has already read are turned into queue
// entries, so that a thread waiting in poll() is never left sleeping on
// events another thread's round trip pulled off the socket.
class XLock {
 public:
  XLock();
  ~XLock();
  XLock(const XLock&) = delete;
  XLock& operator=(const XLock&) = delete;
};

// A reply of the server as XCB hands it over, freed with free().
struct FreeReply {
  void operator()(void* reply) const { free(reply); }
};
template <typename T>
using ServerReply = std::unique_ptr<T, FreeReply>;

// Sends one request through `send` (on the Xlib connection's XCB side; it
// returns the request's sequence number, 0 when it sent nothing) and waits
// for the reply: the one wait of this layer for the server. Null when the
// request failed, the connection is gone or the reply did not come in time.
// Another client that grabs the server holds back every reply to this
// process for as long as it likes: a wait ends after a bound, and once one
// has, later ones fail at once, sending nothing, until the server has
// answered the request that ran out of time. Any thread, lock held or not.
void* AwaitReply(const std::function<unsigned int(xcb_connection_t*)>& send);
template <typename T>
ServerReply<T> AskServer(const std::function<unsigned int(xcb_connection_t*)>& send) {
  return ServerReply<T>(static_cast<T*>(AwaitReply(send)));
}

// Whether a wait for the server has run out of time and the server has not
// answered since: what was read meanwhile may be missing, not absent.
bool ServerHeldBack();

// Collects the X errors of the requests issued while it lives, or until
// Close(); the requests are made under XLock. A trap may stay open while
// other traps come and go (across a window procedure's calls, say).
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Later requests are not the trap's.
  void Close();
  // True when one of the requests failed; `sync` makes a round trip first so
  // that errors of requests without replies have arrived (and counts a
  // round trip that did not end in time as a failure).
  bool Failed(bool sync);

 private:
  Display* display_;
  unsigned long first_;
  unsigned long end_ = ~0UL;
};

// A round trip: every request of this process has been carried out by the
// server when it returns true, and other clients see its effects. False
// when the server did not answer in time.
bool SyncDisplay();

// Reads the events waiting on the connection without blocking and turns them
// into queue entries.
void PumpXEvents();

// Window properties. Each read is a round trip; false when the window does
// not exist (a BadWindow, trapped) or the property is absent.
bool ReadCardinals(Window window, Atom property, std::vector<uint32_t>* values);
bool ReadCardinal(Window window, Atom property, uint32_t* value);
bool ReadUtf8Property(Window window, Atom property, std::string* text);
void WriteCardinals(Window window, Atom property, const uint32_t* values, int count);
void WriteCardinal(Window window, Atom property, uint32_t value);
void WriteUtf8Property(Window window, Atom property, const std::string& text);

// The window's current position and outer size, fresh from the server.
struct Geometry {
  int x = 0;
  int y = 0;
  int cx = 0;
  int cy = 0;
  bool operator==(const Geometry&) const = default;
};
// *serial, when given, receives the request serial of the reading: an
// event with a lower serial was generated before it.
bool QueryGeometry(Window window, Geometry* geometry, unsigned long* serial = nullptr);

// The root's children, bottom to top, fresh from the server; false when
// the server did not answer. *serial as QueryGeometry's.
bool QueryRootChildren(std::vector<Window>* children, unsigned long* serial = nullptr);

// Whether a window is mapped; false when the server did not answer. A
// window that does not exist is not mapped.
bool QueryMapped(Window window, bool* mapped);

// The window that owns a selection, None for none; false when the server
// did not answer.
bool QuerySelectionOwner(Atom selection, Window* owner);

// Whether a window id names a window of this layer, in any process: the
// root, or a window that carries the style property.
bool IsLayerWindow(Window window);

}  // namespace winlayer::user

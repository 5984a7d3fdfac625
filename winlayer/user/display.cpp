// The X connection: opened once per process on first use, one lock around
// every use, X errors trapped by request serial, window properties, and the
// reading of events into the threads' message queues.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "user_display.h"
#include "user_windows.h"

namespace winlayer::user {
namespace {

struct Connection {
  std::once_flag opened;
  Display* display = nullptr;
  Window root = 0;
  Atoms atoms = {};
  InputShapeSupport inputShape = InputShapeSupport::Missing;
  int fixesEventBase = -1;  // -1 without XFixes
  unsigned long redMask = 0, greenMask = 0, blueMask = 0;
  bool trueColor = false;
  bool joinedBand = false;  // under the user lock
  bool lost = false;          // the server has gone (atomic)
};

Connection g_connection;
std::recursive_mutex g_userLock;

// Errors of this process's requests, with the serial of the request that
// failed (guarded by the user lock: Xlib calls the handler in the thread
// whose request it is reading the answer for, and that thread holds it).
struct ErrorRecord {
  unsigned long serial;
  int code;
};
std::vector<ErrorRecord> g_errors;
std::multiset<unsigned long> g_openTraps;  // the first serial of each open ErrorTrap
XErrorHandler g_previousHandler = nullptr;
XIOErrorHandler g_previousIoHandler = nullptr;

thread_local int t_lockDepth = 0;

// The process that watches the root batches its events: after it has
// handled some, its waits leave the connection out for a while, so that a
// stream of other windows' moves wakes it a bounded number of times, not
// once per move. A popup is answered within that time.
constexpr int64_t kRootBatchUs = 8000;
int64_t g_batchEndsUs = 0;  // under the user lock

// Records an error of our connection instead of letting Xlib end the process.
int OnXError(Display* display, XErrorEvent* error) {
  if (display != g_connection.display) return g_previousHandler ? g_previousHandler(display, error) : 0;
  g_errors.push_back({error->serial, error->error_code});
  return 0;
}

// A broken connection of ours is taken up by OnConnectionLost; Xlib's
// default handler would report it and end the process. Other connections of
// the process keep the handler they had.
int OnIoError(Display* display) {
  if (display != g_connection.display && g_previousIoHandler) return g_previousIoHandler(display);
  return 0;
}

// The server has gone, or the connection broke: called in place of Xlib's
// exit. From now on the process has no display, as one that never had one,
// and its windows hear that the session ends, as a desktop that ends tells
// its programs (WM_QUERYENDSESSION, then WM_ENDSESSION). Xlib is not called
// on the connection again.
void OnConnectionLost(Display*, void*) {
  XLock lock;
  __atomic_store_n(&g_connection.lost, true, __ATOMIC_RELEASE);
  for (const auto& record : OwnWindows()) {
    // Off every screen, nothing is left to paint: a WM_PAINT that BeginPaint
    // cannot answer would come again without end.
    FreeUpdateRegion(*record);
    record->sessionEnding = true;
    record->queue->Wake();
  }
}

// Interns every atom of the layer in one round trip.
void InternAtoms(Display* display, Atoms* atoms) {
  // The topmost band's selection, one per screen (as ICCCM manager
  // selections such as WM_S<screen> are named).
  std::string topmost = "_WINLAYER_TOPMOST_S" + std::to_string(DefaultScreen(display));
  const char* names[] = {topmost.c_str(),           "_WINLAYER_STYLE",
                         "_WINLAYER_EXSTYLE",        "_WINLAYER_LAYERED",
                         "_WINLAYER_THREAD",         "_WINLAYER_CLASS",
                         "_WINLAYER_MESSAGE",        "_NET_WM_NAME",
                         "_NET_WM_PID",              "_NET_WM_WINDOW_OPACITY",
                         "_NET_WM_WINDOW_TYPE",      "_NET_WM_WINDOW_TYPE_UTILITY",
                         "_NET_WM_WINDOW_TYPE_NORMAL", "UTF8_STRING",
                         "_NET_WM_STATE",            "_NET_WM_STATE_SKIP_TASKBAR",
                         "_NET_WM_STATE_SKIP_PAGER", "_NET_WORKAREA",
                         "_NET_CURRENT_DESKTOP"};
  Atom* slots[] = {&atoms->topmostSelection, &atoms->style,       &atoms->exStyle,      &atoms->layered,
                   &atoms->thread,           &atoms->className,   &atoms->message,      &atoms->netWmName,
                   &atoms->netWmPid,         &atoms->netWmOpacity, &atoms->netWmType,   &atoms->netWmTypeUtility,
                   &atoms->netWmTypeNormal,  &atoms->utf8String,  &atoms->netWmState,   &atoms->netWmStateSkipTaskbar,
                   &atoms->netWmStateSkipPager, &atoms->netWorkArea, &atoms->netCurrentDesktop};
  constexpr int kCount = sizeof names / sizeof names[0];
  Atom values[kCount];
  XInternAtoms(display, const_cast<char**>(names), kCount, False, values);
  for (int i = 0; i < kCount; ++i) *slots[i] = values[i];
}

// XFixes gives selection events from version 1 and sets input shapes from
// version 2 (SetWindowShapeRegion); SHAPE 1.1 sets them too (the ShapeInput
// kind).
InputShapeSupport ProbeExtensions(Display* display, int* fixesEventBase) {
  int event, error, major = 0, minor = 0;
  if (XFixesQueryExtension(display, &event, &error) && XFixesQueryVersion(display, &major, &minor) && major >= 1) {
    *fixesEventBase = event;
    if (major >= 2) return InputShapeSupport::XFixes;
  }
  if (XShapeQueryExtension(display, &event, &error) && XShapeQueryVersion(display, &major, &minor) &&
      (major > 1 || (major == 1 && minor >= 1))) {
    return InputShapeSupport::ShapeExtension;
  }
  return InputShapeSupport::Missing;
}

// Opens the connection and prepares what every later call relies on.
void Open() {
  XInitThreads();
  // No keyboard input is taken here: the keyboard extension's set-up would
  // cost round trips at every start.
  XkbIgnoreExtension(True);
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  g_previousHandler = XSetErrorHandler(OnXError);
  g_previousIoHandler = XSetIOErrorHandler(OnIoError);
  XSetIOErrorExitHandler(display, OnConnectionLost, nullptr);
  Connection& c = g_connection;
  c.root = DefaultRootWindow(display);
  InternAtoms(display, &c.atoms);
  c.inputShape = ProbeExtensions(display, &c.fixesEventBase);
  Visual* visual = DefaultVisual(display, DefaultScreen(display));
  c.trueColor = visual->c_class == TrueColor || visual->c_class == DirectColor;
  c.redMask = visual->red_mask;
  c.greenMask = visual->green_mask;
  c.blueMask = visual->blue_mask;
  XFlush(display);
  // The connection is published last: other threads test it without the lock.
  __atomic_store_n(&c.display, display, __ATOMIC_RELEASE);
}

// Scales an 8-bit channel into the bits of a visual's mask.
unsigned long Channel(BYTE value, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = __builtin_ctzl(mask);
  unsigned long max = mask >> shift;
  return ((value * max + 127) / 255) << shift;
}

// The window a structure event of the root is about: the second window of
// each such event (X protocol, the SubstructureNotify events).
Window RootEventSubject(const XEvent& event) {
  switch (event.type) {
    case CreateNotify:
      return event.xcreatewindow.window;
    case DestroyNotify:
      return event.xdestroywindow.window;
    case UnmapNotify:
      return event.xunmap.window;
    case MapNotify:
      return event.xmap.window;
    case ReparentNotify:
      return event.xreparent.window;
    case ConfigureNotify:
      return event.xconfigure.window;
    case GravityNotify:
      return event.xgravity.window;
    case CirculateNotify:
      return event.xcirculate.window;
    default:
      return None;
  }
}

// Turns one event into queue entries or a restacking request.
void HandleEvent(const XEvent& event) {
  Connection& c = g_connection;
  if (NoteKeeperEvent(event)) return;
  if (event.type == PropertyNotify) {
    // Windows of this process and those seen above them report changes of
    // their properties, for the band each is in.
    NoteExStyleChange(event.xproperty);
    // A window of this process compares on its own thread: another
    // process may have changed its extended style.
    if (event.xproperty.atom == c.atoms.exStyle) {
      std::shared_ptr<WindowRecord> record = FindOwnWindow(ToHwnd(event.xproperty.window));
      if (record && !record->exStyleCheck) {
        record->exStyleCheck = true;
        record->queue->Wake();
      }
    }
    return;
  }
  if (event.xany.window == c.root) {
    // A window was created, mapped, restacked or destroyed: the picture of
    // the stacking order follows, and a window that is not topmost may now
    // cover a topmost one.
    NoteRootEvent(event);
    // Those of this process's own windows come with the replies to its own
    // requests, and cost no wake-up.
    if (!FindOwnWindow(ToHwnd(RootEventSubject(event)))) g_batchEndsUs = MonotonicUs() + kRootBatchUs;
    return;
  }
  std::shared_ptr<WindowRecord> record = FindOwnWindow(ToHwnd(event.xany.window));
  if (!record) return;
  switch (event.type) {
    case Expose:
      AddUpdateRect(*record, event.xexpose.x, event.xexpose.y, event.xexpose.width, event.xexpose.height, true);
      record->queue->Wake();
      break;
    case ButtonPress:
    case ButtonRelease:
    case MotionNotify:
      HandlePointerEvent(record, event);
      break;
    case ConfigureNotify: {
      // Our own SetWindowPos has told the procedure already; anything else
      // is compared with a fresh reading on the owning thread. An event
      // generated before the reading the procedure heard of is stale: that
      // reading already includes it, and comparing would cost a round trip.
      if (event.xconfigure.serial < record->reportedSerial) break;
      Geometry seen{event.xconfigure.x, event.xconfigure.y, event.xconfigure.width, event.xconfigure.height};
      if (seen != record->reported && !record->geometryCheck) {
        record->geometryCheck = true;
        record->queue->Wake();
      }
      break;
    }
    case ClientMessage:
      if (event.xclient.message_type == c.atoms.message && event.xclient.format == 32) {
        const long* l = event.xclient.data.l;
        MSG message = {};
        message.hwnd = record->hwnd;
        message.message = static_cast<UINT>(l[0]);
        message.wParam = static_cast<WPARAM>((static_cast<uint64_t>(static_cast<uint32_t>(l[2])) << 32) |
                                             static_cast<uint32_t>(l[1]));
        message.lParam = static_cast<LPARAM>((static_cast<uint64_t>(static_cast<uint32_t>(l[4])) << 32) |
                                             static_cast<uint32_t>(l[3]));
        PostToQueue(*record->queue, message);
      }
      break;
    case DestroyNotify:
      if (event.xdestroywindow.window == record->xid && !record->destroying) WindowVanished(record->hwnd);
      break;
    default:
      break;
  }
}

// Handles the events Xlib holds already, and restacks the band when that
// is due; never reads the socket.
void DispatchQueuedEvents(Display* display) {
  do {
    while (XEventsQueued(display, QueuedAlready) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      HandleEvent(event);
    }
  } while (RestackIfDue());
}

}  // namespace

Display* OpenDisplay() {
  std::call_once(g_connection.opened, Open);
  return CurrentDisplay();
}

Display* CurrentDisplay() {
  if (__atomic_load_n(&g_connection.lost, __ATOMIC_ACQUIRE)) return nullptr;
  return __atomic_load_n(&g_connection.display, __ATOMIC_ACQUIRE);
}

void WatchRoot() {
  Connection& c = g_connection;
  Display* display = CurrentDisplay();
  XLock lock;
  if (c.joinedBand || !display) return;
  c.joinedBand = true;
  JoinBand(display);
}

void AddXConnection(std::vector<pollfd>& fds) {
  Display* display = CurrentDisplay();
  if (!display) return;
  XLock lock;
  if (MonotonicUs() < g_batchEndsUs) return;
  fds.push_back({ConnectionNumber(display), POLLIN, 0});
}

int XConnectionTimeoutMs() {
  if (!CurrentDisplay()) return -1;
  XLock lock;
  int64_t now = MonotonicUs();
  int64_t due = RestackDueUs();
  if (g_batchEndsUs > now && (due < 0 || g_batchEndsUs < due)) due = g_batchEndsUs;
  if (due < 0) return -1;
  // Rounded up, so that the wait never ends just before.
  return due <= now ? 0 : static_cast<int>((due - now + 999) / 1000);
}

const Atoms& GetAtoms() { return g_connection.atoms; }

Window RootXWindow() { return g_connection.root; }

InputShapeSupport InputShapeKind() { return g_connection.inputShape; }

int FixesEventBase() { return g_connection.fixesEventBase; }

unsigned long PixelOfColor(COLORREF color) {
  const Connection& c = g_connection;
  if (!c.trueColor) {
    // Without a true-colour visual, the nearer of black and white.
    Display* display = CurrentDisplay();
    int screen = DefaultScreen(display);
    int luma = GetRValue(color) * 3 + GetGValue(color) * 6 + GetBValue(color);
    return luma >= 1275 ? WhitePixel(display, screen) : BlackPixel(display, screen);
  }
  return Channel(GetRValue(color), c.redMask) | Channel(GetGValue(color), c.greenMask) |
         Channel(GetBValue(color), c.blueMask);
}

// Reads an 8-bit channel out of the bits of a visual's mask.
BYTE ChannelValue(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = __builtin_ctzl(mask);
  unsigned long max = mask >> shift;
  return static_cast<BYTE>((((pixel & mask) >> shift) * 255 + max / 2) / max);
}

COLORREF ColorOfPixel(unsigned long pixel) {
  const Connection& c = g_connection;
  if (!c.trueColor) {
    Display* display = CurrentDisplay();
    return pixel == WhitePixel(display, DefaultScreen(display)) ? RGB(255, 255, 255) : RGB(0, 0, 0);
  }
  return RGB(ChannelValue(pixel, c.redMask), ChannelValue(pixel, c.greenMask), ChannelValue(pixel, c.blueMask));
}

XLock::XLock() {
  g_userLock.lock();
  ++t_lockDepth;
}

XLock::~XLock() {
  Display* display = CurrentDisplay();
  if (t_lockDepth == 1 && display) DispatchQueuedEvents(display);
  --t_lockDepth;
  g_userLock.unlock();
}

ErrorTrap::ErrorTrap(Display* display) : display_(display) {
  std::lock_guard<std::recursive_mutex> guard(g_userLock);
  first_ = NextRequest(display);
  // Errors that no open trap covers are nobody's now.
  unsigned long oldest = g_openTraps.empty() ? first_ : std::min(first_, *g_openTraps.begin());
  std::erase_if(g_errors, [oldest](const ErrorRecord& error) { return error.serial < oldest; });
  g_openTraps.insert(first_);
}

ErrorTrap::~ErrorTrap() {
  std::lock_guard<std::recursive_mutex> guard(g_userLock);
  g_openTraps.erase(g_openTraps.find(first_));
}

void ErrorTrap::Close() {
  std::lock_guard<std::recursive_mutex> guard(g_userLock);
  end_ = NextRequest(display_);
}

bool ErrorTrap::Failed(bool sync) {
  std::lock_guard<std::recursive_mutex> guard(g_userLock);
  if (sync) XSync(display_, False);
  bool failed = false;
  std::erase_if(g_errors, [this, &failed](const ErrorRecord& error) {
    if (error.serial < first_ || error.serial >= end_) return false;
    failed = true;
    return true;
  });
  return failed;
}

void PumpXEvents() {
  Display* display = CurrentDisplay();
  if (!display) return;
  XLock lock;
  // Flushes, then reads what the socket holds without blocking; the lock's
  // release hands the events to the queues.
  XEventsQueued(display, QueuedAfterFlush);
}

void SyncDisplay() {
  Display* display = CurrentDisplay();
  if (!display) return;
  XLock lock;
  XSync(display, False);
}

namespace {

// A property as XGetWindowProperty returns it, freed with the value.
struct PropertyValue {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned char* data = nullptr;
  PropertyValue() = default;
  PropertyValue(const PropertyValue&) = delete;
  PropertyValue& operator=(const PropertyValue&) = delete;
  ~PropertyValue() {
    if (data) XFree(data);
  }
};

// Reads up to `length` 32-bit units of a property of the requested type,
// with X errors trapped; false when the request failed.
bool FetchProperty(Window window, Atom property, long length, Atom requested, PropertyValue* value) {
  Display* display = OpenDisplay();
  if (!display || window == 0) return false;
  XLock lock;
  unsigned long after = 0;
  ErrorTrap trap(display);
  int status = XGetWindowProperty(display, window, property, 0, length, False, requested, &value->type,
                                  &value->format, &value->count, &after, &value->data);
  trap.Failed(false);
  return status == Success;
}

}  // namespace

bool ReadCardinals(Window window, Atom property, std::vector<uint32_t>* values) {
  PropertyValue value;
  if (!FetchProperty(window, property, 64, XA_CARDINAL, &value)) return false;
  bool found = value.type == XA_CARDINAL && value.format == 32 && value.data != nullptr;
  values->clear();
  if (found) {
    // Format 32 data comes as an array of long (Xlib convention).
    const long* items = reinterpret_cast<const long*>(value.data);
    for (unsigned long i = 0; i < value.count; ++i) values->push_back(static_cast<uint32_t>(items[i]));
  }
  return found;
}

bool ReadCardinal(Window window, Atom property, uint32_t* value) {
  std::vector<uint32_t> values;
  if (!ReadCardinals(window, property, &values) || values.empty()) return false;
  *value = values[0];
  return true;
}

bool ReadUtf8Property(Window window, Atom property, std::string* text) {
  PropertyValue value;
  if (!FetchProperty(window, property, 1 << 16, AnyPropertyType, &value)) return false;
  bool found = value.type != None && value.format == 8 && value.data != nullptr;
  if (found) text->assign(reinterpret_cast<const char*>(value.data), value.count);
  return found;
}

void WriteCardinals(Window window, Atom property, const uint32_t* values, int count) {
  Display* display = CurrentDisplay();
  if (!display) return;
  XLock lock;
  std::vector<long> items(values, values + count);
  XChangeProperty(display, window, property, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(items.data()), count);
}

void WriteCardinal(Window window, Atom property, uint32_t value) { WriteCardinals(window, property, &value, 1); }

void WriteUtf8Property(Window window, Atom property, const std::string& text) {
  Display* display = CurrentDisplay();
  if (!display) return;
  XLock lock;
  XChangeProperty(display, window, property, g_connection.atoms.utf8String, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
}

bool QueryGeometry(Window window, Geometry* geometry, unsigned long* serial) {
  Display* display = OpenDisplay();
  if (!display || window == 0) return false;
  XLock lock;
  ErrorTrap trap(display);
  Window root;
  int x, y;
  unsigned int width, height, border, depth;
  if (serial) *serial = NextRequest(display);
  Status status = XGetGeometry(display, window, &root, &x, &y, &width, &height, &border, &depth);
  if (trap.Failed(false) || !status) return false;
  // Windows of this layer are children of the root, without border: the
  // position is in screen coordinates and the size is the outer size.
  *geometry = {x, y, static_cast<int>(width), static_cast<int>(height)};
  return true;
}

bool IsLayerWindow(Window window) {
  if (window == 0 || !OpenDisplay()) return false;
  if (window == g_connection.root) return true;
  uint32_t style;
  return ReadCardinal(window, g_connection.atoms.style, &style);
}

}  // namespace winlayer::user

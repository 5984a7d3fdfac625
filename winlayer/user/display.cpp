// The X connection: opened once per process on first use, one lock around
// every use, X errors trapped by request serial, window properties, and the
// reading of events into the threads' message queues.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cerrno>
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

// A wait for a reply ends after this long. The server answers in far less
// even when loaded; one that another client has grabbed answers nothing
// until the grab ends, which may be never.
constexpr int64_t kReplyWaitUs = 1000 * 1000;

// The waits for the server (under the user lock): the request whose reply
// did not come in time, until the server answers it, and the last request
// sent through XCB, which Xlib's own count of requests does not see.
bool g_heldBack = false;
unsigned int g_unanswered = 0;
unsigned int g_lastXcbRequest = 0;

// Records an error of our connection instead of letting Xlib end the
// process. An error that no trap is waiting for is of a request whose
// caller does not ask; it is dropped, so that such errors never pile up.
int OnXError(Display* display, XErrorEvent* error) {
  if (display != g_connection.display) return g_previousHandler ? g_previousHandler(display, error) : 0;
  if (!g_openTraps.empty()) g_errors.push_back({error->serial, error->error_code});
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
  // Any client may send any event to any window, and the server marks
  // what it passes on for a client (X protocol, SendEvent): only the
  // server's own events say what happened. A ClientMessage only ever comes
  // from a client, and is taken for what it is, a message from outside.
  if (event.xany.send_event && event.type != ClientMessage) return;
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
        // A message that another process posted (PostMessageW), in 32-bit
        // halves: the number, then wParam and lParam, low half first.
        const long* l = event.xclient.data.l;
        auto join = [](long low, long high) {
          return (static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | static_cast<uint32_t>(low);
        };
        PostFromAnotherProcess(*record, static_cast<UINT>(l[0]), static_cast<WPARAM>(join(l[1], l[2])),
                               static_cast<LPARAM>(join(l[3], l[4])));
      }
      break;
    case DestroyNotify:
      if (event.xdestroywindow.window == record->xid && !record->destroying) WindowVanished(record);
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

namespace {

// An XCB sequence number (32 bits) as Xlib counts requests (an unsigned
// long that does not wrap): the nearest such count to Xlib's own.
unsigned long WidenSequence(Display* display, unsigned int sequence) {
  unsigned long next = NextRequest(display);
  unsigned long wide = (next & ~0xFFFFFFFFUL) | sequence;
  if (wide + 0x80000000UL < next) {
    wide += 0x100000000UL;
  } else if (wide > next + 0x80000000UL && wide >= 0x100000000UL) {
    wide -= 0x100000000UL;
  }
  return wide;
}

// Waits for the reply to one request, to the deadline; the reply, or null
// with *answered telling whether the server has answered (an error, a
// closed connection) or not yet. A request sent just now cannot have been
// answered: the wait starts with the poll.
void* WaitForReply(xcb_connection_t* connection, unsigned int sequence, int64_t deadlineUs, bool justSent,
                   bool* answered) {
  for (bool look = !justSent;; look = true) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    // Reads what the socket holds without blocking; 1 once the request is
    // answered (with a reply, an error, or a connection that broke).
    if (look && xcb_poll_for_reply(connection, sequence, &reply, &error)) {
      free(error);
      *answered = true;
      return reply;
    }
    int64_t left = deadlineUs - MonotonicUs();
    if (left <= 0) {
      *answered = false;
      return nullptr;
    }
    pollfd fd = {xcb_get_file_descriptor(connection), POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>((left + 999) / 1000)) < 0 && errno != EINTR) {
      *answered = false;
      return nullptr;
    }
  }
}

// Whether the server has answered the request that last ran out of time
// (under the user lock); reads without blocking.
bool ServerAnswered(xcb_connection_t* connection) {
  if (!g_heldBack) return true;
  bool answered = false;
  free(WaitForReply(connection, g_unanswered, 0, false, &answered));
  if (answered) g_heldBack = false;
  return answered;
}

}  // namespace

void* AwaitReply(const std::function<unsigned int(xcb_connection_t*)>& send) {
  Display* display = CurrentDisplay();
  if (!display) return nullptr;
  XLock lock;
  xcb_connection_t* connection = XGetXCBConnection(display);
  if (!ServerAnswered(connection)) return nullptr;
  unsigned int sequence = send(connection);
  if (sequence == 0) return nullptr;
  g_lastXcbRequest = sequence;
  xcb_flush(connection);
  bool answered = false;
  void* reply = WaitForReply(connection, sequence, MonotonicUs() + kReplyWaitUs, true, &answered);
  if (!answered) {
    g_heldBack = true;
    g_unanswered = sequence;
  }
  // Events and errors read on the way wait in XCB's queue: Xlib takes them
  // (errors go to the handler), and the lock's release hands the events on.
  XEventsQueued(display, QueuedAfterReading);
  return reply;
}

bool ServerHeldBack() {
  XLock lock;
  return g_heldBack;
}

namespace {

// The serial of the next request, also when the last ones went out through
// XCB: Xlib learns of those only when it sends again.
unsigned long NextSerial(Display* display) {
  return std::max(NextRequest(display), WidenSequence(display, g_lastXcbRequest) + 1);
}

}  // namespace

ErrorTrap::ErrorTrap(Display* display) : display_(display) {
  std::lock_guard<std::recursive_mutex> guard(g_userLock);
  first_ = NextSerial(display);
  // Errors that no open trap covers are nobody's now.
  unsigned long oldest = g_openTraps.empty() ? first_ : std::min(first_, *g_openTraps.begin());
  std::erase_if(g_errors, [oldest](const ErrorRecord& error) { return error.serial < oldest; });
  g_openTraps.insert(first_);
}

ErrorTrap::~ErrorTrap() {
  std::lock_guard<std::recursive_mutex> guard(g_userLock);
  g_openTraps.erase(g_openTraps.find(first_));
  if (g_openTraps.empty()) g_errors.clear();
}

void ErrorTrap::Close() {
  std::lock_guard<std::recursive_mutex> guard(g_userLock);
  end_ = NextSerial(display_);
}

bool ErrorTrap::Failed(bool sync) {
  std::lock_guard<std::recursive_mutex> guard(g_userLock);
  if (sync && !SyncDisplay()) return true;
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

bool SyncDisplay() {
  // GetInputFocus is the cheapest request with a reply (Xlib's XSync
  // sends it too).
  return AskServer<xcb_get_input_focus_reply_t>(
             [](xcb_connection_t* connection) { return xcb_get_input_focus(connection).sequence; }) != nullptr;
}

namespace {

// Reads up to `length` 32-bit units of a property of the requested type
// (AnyPropertyType: of any); null when the window does not exist or the
// server did not answer. Its value is the other client's: only its type,
// format and length as the server gives them are believed.
ServerReply<xcb_get_property_reply_t> FetchProperty(Window window, Atom property, uint32_t length, Atom requested) {
  if (!OpenDisplay() || window == 0) return nullptr;
  return AskServer<xcb_get_property_reply_t>([&](xcb_connection_t* connection) {
    return xcb_get_property(connection, 0, static_cast<xcb_window_t>(window), static_cast<xcb_atom_t>(property),
                            static_cast<xcb_atom_t>(requested), 0, length)
        .sequence;
  });
}

}  // namespace

bool ReadCardinals(Window window, Atom property, std::vector<uint32_t>* values) {
  ServerReply<xcb_get_property_reply_t> reply = FetchProperty(window, property, 64, XA_CARDINAL);
  values->clear();
  if (!reply || reply->type != XA_CARDINAL || reply->format != 32) return false;
  const auto* items = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
  int count = xcb_get_property_value_length(reply.get()) / 4;
  values->assign(items, items + count);
  return true;
}

bool ReadCardinal(Window window, Atom property, uint32_t* value) {
  std::vector<uint32_t> values;
  if (!ReadCardinals(window, property, &values) || values.empty()) return false;
  *value = values[0];
  return true;
}

bool ReadUtf8Property(Window window, Atom property, std::string* text) {
  ServerReply<xcb_get_property_reply_t> reply = FetchProperty(window, property, 1 << 16, AnyPropertyType);
  if (!reply || reply->type == None || reply->format != 8) return false;
  text->assign(static_cast<const char*>(xcb_get_property_value(reply.get())),
               static_cast<size_t>(xcb_get_property_value_length(reply.get())));
  return true;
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
  unsigned int sequence = 0;
  ServerReply<xcb_get_geometry_reply_t> reply =
      AskServer<xcb_get_geometry_reply_t>([&](xcb_connection_t* connection) {
        return sequence = xcb_get_geometry(connection, static_cast<xcb_drawable_t>(window)).sequence;
      });
  if (!reply) return false;
  if (serial) *serial = WidenSequence(display, sequence);
  // Windows of this layer are children of the root, without border: the
  // position is in screen coordinates and the size is the outer size.
  *geometry = {reply->x, reply->y, reply->width, reply->height};
  return true;
}

bool QueryRootChildren(std::vector<Window>* children, unsigned long* serial) {
  Display* display = OpenDisplay();
  if (!display) return false;
  XLock lock;
  unsigned int sequence = 0;
  ServerReply<xcb_query_tree_reply_t> tree = AskServer<xcb_query_tree_reply_t>([&](xcb_connection_t* connection) {
    return sequence = xcb_query_tree(connection, static_cast<xcb_window_t>(g_connection.root)).sequence;
  });
  if (!tree) return false;
  if (serial) *serial = WidenSequence(display, sequence);
  const xcb_window_t* ids = xcb_query_tree_children(tree.get());
  children->assign(ids, ids + xcb_query_tree_children_length(tree.get()));
  return true;
}

bool QueryMapped(Window window, bool* mapped) {
  if (!OpenDisplay()) return false;
  ServerReply<xcb_get_window_attributes_reply_t> attributes =
      AskServer<xcb_get_window_attributes_reply_t>([&](xcb_connection_t* connection) {
        return xcb_get_window_attributes(connection, static_cast<xcb_window_t>(window)).sequence;
      });
  // No reply and no wait that ran out: the window does not exist.
  if (!attributes && ServerHeldBack()) return false;
  *mapped = attributes && attributes->map_state != XCB_MAP_STATE_UNMAPPED;
  return true;
}

bool QuerySelectionOwner(Atom selection, Window* owner) {
  if (!OpenDisplay()) return false;
  ServerReply<xcb_get_selection_owner_reply_t> reply =
      AskServer<xcb_get_selection_owner_reply_t>([&](xcb_connection_t* connection) {
        return xcb_get_selection_owner(connection, static_cast<xcb_atom_t>(selection)).sequence;
      });
  if (!reply) return false;
  *owner = reply->owner;
  return true;
}

bool IsLayerWindow(Window window) {
  if (window == 0 || !OpenDisplay()) return false;
  if (window == g_connection.root) return true;
  uint32_t style;
  return ReadCardinal(window, g_connection.atoms.style, &style);
}

}  // namespace winlayer::user

// The topmost band: the picture of the stacking order of the root's
// children that the process watching the root keeps from the structure
// events the server sends it, and the raising of topmost windows when a
// window that is not topmost has come above them. Another window's move
// costs no request: only a change of the order above a topmost window does,
// and each window's band is read from the server once, then followed
// through its property events.
#include <X11/Xatom.h>

#include <list>
#include <unordered_map>

#include "user_windows.h"

namespace winlayer::user {
namespace {

enum class Band : uint8_t { Unknown, Ordinary, Topmost };
enum class Mapping : uint8_t { Unknown, Unmapped, Mapped };

struct StackEntry {
  Window id;
  Mapping mapping;
  Band band = Band::Unknown;
  bool selected = false;  // another process's window whose property events this process asked for
};

// Everything below is guarded by the user lock.
std::list<StackEntry> g_stack;  // bottom to top
std::unordered_map<Window, std::list<StackEntry>::iterator> g_index;
bool g_rootWatched = false;  // its structure events come to this process
bool g_modelKept = false;
// Root events generated before the tree was read are already in it.
unsigned long g_modelSerial = 0;
bool g_restackWanted = false;

// The back-off against a client that raises itself whenever the band
// covers it: a restack that the same window makes necessary again within
// kContestUs of the last one waits twice as long as the one before (from
// kFirstBackoffUs up to kMaxBackoffUs), so that the band still comes back,
// at a bounded rate. Another window, or a pause, starts afresh.
constexpr int64_t kFirstBackoffUs = 16000;
constexpr int64_t kMaxBackoffUs = 500000;
constexpr int64_t kContestUs = 2 * kMaxBackoffUs;
int64_t g_lastRestackUs = 0;
Window g_lastCoverer = None;
int64_t g_backoffUs = 0;

StackEntry* Find(Window window) {
  auto it = g_index.find(window);
  return it == g_index.end() ? nullptr : &*it->second;
}

void Remove(Window window) {
  auto it = g_index.find(window);
  if (it == g_index.end()) return;
  g_stack.erase(it->second);
  g_index.erase(it);
}

// Puts a window right above `sibling`; at the bottom for None, and at the
// top when the sibling is unknown here.
void PlaceAbove(Window window, Window sibling, Mapping mapping) {
  if (sibling == window) return;  // already there (a top window put on top)
  StackEntry entry{window, mapping};
  if (auto it = g_index.find(window); it != g_index.end()) {
    entry = *it->second;
    g_stack.erase(it->second);
  }
  std::list<StackEntry>::iterator position = g_stack.end();
  if (sibling == None) {
    position = g_stack.begin();
  } else if (auto below = g_index.find(sibling); below != g_index.end()) {
    position = std::next(below->second);
  }
  g_index[window] = g_stack.insert(position, entry);
}

// The window right below, None at the bottom.
Window WindowBelow(Window window) {
  auto it = g_index.find(window);
  if (it == g_index.end() || it->second == g_stack.begin()) return None;
  return std::prev(it->second)->id;
}

// Whether a window carries WS_EX_TOPMOST in its extended style property;
// a window without the property is not of this layer.
Band BandNow(Window window, bool* layer) {
  uint32_t exStyle = 0;
  *layer = ReadCardinal(window, GetAtoms().exStyle, &exStyle);
  return *layer && (exStyle & WS_EX_TOPMOST) ? Band::Topmost : Band::Ordinary;
}

bool IsMapped(StackEntry& entry) {
  if (entry.mapping == Mapping::Unknown) {
    // Only windows that existed before the tree was read (once each; again
    // when the server held the answer back).
    bool mapped = false;
    if (!QueryMapped(entry.id, &mapped)) return false;
    entry.mapping = mapped ? Mapping::Mapped : Mapping::Unmapped;
  }
  return entry.mapping == Mapping::Mapped;
}

// Whether the window is in the topmost band: read once, then kept current
// by PropertyNotify. A window of another process is asked for its property
// events before the reading, so that no later change is missed, and let go
// again when it turns out not to be a window of this layer, which never
// joins the band (the layer writes its properties before it maps a window).
Band BandOf(StackEntry& entry) {
  if (entry.band != Band::Unknown) return entry.band;
  Display* display = CurrentDisplay();
  XLock lock;
  // This process's own windows ask for property events when created.
  bool own = FindOwnWindow(ToHwnd(entry.id)) != nullptr;
  if (!own && !entry.selected) {
    ErrorTrap trap(display);
    XSelectInput(display, entry.id, PropertyChangeMask);
    trap.Failed(false);
    entry.selected = true;
  }
  bool layer = false;
  Band band = BandNow(entry.id, &layer);
  // A reading that the server held back says nothing: it is made again.
  if (ServerHeldBack()) return band;
  entry.band = band;
  if (!layer && entry.selected) {
    ErrorTrap trap(display);
    XSelectInput(display, entry.id, NoEventMask);
    trap.Failed(false);
    entry.selected = false;
  }
  return entry.band;
}

// A mapped window that may be outside the topmost band: where it now
// stands, it may cover a topmost window.
bool MayCover(const StackEntry& entry) {
  return entry.mapping != Mapping::Unmapped && entry.band != Band::Topmost;
}

// The highest topmost window below the highest window that is not, from
// the top down, with `except` left out; None when the band is empty.
template <typename Windows, typename IsMappedFn, typename BandFn>
Window LowestOfBand(Windows top, Windows bottom, Window except, IsMappedFn mapped, BandFn band) {
  Window lowest = None;
  for (auto it = top; it != bottom; ++it) {
    if (*it == except || !mapped(*it)) continue;
    if (band(*it) != Band::Topmost) break;
    lowest = *it;
  }
  return lowest;
}

}  // namespace

void StartStackModel(Display* display) {
  XLock lock;
  if (g_modelKept) return;
  // Asked for before the tree is read, so that no change is missed.
  if (!g_rootWatched) XSelectInput(display, RootXWindow(), SubstructureNotifyMask);
  g_rootWatched = true;
  unsigned long serial = 0;
  std::vector<Window> children;
  // Without an answer the picture is started again at the next root event.
  if (!QueryRootChildren(&children, &serial)) return;
  g_modelSerial = serial;
  g_modelKept = true;
  Window below = None;
  for (Window child : children) {
    PlaceAbove(child, below, Mapping::Unknown);
    below = child;
  }
}

void StopStackModel(Display* display) {
  XLock lock;
  if (!g_rootWatched) return;
  XSelectInput(display, RootXWindow(), NoEventMask);
  g_rootWatched = false;
  ErrorTrap trap(display);
  for (const StackEntry& entry : g_stack) {
    if (entry.selected) XSelectInput(display, entry.id, NoEventMask);
  }
  trap.Failed(false);
  g_stack.clear();
  g_index.clear();
  g_modelKept = false;
  g_restackWanted = false;
}

void NoteRootEvent(const XEvent& event) {
  // A picture whose start the server held back is started now.
  if (g_rootWatched && !g_modelKept) g_restackWanted = true;
  if (!g_modelKept || event.xany.serial < g_modelSerial) return;
  bool mayCover = false;
  switch (event.type) {
    case CreateNotify:
      // A new window is created unmapped, on top of its siblings.
      PlaceAbove(event.xcreatewindow.window, g_stack.empty() ? None : g_stack.back().id, Mapping::Unmapped);
      break;
    case DestroyNotify:
      Remove(event.xdestroywindow.window);
      break;
    case ReparentNotify:
      // A mapped window is unmapped before it changes parent and mapped
      // again after it (X protocol, ReparentWindow).
      if (event.xreparent.parent == RootXWindow()) {
        PlaceAbove(event.xreparent.window, g_stack.empty() ? None : g_stack.back().id, Mapping::Unmapped);
      } else {
        Remove(event.xreparent.window);
      }
      break;
    case MapNotify:
      if (StackEntry* entry = Find(event.xmap.window)) {
        entry->mapping = Mapping::Mapped;
        mayCover = MayCover(*entry);
      }
      break;
    case UnmapNotify:
      if (StackEntry* entry = Find(event.xunmap.window)) entry->mapping = Mapping::Unmapped;
      break;
    case ConfigureNotify: {
      // `above` is the sibling the window now sits on: a move or a resize
      // leaves it as it was, and then nothing changed in the order.
      Window window = event.xconfigure.window;
      StackEntry* entry = Find(window);
      if (!entry || WindowBelow(window) == event.xconfigure.above) break;
      PlaceAbove(window, event.xconfigure.above, entry->mapping);
      mayCover = MayCover(*Find(window));
      break;
    }
    case CirculateNotify: {
      Window window = event.xcirculate.window;
      StackEntry* entry = Find(window);
      if (!entry) break;
      bool top = event.xcirculate.place == PlaceOnTop;
      PlaceAbove(window, top ? g_stack.back().id : None, entry->mapping);
      mayCover = top && MayCover(*Find(window));
      break;
    }
    default:
      break;
  }
  if (mayCover) g_restackWanted = true;
}

void NoteExStyleChange(const XPropertyEvent& event) {
  if (event.atom != GetAtoms().exStyle) return;
  StackEntry* entry = Find(event.window);
  if (!entry) return;
  // Read again when it matters: it may have left the band, or joined it.
  entry->band = Band::Unknown;
  if (entry->mapping != Mapping::Unmapped) g_restackWanted = true;
}

void RestackSoon() { g_restackWanted = g_rootWatched; }

int64_t RestackDueUs() {
  if (!g_restackWanted) return -1;
  return g_backoffUs ? g_lastRestackUs + g_backoffUs : 0;
}

bool RestackIfDue() {
  int64_t due = RestackDueUs();
  if (due < 0 || (due > 0 && MonotonicUs() < due)) return false;
  g_restackWanted = false;
  Display* display = CurrentDisplay();
  if (!display || !g_rootWatched) return false;
  XLock lock;
  StartStackModel(display);
  if (!g_modelKept) return false;
  // The keeper keeps every topmost window of the layer; without one, each
  // process keeps its own.
  const bool wholeBand = KeepsTheBand();
  size_t ownLeft = OwnWindows().size();
  // From the top down: the topmost windows in scope, top first, down to the
  // lowest one that a window outside the band covers, and the highest such
  // window. Without a keeper the walk ends at this process's lowest window.
  std::vector<Window> band;
  size_t covered = 0;
  Window coverer = None;
  for (auto it = g_stack.rbegin(); it != g_stack.rend() && (wholeBand || ownLeft > 0); ++it) {
    bool own = FindOwnWindow(ToHwnd(it->id)) != nullptr;
    if (own) --ownLeft;
    if (!IsMapped(*it)) continue;
    if (BandOf(*it) == Band::Ordinary) {
      if (coverer == None) coverer = it->id;
    } else if (wholeBand || own) {
      band.push_back(it->id);
      if (coverer != None) covered = band.size();
    }
  }
  if (covered == 0) return true;
  int64_t now = MonotonicUs();
  bool contested = coverer == g_lastCoverer && now - g_lastRestackUs < kContestUs;
  g_backoffUs = contested ? std::min(g_backoffUs ? 2 * g_backoffUs : kFirstBackoffUs, kMaxBackoffUs) : 0;
  g_lastRestackUs = now;
  g_lastCoverer = coverer;
  // Lowest first, the uncovered ones above them included, so that the band
  // keeps its order.
  ErrorTrap trap(display);
  for (size_t i = covered; i-- > 0;) XRaiseWindow(display, band[i]);
  trap.Failed(false);
  XFlush(display);
  return true;
}

Window LowestTopmostWindow(Window except) {
  Display* display = CurrentDisplay();
  if (!display) return None;
  XLock lock;
  if (g_modelKept) {
    std::vector<Window> stack;
    for (const StackEntry& entry : g_stack) stack.push_back(entry.id);
    return LowestOfBand(stack.rbegin(), stack.rend(), except,
                        [](Window window) { return IsMapped(*Find(window)); },
                        [](Window window) { return BandOf(*Find(window)); });
  }
  // No picture here: the order as the server has it now.
  std::vector<Window> stack;
  if (!QueryRootChildren(&stack)) return None;
  return LowestOfBand(stack.rbegin(), stack.rend(), except,
                      [](Window window) {
                        bool mapped = false;
                        return QueryMapped(window, &mapped) && mapped;
                      },
                      [](Window window) {
                        bool layer;
                        return BandNow(window, &layer);
                      });
}

}  // namespace winlayer::user

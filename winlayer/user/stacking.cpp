// The topmost band: this process's picture of the stacking order of the
// root's children, kept from the structure events the server sends anyway,
// and the raising of this process's topmost windows when a window that is
// not topmost has come above them. Another window's move costs no request:
// only a change of the order above one of this process's topmost windows
// does, and each window's band is read from the server once, then followed
// through its property events.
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
  bool watched = false;  // its property events come to this process
};

// Everything below is guarded by the user lock.
std::list<StackEntry> g_stack;  // bottom to top
std::unordered_map<Window, std::list<StackEntry>::iterator> g_index;
bool g_modelKept = false;
// Root events generated before the tree was read are already in it.
unsigned long g_modelSerial = 0;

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

bool IsMapped(StackEntry& entry) {
  if (entry.mapping == Mapping::Unknown) {
    // Only windows that existed before the tree was read (once each).
    XWindowAttributes attributes;
    Display* display = CurrentDisplay();
    XLock lock;
    ErrorTrap trap(display);
    bool known = XGetWindowAttributes(display, entry.id, &attributes) != 0;
    trap.Failed(false);
    entry.mapping = known && attributes.map_state != IsUnmapped ? Mapping::Mapped : Mapping::Unmapped;
  }
  return entry.mapping == Mapping::Mapped;
}

// Whether the window is in the topmost band (WS_EX_TOPMOST in its extended
// style property): read once, then kept current by PropertyNotify.
Band BandOf(StackEntry& entry) {
  if (entry.band != Band::Unknown) return entry.band;
  Display* display = CurrentDisplay();
  XLock lock;
  if (!entry.watched) {
    // Asked for before the reading, so that no later change is missed.
    // This process's own windows ask for property events when created.
    if (!FindOwnWindow(ToHwnd(entry.id))) {
      ErrorTrap trap(display);
      XSelectInput(display, entry.id, PropertyChangeMask);
      trap.Failed(false);
    }
    entry.watched = true;
  }
  uint32_t exStyle = 0;
  bool topmost = ReadCardinal(entry.id, GetAtoms().exStyle, &exStyle) && (exStyle & WS_EX_TOPMOST);
  entry.band = topmost ? Band::Topmost : Band::Ordinary;
  return entry.band;
}

// A mapped window that may be outside the topmost band: where it now
// stands, it may cover one of this process's topmost windows.
bool MayCover(const StackEntry& entry) {
  return entry.mapping != Mapping::Unmapped && entry.band != Band::Topmost;
}

}  // namespace

void StartStackModel(Display* display) {
  XLock lock;
  if (g_modelKept) return;
  ErrorTrap trap(display);
  Window rootReturn, parent;
  Window* children = nullptr;
  unsigned int count = 0;
  g_modelSerial = NextRequest(display);
  Status status = XQueryTree(display, RootXWindow(), &rootReturn, &parent, &children, &count);
  trap.Failed(false);
  if (!status) return;
  g_modelKept = true;
  for (unsigned int i = 0; i < count; ++i) PlaceAbove(children[i], i ? children[i - 1] : None, Mapping::Unknown);
  if (children) XFree(children);
}

bool NoteRootEvent(const XEvent& event) {
  if (!g_modelKept || event.xany.serial < g_modelSerial) return false;
  switch (event.type) {
    case CreateNotify:
      // A new window is created unmapped, on top of its siblings.
      PlaceAbove(event.xcreatewindow.window, g_stack.empty() ? None : g_stack.back().id, Mapping::Unmapped);
      return false;
    case DestroyNotify:
      Remove(event.xdestroywindow.window);
      return false;
    case ReparentNotify:
      // A mapped window is unmapped before it changes parent and mapped
      // again after it (X protocol, ReparentWindow).
      if (event.xreparent.parent == RootXWindow()) {
        PlaceAbove(event.xreparent.window, g_stack.empty() ? None : g_stack.back().id, Mapping::Unmapped);
      } else {
        Remove(event.xreparent.window);
      }
      return false;
    case MapNotify: {
      StackEntry* entry = Find(event.xmap.window);
      if (!entry) return false;
      entry->mapping = Mapping::Mapped;
      return MayCover(*entry);
    }
    case UnmapNotify:
      if (StackEntry* entry = Find(event.xunmap.window)) entry->mapping = Mapping::Unmapped;
      return false;
    case ConfigureNotify: {
      // `above` is the sibling the window now sits on: a move or a resize
      // leaves it as it was, and then nothing changed in the order.
      Window window = event.xconfigure.window;
      StackEntry* entry = Find(window);
      if (!entry || WindowBelow(window) == event.xconfigure.above) return false;
      PlaceAbove(window, event.xconfigure.above, entry->mapping);
      return MayCover(*Find(window));
    }
    case CirculateNotify: {
      Window window = event.xcirculate.window;
      StackEntry* entry = Find(window);
      if (!entry) return false;
      bool top = event.xcirculate.place == PlaceOnTop;
      PlaceAbove(window, top ? g_stack.back().id : None, entry->mapping);
      return top && MayCover(*Find(window));
    }
    default:
      return false;
  }
}

bool NoteExStyleChange(const XPropertyEvent& event) {
  if (event.atom != GetAtoms().exStyle) return false;
  StackEntry* entry = Find(event.window);
  if (!entry) return false;
  // Read again when it matters: it may have left the band.
  entry->band = Band::Unknown;
  return entry->mapping != Mapping::Unmapped;
}

void RestackTopmost() {
  Display* display = CurrentDisplay();
  if (!display) return;
  XLock lock;
  if (!g_modelKept) return;
  size_t ownLeft = OwnWindows().size();
  bool coveredByOrdinary = false;
  std::vector<Window> rise;
  // From the top down to this process's lowest window; a band is read only
  // for a mapped window above one of this process's windows.
  for (auto it = g_stack.rbegin(); it != g_stack.rend() && ownLeft > 0; ++it) {
    bool own = FindOwnWindow(ToHwnd(it->id)) != nullptr;
    if (own) --ownLeft;
    if (!IsMapped(*it)) continue;
    Band band = BandOf(*it);
    if (band == Band::Ordinary) {
      coveredByOrdinary = true;
    } else if (own && coveredByOrdinary) {
      rise.push_back(it->id);
    }
  }
  if (rise.empty()) return;
  // Lowest first, so that they keep their order among themselves.
  ErrorTrap trap(display);
  for (auto it = rise.rbegin(); it != rise.rend(); ++it) XRaiseWindow(display, *it);
  trap.Failed(false);
  XFlush(display);
}

Window LowestTopmostWindow(Window except) {
  XLock lock;
  if (!g_modelKept) return None;
  Window lowest = None;
  for (auto it = g_stack.rbegin(); it != g_stack.rend(); ++it) {
    if (it->id == except || !IsMapped(*it)) continue;
    if (BandOf(*it) != Band::Topmost) break;
    lowest = it->id;
  }
  return lowest;
}

}  // namespace winlayer::user

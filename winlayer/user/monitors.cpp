// Display monitors: their layout on the X screen, the metrics and work area
// that follow from it, and the calls that name a monitor.
#include <xcb/xinerama.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "user_windows.h"

namespace winlayer::user {
namespace {

// Whether the server has the Xinerama extension and it is active. XCB
// learns of an extension with a round trip of its own, which would wait
// without a bound: the question goes ahead of a bounded round trip, once,
// and is answered when that one is.
bool XineramaActive() {
  static bool asked = false;  // guarded by the user lock
  XLock lock;
  if (!asked) {
    asked = AskServer<xcb_get_input_focus_reply_t>([](xcb_connection_t* connection) {
              xcb_prefetch_extension_data(connection, &xcb_xinerama_id);
              return xcb_get_input_focus(connection).sequence;
            }) != nullptr;
    if (!asked) return false;
  }
  ServerReply<xcb_xinerama_is_active_reply_t> active =
      AskServer<xcb_xinerama_is_active_reply_t>([](xcb_connection_t* connection) -> unsigned int {
        const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_xinerama_id);
        return extension && extension->present ? xcb_xinerama_is_active(connection).sequence : 0;
      });
  return active && active->state;
}

// The monitors, primary first. The Xinerama extension lists them; a RandR
// 1.2 or later server answers it with its monitors (outputs, or those set
// with xrandr --setmonitor). Windows puts the primary monitor's top-left
// corner at the origin of the virtual screen, and screen coordinates here
// are the root window's: so the primary monitor is the one at the root's
// origin (the first listed when none is). Read afresh on each call, so that
// a layout changed with xrandr counts at once.
std::vector<RECT> ReadMonitors(Display* display) {
  std::vector<RECT> monitors;
  XLock lock;
  ServerReply<xcb_xinerama_query_screens_reply_t> screens;
  if (XineramaActive()) {
    screens = AskServer<xcb_xinerama_query_screens_reply_t>(
        [](xcb_connection_t* connection) { return xcb_xinerama_query_screens(connection).sequence; });
  }
  if (screens) {
    const xcb_xinerama_screen_info_t* s = xcb_xinerama_query_screens_screen_info(screens.get());
    int count = xcb_xinerama_query_screens_screen_info_length(screens.get());
    for (int i = 0; i < count; ++i) {
      if (s[i].width > 0 && s[i].height > 0) {
        monitors.push_back({s[i].x_org, s[i].y_org, s[i].x_org + s[i].width, s[i].y_org + s[i].height});
      }
    }
  }
  if (monitors.empty()) {
    // No extension: the screen is one monitor.
    int screen = DefaultScreen(display);
    monitors.push_back({0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)});
  }
  auto origin = std::find_if(monitors.begin(), monitors.end(),
                             [](const RECT& r) { return r.left == 0 && r.top == 0; });
  if (origin != monitors.end()) std::rotate(monitors.begin(), origin, origin + 1);
  return monitors;
}

// The bounding rectangle of all monitors: the virtual screen.
RECT VirtualScreen(const std::vector<RECT>& monitors) {
  RECT all = monitors.front();
  for (const RECT& r : monitors) {
    all.left = std::min(all.left, r.left);
    all.top = std::min(all.top, r.top);
    all.right = std::max(all.right, r.right);
    all.bottom = std::max(all.bottom, r.bottom);
  }
  return all;
}

// The area two rectangles share; zero when they do not meet.
long long OverlapArea(const RECT& a, const RECT& b) {
  long long width = std::min<long long>(a.right, b.right) - std::max<long long>(a.left, b.left);
  long long height = std::min<long long>(a.bottom, b.bottom) - std::max<long long>(a.top, b.top);
  return width > 0 && height > 0 ? width * height : 0;
}

// The squared gap between two rectangles that do not meet.
long long GapSquared(const RECT& a, const RECT& b) {
  long long dx = std::max<long long>({0, static_cast<long long>(b.left) - a.right, static_cast<long long>(a.left) - b.right});
  long long dy = std::max<long long>({0, static_cast<long long>(b.top) - a.bottom, static_cast<long long>(a.top) - b.bottom});
  return dx * dx + dy * dy;
}

HMONITOR ToHmonitor(size_t index) { return reinterpret_cast<HMONITOR>(static_cast<uintptr_t>(index + 1)); }

// The monitor that shares the largest area with a rectangle; when none
// does, what the MONITOR_DEFAULTTO* flag says.
HMONITOR MonitorOfRect(const RECT& rect, DWORD flags) {
  Display* display = OpenDisplay();
  if (!display) return nullptr;
  std::vector<RECT> monitors = ReadMonitors(display);
  size_t best = 0;
  long long bestArea = 0;
  for (size_t i = 0; i < monitors.size(); ++i) {
    long long area = OverlapArea(rect, monitors[i]);
    if (area > bestArea) {
      best = i;
      bestArea = area;
    }
  }
  if (bestArea > 0) return ToHmonitor(best);
  if (flags == MONITOR_DEFAULTTOPRIMARY) return ToHmonitor(0);
  if (flags != MONITOR_DEFAULTTONEAREST) return nullptr;
  for (size_t i = 1; i < monitors.size(); ++i) {
    if (GapSquared(rect, monitors[i]) < GapSquared(rect, monitors[best])) best = i;
  }
  return ToHmonitor(best);
}

// The part of a monitor that windows may cover: the window manager's work
// area (EWMH _NET_WORKAREA of the current desktop, which leaves out panels
// and docks) within the monitor; the whole monitor when there is none.
RECT WorkArea(const RECT& monitor) {
  const Atoms& atoms = GetAtoms();
  std::vector<uint32_t> areas;
  uint32_t desktop = 0;
  if (!ReadCardinals(RootXWindow(), atoms.netWorkArea, &areas)) return monitor;
  ReadCardinal(RootXWindow(), atoms.netCurrentDesktop, &desktop);
  size_t at = static_cast<size_t>(desktop) * 4;
  if (at + 4 > areas.size()) at = 0;
  if (areas.size() < 4) return monitor;
  RECT area = {static_cast<LONG>(areas[at]), static_cast<LONG>(areas[at + 1]),
               static_cast<LONG>(areas[at] + areas[at + 2]), static_cast<LONG>(areas[at + 1] + areas[at + 3])};
  RECT work = {std::max(area.left, monitor.left), std::max(area.top, monitor.top),
               std::min(area.right, monitor.right), std::min(area.bottom, monitor.bottom)};
  return OverlapArea(work, work) > 0 ? work : monitor;
}

}  // namespace

bool PrimaryMonitorRect(RECT* rect) {
  Display* display = OpenDisplay();
  if (!display) return false;
  *rect = ReadMonitors(display).front();
  return true;
}

}  // namespace winlayer::user

using namespace winlayer::user;

extern "C" {

int WINAPI GetSystemMetrics(int nIndex) {
  Display* display = OpenDisplay();
  if (!display) return 0;
  std::vector<RECT> monitors = ReadMonitors(display);
  const RECT& primary = monitors.front();
  RECT all = VirtualScreen(monitors);
  switch (nIndex) {
    case SM_CXSCREEN:
      return primary.right - primary.left;
    case SM_CYSCREEN:
      return primary.bottom - primary.top;
    case SM_XVIRTUALSCREEN:
      return all.left;
    case SM_YVIRTUALSCREEN:
      return all.top;
    case SM_CXVIRTUALSCREEN:
      return all.right - all.left;
    case SM_CYVIRTUALSCREEN:
      return all.bottom - all.top;
    case SM_CMONITORS:
      return static_cast<int>(monitors.size());
    default:
      return 0;
  }
}

BOOL WINAPI SystemParametersInfoW(UINT uiAction, UINT, PVOID pvParam, UINT) {
  if (uiAction != SPI_GETWORKAREA || !pvParam) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  RECT primary;
  if (!PrimaryMonitorRect(&primary)) {
    SetLastError(ERROR_DEVICE_NOT_AVAILABLE);
    return FALSE;
  }
  *static_cast<RECT*>(pvParam) = WorkArea(primary);
  return TRUE;
}

HMONITOR WINAPI MonitorFromRect(LPCRECT lprc, DWORD dwFlags) {
  if (!lprc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return MonitorOfRect(*lprc, dwFlags);
}

HMONITOR WINAPI MonitorFromPoint(POINT pt, DWORD dwFlags) {
  // A point is the one-pixel rectangle below and right of it.
  RECT pixel = {pt.x, pt.y, pt.x + 1, pt.y + 1};
  return MonitorOfRect(pixel, dwFlags);
}

HMONITOR WINAPI MonitorFromWindow(HWND hwnd, DWORD dwFlags) {
  RECT rect;
  if (!GetWindowRect(hwnd, &rect)) return nullptr;
  return MonitorOfRect(rect, dwFlags);
}

BOOL WINAPI GetMonitorInfoW(HMONITOR hMonitor, LPMONITORINFO lpmi) {
  if (!lpmi || (lpmi->cbSize != sizeof(MONITORINFO) && lpmi->cbSize != sizeof(MONITORINFOEXW))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Display* display = OpenDisplay();
  uintptr_t index = reinterpret_cast<uintptr_t>(hMonitor);
  std::vector<RECT> monitors;
  if (display) monitors = ReadMonitors(display);
  if (index == 0 || index > monitors.size()) {
    SetLastError(ERROR_INVALID_MONITOR_HANDLE);
    return FALSE;
  }
  const RECT& monitor = monitors[index - 1];
  lpmi->rcMonitor = monitor;
  lpmi->rcWork = WorkArea(monitor);
  lpmi->dwFlags = index == 1 ? MONITORINFOF_PRIMARY : 0;
  if (lpmi->cbSize == sizeof(MONITORINFOEXW)) {
    // Device names as Windows gives them: \\.\DISPLAY1, \\.\DISPLAY2, ...
    auto* ex = reinterpret_cast<LPMONITORINFOEXW>(lpmi);
    char name[CCHDEVICENAME];
    snprintf(name, sizeof name, "\\\\.\\DISPLAY%u", static_cast<unsigned>(index));
    size_t i = 0;
    for (; name[i] && i + 1 < CCHDEVICENAME; ++i) ex->szDevice[i] = static_cast<WCHAR>(name[i]);
    ex->szDevice[i] = 0;
  }
  return TRUE;
}

}  // extern "C"

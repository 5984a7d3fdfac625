// Where windows stand: position and size as X carries them, the place in
// the stacking order that SetWindowPos asks for, what the window procedure
// is told of a change (WM_WINDOWPOSCHANGED), and the window's rectangles.
#include <algorithm>

#include "user_windows.h"

namespace winlayer::user {
namespace {

// Carries out a configuration whose stacking puts the window right below
// the lowest topmost window, so that no topmost window of any process is
// covered; at the top when the band is empty. A sibling destroyed meanwhile
// makes the server refuse it (BadMatch): then the window goes to the top,
// and the keeper of the band raises the topmost windows again.
void PlaceBelowBand(Display* display, Window xid, unsigned int mask, XWindowChanges* changes) {
  XLock lock;
  Window lowest = LowestTopmostWindow(xid);
  if (lowest != None) {
    ErrorTrap trap(display);
    changes->sibling = lowest;
    changes->stack_mode = Below;
    XConfigureWindow(display, xid, mask | CWSibling, changes);
    if (!trap.Failed(true)) return;
  }
  changes->stack_mode = Above;
  XConfigureWindow(display, xid, mask & ~CWSibling, changes);
}

// The geometry behind GetWindowRect and GetClientRect, with their errors.
bool GeometryForRect(HWND hWnd, LPRECT lpRect, Geometry* geometry) {
  if (!lpRect) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  RECT primary;
  if (ToXid(hWnd) == RootXWindow() && ToXid(hWnd) != 0 && PrimaryMonitorRect(&primary)) {
    // The desktop window's rectangle is the primary monitor's, whatever
    // the other monitors are (multiple monitor system metrics).
    *geometry = {primary.left, primary.top, primary.right - primary.left, primary.bottom - primary.top};
    return true;
  }
  if (!QueryGeometry(ToXid(hWnd), geometry)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  return true;
}

}  // namespace

int XPosition(int value) { return std::clamp(value, -32768, 32767); }
int XSize(int value) { return std::clamp(value, 1, 65535); }

// The reading and the procedure's record of it change in one hold of the
// lock: the ConfigureNotify events that arrived with the reply are handled
// when the lock is let go, and those generated before the reading are then
// known to be stale.
bool ReadPosition(Window xid, const std::shared_ptr<WindowRecord>& record, Geometry* now, Geometry* before) {
  XLock lock;
  unsigned long serial = 0;
  if (!QueryGeometry(xid, now, &serial)) return false;
  if (record) {
    *before = record->reported;
    record->reported = *now;
    record->reportedSerial = serial;
  }
  return true;
}

void ReportPosition(const std::shared_ptr<WindowRecord>& record, HWND insertAfter, UINT flags,
                    const Geometry& before, const Geometry& now, bool force) {
  if (before == now && !force) return;
  WINDOWPOS pos = {record->hwnd, insertAfter, now.x, now.y, now.cx, now.cy, flags};
  if (before.x == now.x && before.y == now.y) pos.flags |= SWP_NOMOVE;
  if (before.cx == now.cx && before.cy == now.cy) pos.flags |= SWP_NOSIZE;
  SendToOwnWindow(record, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&pos));
}

void CheckGeometry(const std::shared_ptr<WindowRecord>& record) {
  Geometry now, before;
  if (!ReadPosition(record->xid, record, &now, &before)) return;
  ReportPosition(record, nullptr, SWP_NOZORDER | SWP_NOACTIVATE, before, now, false);
}

}  // namespace winlayer::user

using namespace winlayer;
using namespace winlayer::user;

extern "C" {

BOOL WINAPI SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags) {
  Display* display = OpenDisplay();
  Window xid = ToXid(hWnd);
  if (!display || xid == 0 || xid == RootXWindow()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  std::shared_ptr<WindowRecord> record = OwnRecord(hWnd);
  WINDOWPOS pos = {hWnd, hWndInsertAfter, X, Y, cx, cy, uFlags};
  if (record && !(uFlags & SWP_NOSENDCHANGING)) {
    SendToOwnWindow(record, WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&pos));
  }
  const UINT flags = pos.flags;
  const bool zOrder = !(flags & SWP_NOZORDER);
  const bool visibility = (flags & (SWP_SHOWWINDOW | SWP_HIDEWINDOW)) != 0;
  DWORD style = 0, exStyle = 0;
  if ((zOrder || visibility) && !ReadStyles(xid, &style, &exStyle)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  {
    XLock lock;
    XWindowChanges changes = {};
    unsigned int mask = 0;
    if (!(flags & SWP_NOMOVE)) {
      changes.x = XPosition(pos.x);
      changes.y = XPosition(pos.y);
      mask |= CWX | CWY;
    }
    if (!(flags & SWP_NOSIZE)) {
      changes.width = XSize(pos.cx);
      changes.height = XSize(pos.cy);
      mask |= CWWidth | CWHeight;
    }
    if (zOrder) {
      HWND after = pos.hwndInsertAfter;
      DWORD newExStyle = exStyle;
      mask |= CWStackMode;
      changes.stack_mode = Above;
      bool belowBand = false;
      if (after == HWND_TOPMOST) {
        newExStyle |= WS_EX_TOPMOST;
      } else if (after == HWND_NOTOPMOST) {
        // Above the ordinary windows, below every topmost one.
        newExStyle &= ~WS_EX_TOPMOST;
        belowBand = true;
      } else if (after == HWND_BOTTOM) {
        newExStyle &= ~WS_EX_TOPMOST;
        changes.stack_mode = Below;
      } else if (after == HWND_TOP) {
        // An ordinary window comes to the top of the ordinary windows.
        belowBand = !(exStyle & WS_EX_TOPMOST);
      } else {
        changes.sibling = ToXid(after);
        changes.stack_mode = Below;
        mask |= CWSibling;
      }
      if (newExStyle != exStyle) WriteCardinal(xid, GetAtoms().exStyle, newExStyle);
      exStyle = newExStyle;
      if (belowBand) {
        PlaceBelowBand(display, xid, mask, &changes);
        mask = 0;
      }
    }
    if (mask) XConfigureWindow(display, xid, mask, &changes);
  }
  if (visibility) {
    DWORD newStyle = (flags & SWP_SHOWWINDOW) ? (style | WS_VISIBLE) : (style & ~WS_VISIBLE);
    if (newStyle != style) ApplyVisibleStyle(display, record, xid, newStyle);
  }
  // The geometry read is the round trip after which the server has applied
  // the change, and gives the final position.
  Geometry now, before;
  if (!ReadPosition(xid, record, &now, &before)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (record) ReportPosition(record, pos.hwndInsertAfter, flags, before, now, zOrder || visibility);
  return TRUE;
}

BOOL WINAPI MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL) {
  return SetWindowPos(hWnd, nullptr, X, Y, nWidth, nHeight, SWP_NOZORDER | SWP_NOACTIVATE);
}

BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect) {
  Geometry geometry;
  if (!GeometryForRect(hWnd, lpRect, &geometry)) return FALSE;
  *lpRect = {geometry.x, geometry.y, geometry.x + geometry.cx, geometry.y + geometry.cy};
  return TRUE;
}

BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect) {
  Geometry geometry;
  if (!GeometryForRect(hWnd, lpRect, &geometry)) return FALSE;
  // Windows here have no frame: the client area is the whole window.
  *lpRect = {0, 0, geometry.cx, geometry.cy};
  return TRUE;
}

BOOL WINAPI AdjustWindowRectEx(LPRECT lpRect, DWORD, BOOL, DWORD) {
  if (!lpRect) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // No window here has a frame, caption or menu bar drawn around its
  // client area, so the window rectangle is the client rectangle.
  return TRUE;
}

BOOL WINAPI AdjustWindowRect(LPRECT lpRect, DWORD dwStyle, BOOL bMenu) {
  return AdjustWindowRectEx(lpRect, dwStyle, bMenu, 0);
}

}  // extern "C"

// Window classes and windows: creation and destruction, styles kept in X
// properties (so that other processes read and change them), visibility,
// layering, click-through and titles. Where windows stand is placement.cpp's.
#include <X11/Xatom.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "modules.h"
#include "text.h"
#include "user_windows.h"

namespace winlayer::user {
namespace {

// ---- Classes --------------------------------------------------------------

std::mutex g_classMutex;
std::vector<std::shared_ptr<ClassRecord>> g_classes;
ATOM g_nextAtom = 0xC000;  // class atoms are in the string-atom range

// ASCII case-insensitive equality, as class names compare.
bool SameName(const std::wstring& a, LPCWSTR b) {
  size_t i = 0;
  for (; b[i]; ++i) {
    if (i >= a.size() || AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return i == a.size();
}

// A class by name or by atom (MAKEINTATOM).
std::shared_ptr<ClassRecord> FindClass(LPCWSTR name) {
  if (!name) return nullptr;
  std::lock_guard<std::mutex> lock(g_classMutex);
  for (const auto& record : g_classes) {
    if (IS_INTRESOURCE(name) ? record->atom == LOWORD(reinterpret_cast<ULONG_PTR>(name))
                             : SameName(record->name, name)) {
      return record;
    }
  }
  return nullptr;
}

ATOM AddClass(const WNDCLASSEXW& wc) {
  if (!wc.lpszClassName || IS_INTRESOURCE(wc.lpszClassName) || !wc.lpszClassName[0] || wc.cbWndExtra < 0 ||
      wc.cbClsExtra < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard<std::mutex> lock(g_classMutex);
  for (const auto& record : g_classes) {
    if (SameName(record->name, wc.lpszClassName)) {
      SetLastError(ERROR_CLASS_ALREADY_EXISTS);
      return 0;
    }
  }
  auto record = std::make_shared<ClassRecord>();
  record->name = wc.lpszClassName;
  record->atom = g_nextAtom++;
  record->style = wc.style;
  record->proc = wc.lpfnWndProc;
  record->wndExtra = wc.cbWndExtra;
  record->instance = wc.hInstance;
  record->cursor = wc.hCursor;
  record->background = wc.hbrBackground;
  g_classes.push_back(record);
  return record->atom;
}

// ---- Windows --------------------------------------------------------------

std::map<HWND, std::shared_ptr<WindowRecord>> g_windows;  // guarded by the user lock

// Standard cursors: LoadCursorW hands out the address of an entry.
struct StandardCursor {
  WORD id;
  unsigned int shape;  // X cursor font glyph
};
const StandardCursor kCursors[] = {
    {32512, XC_left_ptr}, {32513, XC_xterm},   {32514, XC_watch},           {32515, XC_crosshair},
    {32516, XC_center_ptr}, {32642, XC_bottom_right_corner}, {32643, XC_bottom_left_corner},
    {32644, XC_sb_h_double_arrow}, {32645, XC_sb_v_double_arrow}, {32646, XC_fleur},
    {32648, XC_X_cursor}, {32649, XC_hand2},   {32650, XC_watch},
};

const StandardCursor* CursorOf(HCURSOR cursor) {
  for (const StandardCursor& entry : kCursors) {
    if (reinterpret_cast<HCURSOR>(const_cast<StandardCursor*>(&entry)) == cursor) return &entry;
  }
  return nullptr;
}

// Whether SetLayeredWindowAttributes or UpdateLayeredWindow has been called
// for the window since it became layered.
bool LayeringGiven(Window xid) {
  std::vector<uint32_t> values;
  return ReadCardinals(xid, GetAtoms().layered, &values);
}

// Forgets the layering, which must be given again after WS_EX_LAYERED
// comes or goes.
void ClearLayering(Display* display, Window xid) {
  XLock lock;
  XDeleteProperty(display, xid, GetAtoms().layered);
  XDeleteProperty(display, xid, GetAtoms().netWmOpacity);
}

// A layered window that is also transparent takes no pointer input: its X
// input shape is empty, so events go to the window below (SHAPE extension,
// ShapeInput kind). Any other window gets the default input shape back.
// Other clients see it after the caller's next round trip.
void ApplyInputShape(Display* display, Window xid, DWORD exStyle) {
  bool passThrough = (exStyle & WS_EX_LAYERED) && (exStyle & WS_EX_TRANSPARENT);
  XLock lock;
  switch (InputShapeKind()) {
    case InputShapeSupport::XFixes:
      if (passThrough) {
        XserverRegion empty = XFixesCreateRegion(display, nullptr, 0);
        XFixesSetWindowShapeRegion(display, xid, ShapeInput, 0, 0, empty);
        XFixesDestroyRegion(display, empty);
      } else {
        XFixesSetWindowShapeRegion(display, xid, ShapeInput, 0, 0, None);
      }
      break;
    case InputShapeSupport::ShapeExtension:
      if (passThrough) {
        XShapeCombineRectangles(display, xid, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
      } else {
        XShapeCombineMask(display, xid, ShapeInput, 0, 0, None, ShapeSet);
      }
      break;
    case InputShapeSupport::Missing:
      break;
  }
}

// Maps or unmaps the X window as its properties say: a visible window is
// mapped unless it is minimised, or layered without its layering given yet.
// Callers write the property they change first. The state is read afresh
// with the server grabbed, so that two processes changing a window at once
// (one showing it, the other giving it its layering) cannot both act on a
// stale reading: the last one to decide sees both changes.
// A reading that another client's grab held back decides nothing: the
// window stays as it is.
void ApplyMapping(Display* display, Window xid) {
  XLock lock;
  XGrabServer(display);
  DWORD style = 0, exStyle = 0;
  bool shown = ReadStyles(xid, &style, &exStyle) && (style & WS_VISIBLE) && !(style & WS_MINIMIZE) &&
               (!(exStyle & WS_EX_LAYERED) || LayeringGiven(xid));
  if (ServerHeldBack()) {
    XUngrabServer(display);
    return;
  }
  if (!shown) {
    XUnmapWindow(display, xid);
  } else if (exStyle & WS_EX_TOPMOST) {
    XMapRaised(display, xid);
  } else {
    XMapWindow(display, xid);
  }
  XUngrabServer(display);
  SyncDisplay();
}

// The record whose fields GetWindowLongPtrW and SetWindowLongPtrW reach:
// only this process's windows have them; another process's window is denied.
std::shared_ptr<WindowRecord> RecordForFields(HWND hwnd, Window xid) {
  std::shared_ptr<WindowRecord> record = OwnRecord(hwnd);
  if (!record) SetLastError(IsLayerWindow(xid) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
  return record;
}

// The title as other processes read it (_NET_WM_NAME, EWMH).
bool ReadTitle(Window xid, std::wstring* title) {
  std::string utf8;
  if (!ReadUtf8Property(xid, GetAtoms().netWmName, &utf8)) {
    if (!IsLayerWindow(xid)) return false;
    utf8.clear();
  }
  *title = FromUtf8(utf8);
  return true;
}

// Sets _NET_WM_NAME and WM_NAME, both in UTF-8, visible to every client
// when it returns, or, during the creation, when CreateWindowExW returns.
void WriteTitle(Window xid, LPCWSTR text, bool sync) {
  std::string utf8 = text ? ToUtf8(text) : std::string();
  WriteUtf8Property(xid, GetAtoms().netWmName, utf8);
  WriteUtf8Property(xid, XA_WM_NAME, utf8);
  if (sync) SyncDisplay();
}

// Invalidates a window's whole client area.
void InvalidateWhole(const std::shared_ptr<WindowRecord>& record) {
  Geometry geometry;
  if (!QueryGeometry(record->xid, &geometry)) return;
  XLock lock;
  AddUpdateRect(*record, 0, 0, geometry.cx, geometry.cy, true);
  record->queue->Wake();
}

// Shows or hides a window: style property, X mapping, and for a window of
// this process the messages Windows sends.
bool ChangeVisibility(Display* display, HWND hwnd, DWORD style, DWORD newStyle, bool sendShowWindow,
                      UINT extraFlags) {
  Window xid = ToXid(hwnd);
  std::shared_ptr<WindowRecord> record = OwnRecord(hwnd);
  bool show = (newStyle & WS_VISIBLE) != 0;
  if (record && sendShowWindow && show != ((style & WS_VISIBLE) != 0)) {
    SendToOwnWindow(record, WM_SHOWWINDOW, show ? TRUE : FALSE, 0);
  }
  ApplyVisibleStyle(display, record, xid, newStyle);
  Geometry now, before;
  if (!ReadPosition(xid, record, &now, &before)) return false;
  if (record) {
    UINT flags = SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | extraFlags |
                 (show ? SWP_SHOWWINDOW : SWP_HIDEWINDOW);
    ReportPosition(record, nullptr, flags, before, now, true);
  }
  return true;
}

// Sets up a new X window: attributes, properties (styles, class, title
// holders, process and thread) and the input shape. Nothing waits for the
// server here: the creation's one round trip comes at its end.
Window MakeXWindow(Display* display, const ClassRecord& windowClass, DWORD style, DWORD exStyle, int x, int y,
                   int width, int height) {
  const Atoms& atoms = GetAtoms();
  XSetWindowAttributes attributes = {};
  unsigned long mask = CWOverrideRedirect | CWEventMask | CWBitGravity | CWBackPixmap;
  // No decorations and no window-manager placement: the window is where
  // and what the program says (ICCCM 4.1.10, override-redirect).
  attributes.override_redirect = True;
  attributes.event_mask =
      ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | StructureNotifyMask |
      PropertyChangeMask;  // for the band the window is in, which another process may change
  // Without CS_HREDRAW/CS_VREDRAW Windows keeps the contents on resizing.
  attributes.bit_gravity = (windowClass.style & (CS_HREDRAW | CS_VREDRAW)) ? ForgetGravity : NorthWestGravity;
  // No class brush: background None, so the server erases nothing.
  attributes.background_pixmap = None;
  COLORREF background;
  if (windowClass.background && BrushColor(windowClass.background, &background)) {
    mask = (mask & ~CWBackPixmap) | CWBackPixel;
    attributes.background_pixel = PixelOfColor(background);
  }
  // The class cursor is defined when the window is first shown (or the
  // owning thread next looks at its queue): a cursor means nothing on an
  // unmapped window, and making one loads the cursor theme, which would
  // delay every window's creation.
  Window xid = XCreateWindow(display, RootXWindow(), x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                             0, CopyFromParent, InputOutput, CopyFromParent, mask, &attributes);

  WriteCardinal(xid, atoms.style, style & ~WS_VISIBLE);
  WriteCardinal(xid, atoms.exStyle, exStyle);
  WriteCardinal(xid, atoms.thread, GetCurrentThreadId());
  // EWMH: _NET_WM_PID goes with WM_CLIENT_MACHINE.
  WriteCardinal(xid, atoms.netWmPid, static_cast<uint32_t>(getpid()));
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  XChangeProperty(display, xid, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<unsigned char*>(host), static_cast<int>(strlen(host)));
  std::string className = ToUtf8(windowClass.name);
  WriteUtf8Property(xid, atoms.className, className);
  // ICCCM 4.1.2.5: WM_CLASS holds instance and class name.
  XClassHint hint = {className.data(), className.data()};
  XSetClassHint(display, xid, &hint);
  Atom type = (exStyle & WS_EX_TOOLWINDOW) ? atoms.netWmTypeUtility : atoms.netWmTypeNormal;
  XChangeProperty(display, xid, atoms.netWmType, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&type), 1);
  if (exStyle & WS_EX_TOOLWINDOW) {
    // A tool window appears in no task bar or pager (EWMH _NET_WM_STATE,
    // which a client may set before it maps the window).
    Atom states[] = {atoms.netWmStateSkipTaskbar, atoms.netWmStateSkipPager};
    XChangeProperty(display, xid, atoms.netWmState, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(states), 2);
  }
  ApplyInputShape(display, xid, exStyle);
  return xid;
}

// Destroys a window of this thread: WM_DESTROY, WM_NCDESTROY, then the X
// window (unless it has gone already), its timers and queued messages.
void Destroy(const std::shared_ptr<WindowRecord>& record) {
  {
    XLock lock;
    record->destroying = true;
  }
  ReleaseCaptureOf(record->hwnd, true);
  CallProcedure(record, WM_DESTROY, 0, 0);
  CallProcedure(record, WM_NCDESTROY, 0, 0);
  Display* display = CurrentDisplay();
  XLock lock;
  RemoveOwnWindow(record->hwnd);
  ForgetWindowMessages(record);
  FreeUpdateRegion(*record);
  // A lost connection took the X window along, and so did another client
  // that destroyed it.
  if (!display || record->vanished) return;
  XDestroyWindow(display, record->xid);
  XFlush(display);
}

// Default sizes of CW_USEDEFAULT: a popup gets nothing, others three
// quarters of the primary monitor.
void DefaultPlacement(DWORD style, int* x, int* y, int* width, int* height) {
  if (*x == CW_USEDEFAULT) *x = *y = 0;
  if (*width == CW_USEDEFAULT) {
    RECT primary = {};
    if (style & WS_POPUP || !PrimaryMonitorRect(&primary)) {
      *width = *height = 0;
    } else {
      *width = (primary.right - primary.left) * 3 / 4;
      *height = (primary.bottom - primary.top) * 3 / 4;
    }
  }
}

// Reads a window field: styles from the X properties (any process), the
// other fields from this process's record.
bool GetField(HWND hwnd, int index, LONG_PTR* value, size_t size) {
  Window xid = ToXid(hwnd);
  if (index == GWL_STYLE || index == GWL_EXSTYLE) {
    uint32_t word;
    if (!IsLayerWindow(xid) || xid == RootXWindow() ||
        !ReadCardinal(xid, index == GWL_STYLE ? GetAtoms().style : GetAtoms().exStyle, &word)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return false;
    }
    *value = static_cast<LONG>(word);
    return true;
  }
  std::shared_ptr<WindowRecord> record = RecordForFields(hwnd, xid);
  if (!record) return false;
  XLock lock;
  switch (index) {
    case GWLP_WNDPROC:
      *value = reinterpret_cast<LONG_PTR>(record->proc);
      return true;
    case GWLP_HINSTANCE:
      *value = reinterpret_cast<LONG_PTR>(record->instance);
      return true;
    case GWLP_HWNDPARENT:
      *value = 0;
      return true;
    case GWLP_ID:
      *value = record->id;
      return true;
    case GWLP_USERDATA:
      *value = record->userData;
      return true;
    default:
      if (index < 0 || static_cast<size_t>(index) + size > record->extra.size()) {
        SetLastError(ERROR_INVALID_INDEX);
        return false;
      }
      *value = 0;
      memcpy(value, record->extra.data() + index, size);
      if (size == sizeof(LONG)) *value = *reinterpret_cast<LONG*>(value);
      return true;
  }
}

// Changes the extended style and what follows from it: the input shape,
// and the layering that must be given again when WS_EX_LAYERED changes.
bool SetExStyle(HWND hwnd, DWORD newExStyle, DWORD* oldExStyle) {
  Display* display = OpenDisplay();
  Window xid = ToXid(hwnd);
  DWORD style, exStyle;
  if (!display || xid == RootXWindow() || !ReadStyles(xid, &style, &exStyle)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  // Only SetWindowPos moves a window into or out of the topmost band.
  newExStyle = (newExStyle & ~WS_EX_TOPMOST) | (exStyle & WS_EX_TOPMOST);
  WriteCardinal(xid, GetAtoms().exStyle, newExStyle);
  DWORD changed = exStyle ^ newExStyle;
  if (changed & WS_EX_LAYERED) ClearLayering(display, xid);
  if (changed & (WS_EX_LAYERED | WS_EX_TRANSPARENT)) ApplyInputShape(display, xid, newExStyle);
  if (changed & WS_EX_LAYERED) ApplyMapping(display, xid);
  *oldExStyle = exStyle;
  return true;
}

// Writes a style or the extended style, for a window of any process.
bool SetStyleField(HWND hwnd, int index, LONG_PTR value, LONG_PTR* old) {
  Window xid = ToXid(hwnd);
  if (index == GWL_EXSTYLE) {
    DWORD previous;
    if (!SetExStyle(hwnd, static_cast<DWORD>(value), &previous)) return false;
    *old = static_cast<LONG>(previous);
    SyncDisplay();
    return true;
  }
  if (index == GWL_STYLE) {
    uint32_t previous;
    if (xid == RootXWindow() || !ReadCardinal(xid, GetAtoms().style, &previous)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return false;
    }
    // The bits change; as on Windows, showing and hiding take ShowWindow.
    WriteCardinal(xid, GetAtoms().style, static_cast<uint32_t>(value));
    *old = static_cast<LONG>(previous);
    SyncDisplay();
    return true;
  }
  return false;
}

// The fields other than the styles: this process's windows only.
bool SetOtherField(HWND hwnd, Window xid, int index, LONG_PTR value, size_t size, LONG_PTR* old) {
  std::shared_ptr<WindowRecord> record = RecordForFields(hwnd, xid);
  if (!record) return false;
  XLock lock;
  switch (index) {
    case GWLP_WNDPROC:
      *old = reinterpret_cast<LONG_PTR>(record->proc);
      record->proc = reinterpret_cast<WNDPROC>(value);
      return true;
    case GWLP_HINSTANCE:
      *old = reinterpret_cast<LONG_PTR>(record->instance);
      record->instance = reinterpret_cast<HINSTANCE>(value);
      return true;
    case GWLP_ID:
      *old = record->id;
      record->id = value;
      return true;
    case GWLP_USERDATA:
      *old = record->userData;
      record->userData = value;
      return true;
    default:
      if (index < 0 || static_cast<size_t>(index) + size > record->extra.size()) {
        SetLastError(ERROR_INVALID_INDEX);
        return false;
      }
      *old = 0;
      memcpy(old, record->extra.data() + index, size);
      if (size == sizeof(LONG)) *old = *reinterpret_cast<LONG*>(old);
      memcpy(record->extra.data() + index, &value, size);
      return true;
  }
}

bool SetField(HWND hwnd, int index, LONG_PTR value, size_t size, LONG_PTR* old) {
  Window xid = ToXid(hwnd);
  if (index == GWL_STYLE || index == GWL_EXSTYLE) {
    // A window of this process hears of the change: WM_STYLECHANGING
    // before, where its procedure may still alter the new styles, and
    // WM_STYLECHANGED after, with what they were and what they are.
    std::shared_ptr<WindowRecord> record = OwnRecord(hwnd);
    if (!record) return SetStyleField(hwnd, index, value, old);
    LONG_PTR current = 0;
    if (!GetField(hwnd, index, &current, sizeof(LONG))) return false;
    STYLESTRUCT change = {static_cast<DWORD>(current), static_cast<DWORD>(value)};
    SendToOwnWindow(record, WM_STYLECHANGING, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&change));
    if (!SetStyleField(hwnd, index, static_cast<LONG>(change.styleNew), old)) return false;
    if (!GetField(hwnd, index, &current, sizeof(LONG))) return true;  // gone meanwhile
    change = {static_cast<DWORD>(*old), static_cast<DWORD>(current)};
    if (index == GWL_EXSTYLE) {
      XLock lock;
      record->toldExStyle = change.styleNew;
    }
    SendToOwnWindow(record, WM_STYLECHANGED, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&change));
    return true;
  }
  return SetOtherField(hwnd, xid, index, value, size, old);
}

// Copies text into a caller's buffer of `capacity` characters, cut and
// terminated; returns the characters copied.
int CopyText(const std::wstring& text, LPWSTR buffer, int capacity) {
  if (!buffer || capacity <= 0) return 0;
  int count = static_cast<int>(text.size()) < capacity - 1 ? static_cast<int>(text.size()) : capacity - 1;
  wmemcpy(buffer, text.data(), static_cast<size_t>(count));
  buffer[count] = L'\0';
  return count;
}

}  // namespace

bool ReadStyles(Window xid, DWORD* style, DWORD* exStyle) {
  uint32_t s = 0, e = 0;
  if (!ReadCardinal(xid, GetAtoms().style, &s)) return false;
  ReadCardinal(xid, GetAtoms().exStyle, &e);
  *style = s;
  *exStyle = e;
  return true;
}

std::shared_ptr<WindowRecord> OwnRecord(HWND hwnd) {
  XLock lock;
  return FindOwnWindow(hwnd);
}

void ApplyVisibleStyle(Display* display, const std::shared_ptr<WindowRecord>& record, Window xid, DWORD newStyle) {
  bool show = (newStyle & WS_VISIBLE) != 0;
  if (record && show) DefinePendingCursor(*record);
  WriteCardinal(xid, GetAtoms().style, newStyle);
  ApplyMapping(display, xid);
  if (record && show) InvalidateWhole(record);
}

std::shared_ptr<WindowRecord> FindOwnWindow(HWND hwnd) {
  auto it = g_windows.find(hwnd);
  return it == g_windows.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<WindowRecord>> OwnWindows() {
  std::vector<std::shared_ptr<WindowRecord>> list;
  for (const auto& entry : g_windows) list.push_back(entry.second);
  return list;
}

void AddOwnWindow(const std::shared_ptr<WindowRecord>& record) { g_windows[record->hwnd] = record; }

void RemoveOwnWindow(HWND hwnd) { g_windows.erase(hwnd); }

void DefinePendingCursor(WindowRecord& record) {
  Display* display = CurrentDisplay();
  XLock lock;
  if (!record.cursorPending || !display) return;
  record.cursorPending = false;
  Cursor cursor = XCreateFontCursor(display, record.cursorShape);
  XDefineCursor(display, record.xid, cursor);
  XFreeCursor(display, cursor);
}

void CheckExStyle(const std::shared_ptr<WindowRecord>& record) {
  uint32_t now;
  if (!ReadCardinal(record->xid, GetAtoms().exStyle, &now)) return;
  STYLESTRUCT change;
  {
    XLock lock;
    // The topmost band is SetWindowPos's, which sends no style messages.
    change.styleOld = (record->toldExStyle & ~WS_EX_TOPMOST) | (now & WS_EX_TOPMOST);
    change.styleNew = now;
    record->toldExStyle = now;
  }
  // Another process has already changed it: there was nothing to ask
  // first, so WM_STYLECHANGING does not come; the change itself does.
  if (change.styleOld != change.styleNew) {
    CallProcedure(record, WM_STYLECHANGED, static_cast<WPARAM>(GWL_EXSTYLE), reinterpret_cast<LPARAM>(&change));
  }
}

void WindowVanished(const std::shared_ptr<WindowRecord>& record) {
  // The thread that reads the event may be another: the window's own
  // thread hears of it, as it would of DestroyWindow.
  record->vanished = true;
  record->queue->Wake();
}

void DestroyVanished(const std::shared_ptr<WindowRecord>& record) {
  {
    XLock lock;
    if (record->destroying || !FindOwnWindow(record->hwnd)) return;
  }
  Destroy(record);
}

}  // namespace winlayer::user

using namespace winlayer;
using namespace winlayer::user;

extern "C" {

ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* lpWndClass) {
  if (!lpWndClass || lpWndClass->cbSize != sizeof(WNDCLASSEXW)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return AddClass(*lpWndClass);
}

ATOM WINAPI RegisterClassW(const WNDCLASSW* lpWndClass) {
  if (!lpWndClass) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  WNDCLASSEXW wc = {sizeof(WNDCLASSEXW), lpWndClass->style, lpWndClass->lpfnWndProc, lpWndClass->cbClsExtra,
                    lpWndClass->cbWndExtra, lpWndClass->hInstance, lpWndClass->hIcon, lpWndClass->hCursor,
                    lpWndClass->hbrBackground, lpWndClass->lpszMenuName, lpWndClass->lpszClassName, nullptr};
  return AddClass(wc);
}

BOOL WINAPI UnregisterClassW(LPCWSTR lpClassName, HINSTANCE) {
  std::shared_ptr<ClassRecord> record = FindClass(lpClassName);
  if (!record) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(g_classMutex);
  std::erase(g_classes, record);
  return TRUE;
}

HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                            int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                            LPVOID lpParam) {
  std::shared_ptr<ClassRecord> windowClass = FindClass(lpClassName);
  if (!windowClass) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  Display* display = OpenDisplay();
  if (!display) {
    // No X server to show a window on.
    SetLastError(ERROR_DEVICE_NOT_AVAILABLE);
    return nullptr;
  }
  DefaultPlacement(dwStyle, &X, &Y, &nWidth, &nHeight);
  // Every top-level window, popups included, clips its siblings, asked or
  // not; the creation messages still carry the style as given.
  DWORD windowStyle = (dwStyle & WS_CHILD) ? dwStyle : (dwStyle | WS_CLIPSIBLINGS);
  int x = XPosition(X), y = XPosition(Y);
  int width = XSize(nWidth), height = XSize(nHeight);
  auto record = std::make_shared<WindowRecord>();
  // The creation's requests, whose errors say whether the server made the
  // window. The one round trip at the end of the creation brings them.
  ErrorTrap trap(display);
  {
    XLock lock;
    Window xid = MakeXWindow(display, *windowClass, windowStyle, dwExStyle, x, y, width, height);
    trap.Close();
    record->xid = xid;
    record->hwnd = ToHwnd(xid);
    record->windowClass = windowClass;
    record->proc = windowClass->proc;
    record->threadId = GetCurrentThreadId();
    record->queue = CurrentQueue();
    record->instance = hInstance;
    record->id = reinterpret_cast<LONG_PTR>(hMenu);
    record->extra.assign(static_cast<size_t>(windowClass->wndExtra), 0);
    record->reported = {x, y, width, height};
    record->toldExStyle = dwExStyle;
    if (const StandardCursor* cursor = CursorOf(windowClass->cursor)) {
      record->cursorShape = cursor->shape;
      record->cursorPending = true;
    }
    AddOwnWindow(record);
  }
  HWND hwnd = record->hwnd;
  CREATESTRUCTW create = {lpParam, hInstance, hMenu, hWndParent, nHeight, nWidth, Y, X,
                          static_cast<LONG>(dwStyle), lpWindowName, lpClassName, dwExStyle};
  if (!CallProcedure(record, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&create))) {
    Destroy(record);
    return nullptr;
  }
  if (CallProcedure(record, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
    if (OwnRecord(hwnd)) Destroy(record);
    return nullptr;
  }
  if (!OwnRecord(hwnd)) return nullptr;  // destroyed by its own WM_CREATE
  // The round trip after which the shape, the properties and the title are
  // there for every client, and the creation's errors have come.
  bool failed;
  {
    XLock lock;
    failed = trap.Failed(true);
  }
  if (failed) {
    Destroy(record);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // The first window takes the process into the topmost band. Its requests
  // go out with the next round trip, after the creation: the claim that
  // their answer brings costs the creation nothing.
  WatchRoot();
  if (windowStyle & WS_VISIBLE) {
    DWORD style = windowStyle & ~WS_VISIBLE;
    ChangeVisibility(display, hwnd, style, windowStyle, true, 0);
  }
  return hwnd;
}

BOOL WINAPI DestroyWindow(HWND hWnd) {
  std::shared_ptr<WindowRecord> record = OwnRecord(hWnd);
  if (!record) {
    SetLastError(IsLayerWindow(ToXid(hWnd)) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (record->threadId != GetCurrentThreadId()) {
    // A thread cannot destroy a window that another thread created.
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (record->destroying) return TRUE;
  Destroy(record);
  return TRUE;
}

LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  switch (Msg) {
    case WM_NCCREATE: {
      // The title is given here, as the default handling does on Windows.
      auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      if (create && create->lpszName && !IS_INTRESOURCE(create->lpszName)) {
      WriteTitle(ToXid(hWnd), create->lpszName, false);
    }
      return TRUE;
    }
    case WM_CLOSE:
      DestroyWindow(hWnd);
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;  // the session may end
    case WM_SETTEXT:
      WriteTitle(ToXid(hWnd), reinterpret_cast<LPCWSTR>(lParam), true);
      return TRUE;
    case WM_GETTEXT: {
      std::wstring title;
      if (!ReadTitle(ToXid(hWnd), &title)) return 0;
      return CopyText(title, reinterpret_cast<LPWSTR>(lParam), static_cast<int>(wParam));
    }
    case WM_GETTEXTLENGTH: {
      std::wstring title;
      return ReadTitle(ToXid(hWnd), &title) ? static_cast<LRESULT>(title.size()) : 0;
    }
    case WM_PAINT: {
      PAINTSTRUCT paint;
      if (BeginPaint(hWnd, &paint)) EndPaint(hWnd, &paint);
      return 0;
    }
    case WM_ERASEBKGND: {
      std::shared_ptr<WindowRecord> record = OwnRecord(hWnd);
      if (!record || !record->windowClass->background) return 0;
      RECT client;
      GetClientRect(hWnd, &client);
      FillRect(reinterpret_cast<HDC>(wParam), &client, record->windowClass->background);
      return 1;
    }
    case WM_WINDOWPOSCHANGED: {
      // The default handling reports the change as WM_MOVE and WM_SIZE.
      auto* pos = reinterpret_cast<const WINDOWPOS*>(lParam);
      if (!pos) return 0;
      if (!(pos->flags & SWP_NOMOVE)) SendMessageW(hWnd, WM_MOVE, 0, MAKELPARAM(pos->x, pos->y));
      if (!(pos->flags & SWP_NOSIZE)) SendMessageW(hWnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(pos->cx, pos->cy));
      return 0;
    }
    default:
      return 0;
  }
}

BOOL WINAPI IsWindow(HWND hWnd) {
  if (OwnRecord(hWnd)) return TRUE;
  if (IsLayerWindow(ToXid(hWnd))) return TRUE;
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return FALSE;
}

BOOL WINAPI IsWindowVisible(HWND hWnd) {
  uint32_t style;
  if (!ReadCardinal(ToXid(hWnd), GetAtoms().style, &style)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return (style & WS_VISIBLE) ? TRUE : FALSE;
}

BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow) {
  Display* display = OpenDisplay();
  DWORD style, exStyle;
  if (!display || ToXid(hWnd) == RootXWindow() || !ReadStyles(ToXid(hWnd), &style, &exStyle)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (nCmdShow == SW_SHOWDEFAULT) {
    // The show command the starting process put into its start-up information.
    int given = StartupShowWindow();
    nCmdShow = given >= 0 ? given : SW_SHOWNORMAL;
  }
  DWORD newStyle = style;
  switch (nCmdShow) {
    case SW_HIDE:
      newStyle &= ~WS_VISIBLE;
      break;
    case SW_SHOWMINIMIZED:
    case SW_MINIMIZE:
    case SW_SHOWMINNOACTIVE:
    case SW_FORCEMINIMIZE:
      newStyle |= WS_VISIBLE | WS_MINIMIZE;
      break;
    case SW_SHOW:
    case SW_SHOWNA:
      newStyle |= WS_VISIBLE;
      break;
    default:  // normal, restored, maximised (no frames here: the same place)
      newStyle = (newStyle | WS_VISIBLE) & ~WS_MINIMIZE;
      break;
  }
  BOOL wasVisible = (style & WS_VISIBLE) ? TRUE : FALSE;
  if (newStyle != style) ChangeVisibility(display, hWnd, style, newStyle, true, 0);
  return wasVisible;
}

BOOL WINAPI UpdateWindow(HWND hWnd) {
  std::shared_ptr<WindowRecord> record = OwnRecord(hWnd);
  if (!record) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  bool pending;
  {
    XLock lock;
    pending = HasUpdate(*record);
  }
  if (pending) SendToOwnWindow(record, WM_PAINT, 0, 0);
  return TRUE;
}

LONG WINAPI GetWindowLongW(HWND hWnd, int nIndex) {
  LONG_PTR value = 0;
  return GetField(hWnd, nIndex, &value, sizeof(LONG)) ? static_cast<LONG>(value) : 0;
}

LONG WINAPI SetWindowLongW(HWND hWnd, int nIndex, LONG dwNewLong) {
  LONG_PTR old = 0;
  return SetField(hWnd, nIndex, dwNewLong, sizeof(LONG), &old) ? static_cast<LONG>(old) : 0;
}

LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex) {
  LONG_PTR value = 0;
  return GetField(hWnd, nIndex, &value, sizeof(LONG_PTR)) ? value : 0;
}

LONG_PTR WINAPI SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
  LONG_PTR old = 0;
  return SetField(hWnd, nIndex, dwNewLong, sizeof(LONG_PTR), &old) ? old : 0;
}

BOOL WINAPI SetLayeredWindowAttributes(HWND hwnd, COLORREF crKey, BYTE bAlpha, DWORD dwFlags) {
  Display* display = OpenDisplay();
  Window xid = ToXid(hwnd);
  DWORD style, exStyle;
  if (!display || xid == RootXWindow() || !ReadStyles(xid, &style, &exStyle)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (!(exStyle & WS_EX_LAYERED)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint32_t layering[3] = {dwFlags & (LWA_ALPHA | LWA_COLORKEY), bAlpha, crKey};
  WriteCardinals(xid, GetAtoms().layered, layering, 3);
  if (dwFlags & LWA_ALPHA) {
    // EWMH compositor convention: opacity scaled to 0..0xFFFFFFFF.
    WriteCardinal(xid, GetAtoms().netWmOpacity, static_cast<uint32_t>(bAlpha) * 0x01010101u);
  } else {
    XLock lock;
    XDeleteProperty(display, xid, GetAtoms().netWmOpacity);
  }
  ApplyMapping(display, xid);
  return TRUE;
}

BOOL WINAPI GetLayeredWindowAttributes(HWND hwnd, COLORREF* pcrKey, BYTE* pbAlpha, DWORD* pdwFlags) {
  Window xid = ToXid(hwnd);
  DWORD style, exStyle;
  if (!OpenDisplay() || xid == RootXWindow() || !ReadStyles(xid, &style, &exStyle)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  std::vector<uint32_t> layering;
  // Not layered, or layered through UpdateLayeredWindow: nothing to report.
  if (!(exStyle & WS_EX_LAYERED) || !ReadCardinals(xid, GetAtoms().layered, &layering) || layering.size() < 3 ||
      (layering[0] & 0x80000000u)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (pdwFlags) *pdwFlags = layering[0];
  if (pbAlpha) *pbAlpha = static_cast<BYTE>(layering[1]);
  if (pcrKey) *pcrKey = layering[2];
  return TRUE;
}

BOOL WINAPI UpdateLayeredWindow(HWND hWnd, HDC, POINT* pptDst, SIZE* psize, HDC, POINT*, COLORREF crKey,
                                BLENDFUNCTION* pblend, DWORD dwFlags) {
  Display* display = OpenDisplay();
  Window xid = ToXid(hWnd);
  DWORD style, exStyle;
  if (!display || xid == RootXWindow() || !ReadStyles(xid, &style, &exStyle)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (!(exStyle & WS_EX_LAYERED)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The window's contents are not taken from a device context here: only
  // its place, size and constant opacity follow.
  if (pptDst || psize) {
    UINT flags = SWP_NOZORDER | SWP_NOACTIVATE | (pptDst ? 0 : SWP_NOMOVE) | (psize ? 0 : SWP_NOSIZE);
    SetWindowPos(hWnd, nullptr, pptDst ? pptDst->x : 0, pptDst ? pptDst->y : 0, psize ? psize->cx : 0,
                 psize ? psize->cy : 0, flags);
  }
  BYTE alpha = (dwFlags & ULW_ALPHA) && pblend ? pblend->SourceConstantAlpha : 255;
  uint32_t layering[3] = {0x80000000u | dwFlags, alpha, crKey};
  WriteCardinals(xid, GetAtoms().layered, layering, 3);
  WriteCardinal(xid, GetAtoms().netWmOpacity, static_cast<uint32_t>(alpha) * 0x01010101u);
  ApplyMapping(display, xid);
  return TRUE;
}

int WINAPI GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount) {
  if (lpString && nMaxCount > 0) lpString[0] = L'\0';
  if (std::shared_ptr<WindowRecord> record = OwnRecord(hWnd)) {
    return static_cast<int>(SendToOwnWindow(record, WM_GETTEXT, static_cast<WPARAM>(nMaxCount < 0 ? 0 : nMaxCount),
                                            reinterpret_cast<LPARAM>(lpString)));
  }
  std::wstring title;
  if (!ReadTitle(ToXid(hWnd), &title)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return CopyText(title, lpString, nMaxCount);
}

int WINAPI GetWindowTextLengthW(HWND hWnd) {
  if (std::shared_ptr<WindowRecord> record = OwnRecord(hWnd)) {
    return static_cast<int>(SendToOwnWindow(record, WM_GETTEXTLENGTH, 0, 0));
  }
  std::wstring title;
  if (!ReadTitle(ToXid(hWnd), &title)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return static_cast<int>(title.size());
}

BOOL WINAPI SetWindowTextW(HWND hWnd, LPCWSTR lpString) {
  if (std::shared_ptr<WindowRecord> record = OwnRecord(hWnd)) {
    return SendToOwnWindow(record, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString)) ? TRUE : FALSE;
  }
  if (!IsLayerWindow(ToXid(hWnd)) || ToXid(hWnd) == RootXWindow()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  WriteTitle(ToXid(hWnd), lpString, true);
  return TRUE;
}

int WINAPI GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount) {
  std::string utf8;
  if (!ReadUtf8Property(ToXid(hWnd), GetAtoms().className, &utf8)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return CopyText(FromUtf8(utf8), lpClassName, nMaxCount);
}

HWND WINAPI FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName) {
  Display* display = OpenDisplay();
  if (!display) return nullptr;
  std::wstring className;
  if (lpClassName && IS_INTRESOURCE(lpClassName)) {
    std::shared_ptr<ClassRecord> record = FindClass(lpClassName);
    if (!record) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    className = record->name;
  } else if (lpClassName) {
    className = lpClassName;
  }
  std::vector<Window> stack;
  ServerReply<xcb_query_tree_reply_t> tree = AskServer<xcb_query_tree_reply_t>([](xcb_connection_t* connection) {
    return xcb_query_tree(connection, static_cast<xcb_window_t>(RootXWindow())).sequence;
  });
  if (tree) {
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    stack.assign(children, children + xcb_query_tree_children_length(tree.get()));
  }
  // Top-level windows from the top of the Z order down, hidden ones included.
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    std::string utf8;
    if (!ReadUtf8Property(*it, GetAtoms().className, &utf8)) continue;
    if (lpClassName && !SameName(FromUtf8(utf8), className.c_str())) continue;
    if (lpWindowName) {
      std::wstring title;
      if (!ReadTitle(*it, &title) || title != lpWindowName) continue;
    }
    return ToHwnd(*it);
  }
  return nullptr;
}

DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
  Window xid = ToXid(hWnd);
  uint32_t thread = 0, pid = 0;
  if (!OpenDisplay() || xid == RootXWindow() || !ReadCardinal(xid, GetAtoms().thread, &thread)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  ReadCardinal(xid, GetAtoms().netWmPid, &pid);
  if (lpdwProcessId) *lpdwProcessId = pid;
  return thread;
}

HWND WINAPI GetDesktopWindow(void) {
  return OpenDisplay() ? ToHwnd(RootXWindow()) : nullptr;
}

HICON WINAPI LoadIconW(HINSTANCE, LPCWSTR) {
  // This platform carries no icon resources, neither the program's nor the
  // system's.
  SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
  return nullptr;
}

HCURSOR WINAPI LoadCursorW(HINSTANCE hInstance, LPCWSTR lpCursorName) {
  if (hInstance == nullptr && IS_INTRESOURCE(lpCursorName)) {
    WORD id = LOWORD(reinterpret_cast<ULONG_PTR>(lpCursorName));
    for (const StandardCursor& entry : kCursors) {
      if (entry.id == id) return reinterpret_cast<HCURSOR>(const_cast<StandardCursor*>(&entry));
    }
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
  return nullptr;
}

}  // extern "C"

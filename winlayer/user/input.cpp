// Mouse input: X pointer events as Windows mouse messages, and the capture
// as an active pointer grab.
#include "user_windows.h"

namespace winlayer::user {
namespace {

// The capture window and its thread (guarded by the user lock).
HWND g_capture = nullptr;
DWORD g_captureThread = 0;

// MK_ flags of an X key-and-button state mask.
WPARAM KeyState(unsigned int state) {
  WPARAM flags = 0;
  if (state & Button1Mask) flags |= MK_LBUTTON;
  if (state & Button2Mask) flags |= MK_MBUTTON;
  if (state & Button3Mask) flags |= MK_RBUTTON;
  if (state & ShiftMask) flags |= MK_SHIFT;
  if (state & ControlMask) flags |= MK_CONTROL;
  return flags;
}

// The state mask bit of an X button, 0 for buttons without one.
unsigned int ButtonMask(unsigned int button) {
  switch (button) {
    case Button1:
      return Button1Mask;
    case Button2:
      return Button2Mask;
    case Button3:
      return Button3Mask;
    default:
      return 0;
  }
}

// The message of a press or release of an X button (X numbers the middle
// button 2 and the right one 3); 0 for wheel and other buttons.
UINT ButtonMessage(unsigned int button, bool press) {
  switch (button) {
    case Button1:
      return press ? WM_LBUTTONDOWN : WM_LBUTTONUP;
    case Button2:
      return press ? WM_MBUTTONDOWN : WM_MBUTTONUP;
    case Button3:
      return press ? WM_RBUTTONDOWN : WM_RBUTTONUP;
    default:
      return 0;
  }
}

// Sends WM_CAPTURECHANGED to the window that lost the capture.
void NotifyCaptureLost(HWND lost, HWND gained) {
  std::shared_ptr<WindowRecord> record;
  {
    XLock lock;
    record = FindOwnWindow(lost);
  }
  if (record) SendToOwnWindow(record, WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(gained));
}

}  // namespace

void HandlePointerEvent(const std::shared_ptr<WindowRecord>& record, const XEvent& event) {
  MSG message = {};
  message.hwnd = record->hwnd;
  int x, y;
  unsigned int state;
  if (event.type == MotionNotify) {
    x = event.xmotion.x;
    y = event.xmotion.y;
    state = event.xmotion.state;
    NoteCursor(event.xmotion.x_root, event.xmotion.y_root);
    message.message = WM_MOUSEMOVE;
  } else {
    bool press = event.type == ButtonPress;
    x = event.xbutton.x;
    y = event.xbutton.y;
    NoteCursor(event.xbutton.x_root, event.xbutton.y_root);
    // The event's state is the one before the press or release (X protocol):
    // Windows reports the one after it.
    unsigned int mask = ButtonMask(event.xbutton.button);
    state = press ? (event.xbutton.state | mask) : (event.xbutton.state & ~mask);
    if (press && (event.xbutton.button == Button4 || event.xbutton.button == Button5)) {
      // Wheel notches (buttons 4 up, 5 down); screen coordinates, as on Windows.
      short delta = event.xbutton.button == Button4 ? WHEEL_DELTA : -WHEEL_DELTA;
      message.message = WM_MOUSEWHEEL;
      message.wParam = MAKEWPARAM(KeyState(state), delta);
      message.lParam = MAKELPARAM(event.xbutton.x_root, event.xbutton.y_root);
    } else {
      message.message = ButtonMessage(event.xbutton.button, press);
    }
    if (message.message == 0) return;
  }
  // Outside the window only a captured mouse is reported (the implicit grab
  // of a press delivers more than Windows would).
  bool captured = g_capture == record->hwnd;
  if (!captured && (x < 0 || y < 0 || x >= record->reported.cx || y >= record->reported.cy)) return;
  if (message.message != WM_MOUSEWHEEL) {
    message.wParam = KeyState(state);
    message.lParam = MAKELPARAM(static_cast<short>(x), static_cast<short>(y));
  }
  message.time = GetTickCount();
  message.pt = LastCursor();
  PostInput(*record->queue, message);
}

void ReleaseCaptureOf(HWND hwnd, bool notify) {
  {
    XLock lock;
    if (g_capture != hwnd || !hwnd) return;
    g_capture = nullptr;
    g_captureThread = 0;
    if (Display* display = CurrentDisplay()) {
      XUngrabPointer(display, CurrentTime);
      XFlush(display);
    }
  }
  if (notify) NotifyCaptureLost(hwnd, nullptr);
}

}  // namespace winlayer::user

using namespace winlayer;
using namespace winlayer::user;

extern "C" {

HWND WINAPI SetCapture(HWND hWnd) {
  Display* display = CurrentDisplay();
  HWND previous;
  {
    XLock lock;
    std::shared_ptr<WindowRecord> record = FindOwnWindow(hWnd);
    if (!display || !record || record->threadId != GetCurrentThreadId()) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    previous = g_captureThread == GetCurrentThreadId() ? g_capture : nullptr;
    g_capture = hWnd;
    g_captureThread = GetCurrentThreadId();
    // Every pointer event now reports to this window, relative to it, also
    // outside it (X protocol, GrabPointer with owner-events False); in
    // force when the call returns.
    xcb_window_t window = static_cast<xcb_window_t>(record->xid);
    AskServer<xcb_grab_pointer_reply_t>([window](xcb_connection_t* connection) {
      const uint16_t events = XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                              XCB_EVENT_MASK_POINTER_MOTION;
      return xcb_grab_pointer(connection, 0, window, events, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE,
                              XCB_NONE, XCB_CURRENT_TIME)
          .sequence;
    });
  }
  if (previous && previous != hWnd) NotifyCaptureLost(previous, hWnd);
  return previous;
}

BOOL WINAPI ReleaseCapture(void) {
  HWND held;
  {
    XLock lock;
    held = g_captureThread == GetCurrentThreadId() ? g_capture : nullptr;
  }
  if (held) ReleaseCaptureOf(held, true);
  return TRUE;
}

HWND WINAPI GetCapture(void) {
  XLock lock;
  return g_captureThread == GetCurrentThreadId() ? g_capture : nullptr;
}

}  // extern "C"

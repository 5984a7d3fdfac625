#include "mirror_window.h"

#include "../channel/channel_attach.h"
#include "../channel/object_names.h"
#include "../host/start_up.h"
#include "../log/debug_print.h"

bool g_dragActive = false;
int32_t g_dragLeft = 0;
int32_t g_dragTop = 0;
int32_t g_dragGrabX = 0;
int32_t g_dragGrabY = 0;
uint32_t g_positionReports = 0;

namespace {

// Borderless, topmost, layered tool window that the mouse passes through.
constexpr DWORD kMirrorExStyle = WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT | WS_EX_TOPMOST;
// The class asks for an icon that no resource of the executable carries.
constexpr WORD kClassIconId = 128;
constexpr UINT_PTR kWatchdogTimer = 1;
constexpr UINT kWatchdogPeriodMs = 1000;
// Ticks in a row on which the watchdog may fail to look for the controller's
// mutex (the process out of handles or memory, say) before the process ends
// as without a controller: one that cannot tell whether its controller lives
// must not outlive it for ever, and a passing shortage is ridden out.
constexpr int kWatchdogBlindTicks = 3;
// The band is this tall, measured from the top of the update rectangle.
constexpr LONG kBandHeight = 200;

uint32_t HandleField(HWND hwnd) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hwnd)); }

// The cursor's client position: two signed 16-bit values, negative left of
// or above the window while the mouse is captured.
int32_t CursorX(LPARAM lParam) { return static_cast<int16_t>(LOWORD(lParam)); }
int32_t CursorY(LPARAM lParam) { return static_cast<int16_t>(HIWORD(lParam)); }

// Paints a white band with the DC brush, whose colour is never set.
void OnPaint(HWND hwnd, WPARAM, LPARAM) {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(hwnd, &paint);
  RECT band = paint.rcPaint;
  band.bottom = band.top + kBandHeight;
  FillRect(dc, &band, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
  EndPaint(hwnd, &paint);
}

// Keeps the block's position current, whatever the change was.
void OnWindowPosChanged(HWND, WPARAM, LPARAM lParam) {
  const auto* position = reinterpret_cast<const WINDOWPOS*>(lParam);
  WriteField(g_controlBlock, &MirrorControlBlock::x, static_cast<int32_t>(position->x));
  WriteField(g_controlBlock, &MirrorControlBlock::y, static_cast<int32_t>(position->y));
  ++g_positionReports;
}

int g_watchdogBlindTicks = 0;

// The watchdog: the process ends when the controller's mutex has gone, or
// when it cannot be looked for on kWatchdogBlindTicks ticks in a row.
void Watchdog() {
  HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, kMultirunMutexName);
  if (mutex) {
    CloseHandle(mutex);
    g_watchdogBlindTicks = 0;
    return;
  }
  DWORD error = GetLastError();
  // No object of that name, or one of another type, which cannot hold the
  // name while the mutex exists: the mutex has gone.
  if (error != ERROR_FILE_NOT_FOUND && error != ERROR_INVALID_HANDLE) {
    if (++g_watchdogBlindTicks < kWatchdogBlindTicks) return;
    g_debugPrint.m_severity = SeverityError;
    g_debugPrint << "[MIRROR]" << " Failed " << "OpenMutexW" << " : " << error
                 << "; shutting down, since the controller cannot be seen";
    g_debugPrint.EndLine();
    PostQuitMessage(0);
    return;
  }
  g_debugPrint << "Shutting down because of unexpected main module exit";
  g_debugPrint.EndLine();
  PostQuitMessage(0);
}

void OnTimer(HWND, WPARAM, LPARAM) { Watchdog(); }

// The watchdog without a window: DispatchMessageW calls a thread timer's
// procedure for its WM_TIMER.
void CALLBACK WatchdogTimerProc(HWND, UINT, UINT_PTR, DWORD) { Watchdog(); }

// The watchdog ticks on the window's timer while there is a window, and on
// a thread timer without one, so that the process never outlives its
// controller.
void StartWatchdog(HWND hwnd) {
  static UINT_PTR threadTimer = 0;
  if (hwnd) {
    SetTimer(hwnd, kWatchdogTimer, kWatchdogPeriodMs, nullptr);
  } else if (!threadTimer) {
    // A null window with id 0 makes a new thread timer: one is made, however
    // many WM_DESTROY messages come (any process can post one).
    threadTimer = SetTimer(nullptr, 0, kWatchdogPeriodMs, WatchdogTimerProc);
  }
}

// The window's timer goes with the window (closed from outside, say); the
// process runs on without a window, and so does the watchdog.
void OnDestroy(HWND, WPARAM, LPARAM) { StartWatchdog(nullptr); }

// The session ends: the process ends as after a quit, with a line. With
// wParam FALSE the session goes on.
void OnEndSession(HWND, WPARAM wParam, LPARAM) {
  if (!wParam) return;
  g_debugPrint << "Shutting down because of session end";
  g_debugPrint.EndLine();
  PostQuitMessage(0);
}

// Moves the window by the cursor's distance from the grab point, from where
// the drag last placed it, to the top of the topmost windows.
void DragStep(HWND hwnd, LPARAM lParam, bool release) {
  if (!g_dragActive) return;
  g_dragLeft += CursorX(lParam) - g_dragGrabX;
  g_dragTop += CursorY(lParam) - g_dragGrabY;
  SetWindowPos(hwnd, HWND_TOP, g_dragLeft, g_dragTop, 0, 0, SWP_NOSIZE);
  if (release && GetCapture() == hwnd) {
    ReleaseCapture();
    g_dragActive = false;
  }
}

void OnLeftButtonDown(HWND hwnd, WPARAM, LPARAM lParam) {
  if (GetCapture() != nullptr) {
    DragStep(hwnd, lParam, false);
    return;
  }
  RECT window;
  GetWindowRect(hwnd, &window);
  g_dragLeft = window.left;
  g_dragTop = window.top;
  g_dragGrabX = CursorX(lParam);
  g_dragGrabY = CursorY(lParam);
  g_dragActive = true;
  SetCapture(hwnd);
}

void OnMouseMove(HWND hwnd, WPARAM wParam, LPARAM lParam) {
  if (wParam & MK_LBUTTON) DragStep(hwnd, lParam, false);
}

void OnLeftButtonUp(HWND hwnd, WPARAM, LPARAM lParam) { DragStep(hwnd, lParam, true); }

struct MessageHandler {
  UINT message;
  void (*handle)(HWND hwnd, WPARAM wParam, LPARAM lParam);
};

const MessageHandler kHandlers[] = {
    {WM_PAINT, OnPaint},
    {WM_WINDOWPOSCHANGED, OnWindowPosChanged},
    {WM_TIMER, OnTimer},
    {WM_DESTROY, OnDestroy},
    {WM_ENDSESSION, OnEndSession},
    {WM_MOUSEMOVE, OnMouseMove},
    {WM_LBUTTONDOWN, OnLeftButtonDown},
    {WM_LBUTTONUP, OnLeftButtonUp},
};

}  // namespace

HWND PublishedWindow() {
  return reinterpret_cast<HWND>(static_cast<uintptr_t>(ReadField(g_controlBlock, &MirrorControlBlock::hwnd)));
}

// Every message, handled or not, goes on to the default handling; closing
// and destroying the window do not end the process.
LRESULT CALLBACK MirrorWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  for (const MessageHandler& handler : kHandlers) {
    if (handler.message == message) {
      handler.handle(hwnd, wParam, lParam);
      break;
    }
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

void ReportAnotherMirror() {
  HWND published = PublishedWindow();
  if (!IsMirrorWindow(published, g_windowTitle.c_str())) return;
  g_debugPrint.m_severity = SeverityError;
  g_debugPrint << "[MIRROR]" << " Another mirror serves this instance, with window "
               << static_cast<const void*>(published);
  g_debugPrint.EndLine();
}

void CreateMirrorWindow() {
  WNDCLASSEXW windowClass = {};
  windowClass.cbSize = sizeof windowClass;
  windowClass.style = 0;  // no double clicks, no repaint on resizing
  windowClass.lpfnWndProc = MirrorWindowProc;
  windowClass.cbClsExtra = 0;
  windowClass.cbWndExtra = 0;
  windowClass.hInstance = g_hInstance;
  windowClass.hIcon = LoadIconW(g_hInstance, MAKEINTRESOURCEW(kClassIconId));
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hbrBackground = nullptr;  // erasing paints nothing
  windowClass.lpszMenuName = nullptr;
  windowClass.lpszClassName = kMirrorWindowClass;
  windowClass.hIconSm = nullptr;
  // A failed registration shows as a failed creation.
  RegisterClassExW(&windowClass);

  int32_t x = ReadField(g_controlBlock, &MirrorControlBlock::x);
  int32_t y = ReadField(g_controlBlock, &MirrorControlBlock::y);
  int32_t width = ReadField(g_controlBlock, &MirrorControlBlock::width);
  int32_t height = ReadField(g_controlBlock, &MirrorControlBlock::height);

  // A popup window has no frame: the outer size is the block's size.
  RECT outer = {0, 0, width, height};
  AdjustWindowRect(&outer, 0, FALSE);
  HWND hwnd = CreateWindowExW(kMirrorExStyle, kMirrorWindowClass, g_windowTitle.c_str(), WS_POPUP, x, y,
                              outer.right - outer.left, outer.bottom - outer.top, nullptr, nullptr, g_hInstance,
                              nullptr);
  WriteField(g_controlBlock, &MirrorControlBlock::hwnd, HandleField(hwnd));
  if (hwnd) {
    // The first show follows the show mode of the starting process.
    ShowWindow(hwnd, SW_SHOWDEFAULT);
    UpdateWindow(PublishedWindow());
  }
  StartWatchdog(PublishedWindow());
  LONG exStyle = GetWindowLongW(PublishedWindow(), GWL_EXSTYLE);
  if (!(exStyle & WS_EX_TRANSPARENT)) SetWindowLongW(PublishedWindow(), GWL_EXSTYLE, exStyle | WS_EX_TRANSPARENT);
}

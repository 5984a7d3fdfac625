// Another process for the window tests: does one thing named by its first
// argument to a window given by its handle in decimal, and exits 0 on
// success or 1 with the failing call and its error code on stderr.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

HWND HandleArg(const char* text) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(strtoull(text, nullptr, 10))); }

int Fail(const char* what) {
  fprintf(stderr, "peer: %s failed: %lu\n", what, static_cast<unsigned long>(GetLastError()));
  return 1;
}

std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// exstyle HWND SET CLEAR: sets and clears extended style bits.
int ChangeExStyle(char** args) {
  HWND hwnd = HandleArg(args[0]);
  SetLastError(0);
  LONG old = GetWindowLongW(hwnd, GWL_EXSTYLE);
  if (old == 0 && GetLastError() != 0) return Fail("GetWindowLongW");
  LONG wanted = (old | static_cast<LONG>(strtoul(args[1], nullptr, 0))) & ~static_cast<LONG>(strtoul(args[2], nullptr, 0));
  SetLastError(0);
  LONG previous = SetWindowLongW(hwnd, GWL_EXSTYLE, wanted);
  if (previous == 0 && GetLastError() != 0) return Fail("SetWindowLongW");
  if (previous != old) {
    fprintf(stderr, "peer: SetWindowLongW returned %#lx, not the previous %#lx\n", static_cast<unsigned long>(previous),
            static_cast<unsigned long>(old));
    return 1;
  }
  return 0;
}

// layer HWND ALPHA: gives the window its layering.
int Layer(char** args) {
  if (!SetLayeredWindowAttributes(HandleArg(args[0]), 0, static_cast<BYTE>(atoi(args[1])), LWA_ALPHA)) {
    return Fail("SetLayeredWindowAttributes");
  }
  return 0;
}

// layer-on-go HWND ALPHA READY GO: connects to the display, sets the event
// READY, waits for the event GO, then gives the window its layering; for
// racing another process's call on the same window.
int LayerOnGo(char** args) {
  HWND hwnd = HandleArg(args[0]);
  if (!IsWindow(hwnd)) return Fail("IsWindow");
  std::wstring readyName(args[2], args[2] + strlen(args[2]));
  std::wstring goName(args[3], args[3] + strlen(args[3]));
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, readyName.c_str());
  HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, goName.c_str());
  if (!ready || !go) return Fail("OpenEventW");
  if (!SetEvent(ready)) return Fail("SetEvent");
  if (WaitForSingleObject(go, 10000) != WAIT_OBJECT_0) return Fail("WaitForSingleObject");
  return Layer(args);
}

// post HWND MESSAGE WPARAM LPARAM
int Post(char** args) {
  if (!PostMessageW(HandleArg(args[0]), static_cast<UINT>(strtoul(args[1], nullptr, 0)),
                    static_cast<WPARAM>(strtoull(args[2], nullptr, 0)), static_cast<LPARAM>(strtoll(args[3], nullptr, 0)))) {
    return Fail("PostMessageW");
  }
  return 0;
}

// post-refused HWND MESSAGE WPARAM LPARAM: exits 0 when PostMessageW
// refuses the message as one that only a synchronous call may carry.
int PostRefused(char** args) {
  SetLastError(0);
  if (PostMessageW(HandleArg(args[0]), static_cast<UINT>(strtoul(args[1], nullptr, 0)),
                   static_cast<WPARAM>(strtoull(args[2], nullptr, 0)), static_cast<LPARAM>(strtoll(args[3], nullptr, 0)))) {
    fprintf(stderr, "peer: PostMessageW posted %s\n", args[1]);
    return 1;
  }
  return GetLastError() == ERROR_MESSAGE_SYNC_ONLY ? 0 : Fail("PostMessageW (error code)");
}

// move HWND X Y WIDTH HEIGHT: places and sizes the window.
int Move(char** args) {
  if (!SetWindowPos(HandleArg(args[0]), nullptr, atoi(args[1]), atoi(args[2]), atoi(args[3]), atoi(args[4]),
                    SWP_NOZORDER | SWP_NOACTIVATE)) {
    return Fail("SetWindowPos");
  }
  return 0;
}

// not-topmost HWND: takes the window out of the topmost band.
int NotTopmost(char** args) {
  if (!SetWindowPos(HandleArg(args[0]), HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE)) {
    return Fail("SetWindowPos");
  }
  return 0;
}

// describe HWND FILE: writes what this process can read about the window.
int Describe(char** args) {
  HWND hwnd = HandleArg(args[0]);
  RECT rect = {};
  if (!GetWindowRect(hwnd, &rect)) return Fail("GetWindowRect");
  WCHAR title[256];
  GetWindowTextW(hwnd, title, 256);
  WCHAR className[256];
  if (!GetClassNameW(hwnd, className, 256)) return Fail("GetClassNameW");
  DWORD pid = 0;
  DWORD thread = GetWindowThreadProcessId(hwnd, &pid);
  if (!thread) return Fail("GetWindowThreadProcessId");
  HWND found = FindWindowW(className, title);
  FILE* out = fopen(args[1], "w");
  if (!out) return Fail("fopen");
  fprintf(out, "style=%#x\nexstyle=%#x\nvisible=%d\nwindow=%d\nrect=%d,%d,%d,%d\ntitle=%s\nclass=%s\n",
          static_cast<unsigned>(GetWindowLongW(hwnd, GWL_STYLE)), static_cast<unsigned>(GetWindowLongW(hwnd, GWL_EXSTYLE)),
          IsWindowVisible(hwnd), IsWindow(hwnd), static_cast<int>(rect.left), static_cast<int>(rect.top),
          static_cast<int>(rect.right), static_cast<int>(rect.bottom), Narrow(title).c_str(),
          Narrow(className).c_str());
  fprintf(out, "thread=%lu\npid=%lu\nfound=%d\n", static_cast<unsigned long>(thread), static_cast<unsigned long>(pid),
          found == hwnd);
  fclose(out);
  return 0;
}

// Registers a window class of this program; false when that fails.
bool RegisterPeerClass(const wchar_t* name, WNDPROC procedure = DefWindowProcW) {
  WNDCLASSEXW windowClass = {};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = procedure;
  windowClass.lpszClassName = name;
  return RegisterClassExW(&windowClass) != 0;
}

// own-window FILE: makes a window, writes its handle to FILE and runs a
// message loop until killed.
int OwnWindow(char** args) {
  const wchar_t* kClass = L"PeerWindowClass";
  if (!RegisterPeerClass(kClass)) return Fail("RegisterClassExW");
  HWND hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, kClass, L"Peer window", WS_POPUP, 20, 30, 120, 90,
                              nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!hwnd) return Fail("CreateWindowExW");
  std::string temporary = std::string(args[0]) + ".part";
  FILE* out = fopen(temporary.c_str(), "w");
  if (!out) return Fail("fopen");
  fprintf(out, "%llu\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(hwnd)));
  fclose(out);
  rename(temporary.c_str(), args[0]);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  return 0;
}

// no-display: started without a display to reach, window creation fails
// cleanly and the rest of the process goes on working.
int NoDisplay(char**) {
  const wchar_t* kClass = L"NoDisplayClass";
  if (!RegisterPeerClass(kClass)) return Fail("RegisterClassExW");
  SetLastError(0);
  HWND hwnd = CreateWindowExW(0, kClass, L"t", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  if (hwnd) {
    fprintf(stderr, "peer: CreateWindowExW made a window without a display\n");
    return 1;
  }
  if (GetLastError() != ERROR_DEVICE_NOT_AVAILABLE) return Fail("CreateWindowExW (error code)");
  if (IsWindow(reinterpret_cast<HWND>(0x200001))) {
    fprintf(stderr, "peer: IsWindow is true without a display\n");
    return 1;
  }
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!event || !SetEvent(event)) return Fail("CreateEventW/SetEvent");
  if (MsgWaitForMultipleObjects(1, &event, FALSE, 5000, QS_ALLINPUT) != WAIT_OBJECT_0) return Fail("MsgWait (event)");
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, L"NoDisplaySection");
  void* view = section ? MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0) : nullptr;
  if (!view) return Fail("CreateFileMappingW/MapViewOfFile");
  static_cast<char*>(view)[0] = 1;
  UINT_PTR timer = SetTimer(nullptr, 0, 20, nullptr);
  if (!timer) return Fail("SetTimer");
  if (MsgWaitForMultipleObjects(0, nullptr, FALSE, 5000, QS_TIMER) != WAIT_OBJECT_0) return Fail("MsgWait (timer)");
  MSG message;
  if (!PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) || message.message != WM_TIMER || message.wParam != timer) {
    return Fail("PeekMessageW (timer)");
  }
  KillTimer(nullptr, timer);
  PostQuitMessage(7);
  if (GetMessageW(&message, nullptr, 0, 0) != FALSE || message.wParam != 7) return Fail("GetMessageW (quit)");
  return 0;
}

// show-default: makes a window and shows it as the starting process asked;
// exits 0 when it is visible then, 3 when it is not.
int ShowDefault(char**) {
  const wchar_t* kClass = L"ShowDefaultClass";
  if (!RegisterPeerClass(kClass)) return Fail("RegisterClassExW");
  HWND hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, kClass, L"t", WS_POPUP, 0, 0, 20, 20, nullptr, nullptr,
                              nullptr, nullptr);
  if (!hwnd) return Fail("CreateWindowExW");
  ShowWindow(hwnd, SW_SHOWDEFAULT);
  int result = IsWindowVisible(hwnd) ? 0 : 3;
  DestroyWindow(hwnd);
  return result;
}

// The session messages the window of display-lost heard, in order.
struct SessionMessage {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};
std::vector<SessionMessage> g_session;

LRESULT CALLBACK SessionProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_QUERYENDSESSION || message == WM_ENDSESSION) g_session.push_back({message, wParam, lParam});
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// display-lost READY: shows a window, sets the event READY and waits for
// the X server to go away. The window hears that the session ends, and
// every user call after that returns, without a crash or a hang.
int DisplayLost(char** args) {
  const wchar_t* kClass = L"DisplayLostClass";
  if (!RegisterPeerClass(kClass, SessionProc)) return Fail("RegisterClassExW");
  HWND hwnd = CreateWindowExW(0, kClass, L"t", WS_POPUP, 10, 10, 50, 50, nullptr, nullptr, nullptr, nullptr);
  if (!hwnd) return Fail("CreateWindowExW");
  ShowWindow(hwnd, SW_SHOW);
  std::wstring readyName(args[0], args[0] + strlen(args[0]));
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, readyName.c_str());
  if (!ready || !SetEvent(ready)) return Fail("OpenEventW/SetEvent");

  DWORD start = GetTickCount();
  MSG message;
  while (g_session.size() < 2) {
    if (GetTickCount() - start > 10000) {
      fprintf(stderr, "peer: %zu session messages after 10 s\n", g_session.size());
      return 1;
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 1000, QS_ALLINPUT);
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  }
  const LPARAM reason = static_cast<LPARAM>(ENDSESSION_CRITICAL | ENDSESSION_LOGOFF);
  if (g_session[0].message != WM_QUERYENDSESSION || g_session[0].lParam != reason ||
      g_session[1].message != WM_ENDSESSION || g_session[1].wParam != TRUE || g_session[1].lParam != reason) {
    fprintf(stderr, "peer: the session messages were not the query and then the end\n");
    return 1;
  }

  // From now on there is no display: no new window, and calls on the old
  // one come back.
  SetLastError(0);
  if (CreateWindowExW(0, kClass, L"u", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr) ||
      GetLastError() != ERROR_DEVICE_NOT_AVAILABLE) {
    return Fail("CreateWindowExW without a display");
  }
  if (GetSystemMetrics(SM_CXSCREEN) != 0) return Fail("GetSystemMetrics without a display");
  RECT rect;
  SetWindowPos(hwnd, nullptr, 20, 20, 0, 0, SWP_NOSIZE);
  ShowWindow(hwnd, SW_HIDE);
  GetWindowRect(hwnd, &rect);
  InvalidateRect(hwnd, nullptr, FALSE);
  UpdateWindow(hwnd);
  SetLayeredWindowAttributes(hwnd, 0, 255, LWA_ALPHA);
  SetWindowLongW(hwnd, GWL_EXSTYLE, GetWindowLongW(hwnd, GWL_EXSTYLE) | WS_EX_TOPMOST);
  SetCapture(hwnd);
  ReleaseCapture();
  FindWindowW(kClass, nullptr);
  if (HDC dc = GetDC(hwnd)) ReleaseDC(hwnd, dc);
  IsWindowVisible(hwnd);
  PostMessageW(hwnd, WM_USER, 0, 0);
  SendMessageW(hwnd, WM_USER, 0, 0);
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  // The queue goes on working.
  UINT_PTR timer = SetTimer(nullptr, 0, 20, nullptr);
  if (!timer) return Fail("SetTimer");
  if (MsgWaitForMultipleObjects(0, nullptr, FALSE, 5000, QS_TIMER) != WAIT_OBJECT_0) return Fail("MsgWait (timer)");
  KillTimer(nullptr, timer);
  DestroyWindow(hwnd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 1;
  std::string command = argv[1];
  char** args = argv + 2;
  int count = argc - 2;
  if (command == "exstyle" && count == 3) return ChangeExStyle(args);
  if (command == "layer" && count == 2) return Layer(args);
  if (command == "layer-on-go" && count == 4) return LayerOnGo(args);
  if (command == "post" && count == 4) return Post(args);
  if (command == "post-refused" && count == 4) return PostRefused(args);
  if (command == "move" && count == 5) return Move(args);
  if (command == "not-topmost" && count == 1) return NotTopmost(args);
  if (command == "describe" && count == 2) return Describe(args);
  if (command == "own-window" && count == 1) return OwnWindow(args);
  if (command == "no-display" && count == 0) return NoDisplay(args);
  if (command == "show-default" && count == 0) return ShowDefault(args);
  if (command == "display-lost" && count == 1) return DisplayLost(args);
  fprintf(stderr, "peer: unknown command %s\n", command.c_str());
  return 1;
}

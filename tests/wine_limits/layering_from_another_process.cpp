// SetLayeredWindowAttributes called by one process for a layered window of
// another process. The function's documentation takes any handle to a
// layered window, and says that once it (or UpdateLayeredWindow) has been
// called the window is shown; it names no restriction to the window's own
// process, and a controlling process that reveals another program's window
// relies on exactly that. Under Wine the window of the other process stays
// off the screen, while the same call made by the window's own process shows
// it.
//
// Run without arguments: starts itself as the window's owner, gives the
// layering from here, and reads the screen. Exit 0 when the window shows.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>

namespace {

const wchar_t kClass[] = L"LayeringLimitWindow";
const wchar_t kOwnLayering[] = L"LayeringLimitOwnLayering";
constexpr int kLeft = 100, kTop = 100, kWidth = 200, kHeight = 100;

LRESULT CALLBACK Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_PAINT) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(hwnd, &paint);
    FillRect(dc, &paint.rcPaint, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    EndPaint(hwnd, &paint);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// The owner: a white layered topmost window, served until told to quit; it
// gives its window the layering itself when the event is set.
int Owner() {
  WNDCLASSEXW windowClass = {};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = Procedure;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = kClass;
  RegisterClassExW(&windowClass);
  HWND hwnd = CreateWindowExW(WS_EX_LAYERED | WS_EX_TOPMOST | WS_EX_TOOLWINDOW, kClass, L"", WS_POPUP, kLeft, kTop,
                              kWidth, kHeight, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  ShowWindow(hwnd, SW_SHOW);
  UpdateWindow(hwnd);
  HANDLE ownLayering = OpenEventW(SYNCHRONIZE, FALSE, kOwnLayering);
  for (;;) {
    DWORD woken = MsgWaitForMultipleObjects(1, &ownLayering, FALSE, INFINITE, QS_ALLINPUT);
    if (woken == WAIT_OBJECT_0) SetLayeredWindowAttributes(hwnd, 0, 255, LWA_ALPHA);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) return 0;
      DispatchMessageW(&message);
    }
  }
}

bool CentreIsWhite() {
  HDC screen = GetDC(nullptr);
  COLORREF color = GetPixel(screen, kLeft + kWidth / 2, kTop + kHeight / 2);
  ReleaseDC(nullptr, screen);
  return color == RGB(255, 255, 255);
}

// Polls the screen for up to three seconds.
bool ShowsWithin3s() {
  for (int i = 0; i < 150; ++i) {
    if (CentreIsWhite()) return true;
    Sleep(20);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "owner") == 0) return Owner();

  HANDLE ownLayering = CreateEventW(nullptr, FALSE, FALSE, kOwnLayering);
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" owner";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION owner = {};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &owner)) {
    printf("cannot start the owner: %lu\n", static_cast<unsigned long>(GetLastError()));
    return 2;
  }
  HWND hwnd = nullptr;
  for (int i = 0; i < 250 && !hwnd; ++i, Sleep(20)) hwnd = FindWindowW(kClass, nullptr);
  if (!hwnd) {
    printf("the owner's window did not appear\n");
    TerminateProcess(owner.hProcess, 2);
    return 2;
  }

  BOOL given = SetLayeredWindowAttributes(hwnd, 0, 255, LWA_ALPHA);
  bool shownFromHere = given && ShowsWithin3s();
  printf("layering given by another process: call %s, window %s\n", given ? "succeeded" : "failed",
         shownFromHere ? "shown" : "not shown");
  if (!shownFromHere) {
    SetEvent(ownLayering);
    printf("layering given by the window's own process: window %s\n", ShowsWithin3s() ? "shown" : "not shown");
  }
  // The owner quits when told; one that cannot be told is ended.
  PostThreadMessageW(owner.dwThreadId, WM_QUIT, 0, 0);
  if (WaitForSingleObject(owner.hProcess, 5000) != WAIT_OBJECT_0) TerminateProcess(owner.hProcess, 1);
  CloseHandle(owner.hProcess);
  CloseHandle(owner.hThread);
  return shownFromHere ? 0 : 1;
}

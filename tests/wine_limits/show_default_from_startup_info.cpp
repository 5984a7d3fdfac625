// ShowWindow with SW_SHOWDEFAULT in a process whose starter gave a show
// command in its STARTUPINFO. ShowWindow's documentation: SW_SHOWDEFAULT
// takes the show state from the SW_ value in the STARTUPINFO that the
// starting program passed to CreateProcess; STARTUPINFO's: with
// STARTF_USESHOWWINDOW, wShowWindow is used when ShowWindow is called with
// SW_SHOWDEFAULT. A launcher that starts a program hidden relies on it.
// This is a GUI program, as skyglass.exe is (for a console program the
// show command is its new console window's). Under Wine the window is shown
// although the starter asked for SW_HIDE.
//
// Run without arguments: starts itself with SW_HIDE in its STARTUPINFO; the
// started copy makes a window, shows it with SW_SHOWDEFAULT and exits 0
// when it is hidden, 1 when it is visible. Exit 0 when the window stayed
// hidden.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>

namespace {

LRESULT CALLBACK Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

int Started() {
  WNDCLASSEXW windowClass = {};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = Procedure;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = L"ShowDefaultLimitWindow";
  if (!RegisterClassExW(&windowClass)) return 2;
  HWND hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, windowClass.lpszClassName, L"", WS_POPUP, 0, 0, 20, 20, nullptr,
                              nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!hwnd) return 2;
  ShowWindow(hwnd, SW_SHOWDEFAULT);
  bool visible = IsWindowVisible(hwnd) != FALSE;
  DestroyWindow(hwnd);
  return visible ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "started") == 0) return Started();

  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" started";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION started = {};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started)) {
    printf("cannot start a copy: %lu\n", static_cast<unsigned long>(GetLastError()));
    return 2;
  }
  DWORD code = 2;
  if (WaitForSingleObject(started.hProcess, 30000) == WAIT_OBJECT_0) GetExitCodeProcess(started.hProcess, &code);
  CloseHandle(started.hProcess);
  CloseHandle(started.hThread);
  printf("started with SW_HIDE, SW_SHOWDEFAULT left the window %s\n",
         code == 0 ? "hidden" : code == 1 ? "visible" : "unknown (the copy failed)");
  return code == 0 ? 0 : 1;
}

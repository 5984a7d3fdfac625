// A process started without handle inheritance gets none of its starter's
// handles, its standard output pipe included. CreateProcess's
// documentation, of bInheritHandles: "If the parameter is FALSE, the handles
// are not inherited." A program whose output a shell reads (out=$(program))
// and that starts a helper so must see the pipe end when it ends itself;
// under Wine the helper gets the starter's standard output pipe all the
// same, and the shell waits for the helper too.
//
// Run without arguments with standard output a pipe (as every test runner
// gives it): starts a copy of itself without inheritance; the copy exits 1
// when its standard output is a pipe, 0 when it is not. Exit 0 when the copy
// had no pipe.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "started") == 0) {
    return GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) == FILE_TYPE_PIPE ? 1 : 0;
  }
  if (GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) != FILE_TYPE_PIPE) {
    printf("standard output is no pipe: nothing to show\n");
    return 2;
  }
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" started";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started = {};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started)) {
    printf("cannot start a copy: %lu\n", static_cast<unsigned long>(GetLastError()));
    return 2;
  }
  DWORD code = 2;
  WaitForSingleObject(started.hProcess, 10000);
  GetExitCodeProcess(started.hProcess, &code);
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  if (code == 1) printf("the copy started without inheritance has its starter's standard output pipe\n");
  return static_cast<int>(code);
}

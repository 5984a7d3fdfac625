// The process's own module, its command line and its start-up information.
#pragma once

#include <windows.h>

namespace winlayer {

// The instance handle of the main executable (GetModuleHandleW(NULL)).
HMODULE MainModule();

// The command line after the program name, as wWinMain's lpCmdLine.
LPWSTR CommandLineArguments();

// The show command given by the starting process (STARTUPINFO.wShowWindow
// with STARTF_USESHOWWINDOW), else SW_SHOWDEFAULT (10).
int StartupShowCommand();

// The show command that the starting process asked for, or -1 when it gave none.
int StartupShowWindow();

}  // namespace winlayer

// The process entry point.
#include <windows.h>

#include "run_mirror.h"
#include "start_up.h"

int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE /*hPrevInstance*/, LPWSTR /*lpCmdLine*/, int /*nCmdShow*/) {
  g_hInstance = hInstance;
  // The command line is taken whole from the process, not from lpCmdLine;
  // the window's first show follows the starting process's show command.
  ParseCommandLine();
  if (!g_noDebugFile) StartLog();
  return RunMirror();
}

// Console control events.
#pragma once

#include <winbase.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CTRL_C_EVENT 0
#define CTRL_BREAK_EVENT 1
#define CTRL_CLOSE_EVENT 2

typedef BOOL(WINAPI* PHANDLER_ROUTINE)(DWORD CtrlType);

// The handler runs on a thread of its own, as on Windows: here for SIGINT
// (CTRL_C_EVENT) and SIGTERM (CTRL_CLOSE_EVENT). A handler that returns FALSE
// lets the default action end the process.
WINBASEAPI BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add);

#ifdef __cplusplus
}
#endif

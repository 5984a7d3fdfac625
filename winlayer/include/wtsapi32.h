// Terminal services. WTSGetActiveConsoleSessionId itself is a kernel service
// (winbase.h).
#pragma once

#include <windows.h>

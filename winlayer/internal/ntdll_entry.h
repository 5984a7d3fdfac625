// The native entry points that GetProcAddress finds in "ntdll".
#pragma once

#include <windows.h>

namespace winlayer {

// The entry point of that name, or null.
FARPROC NtdllEntryPoint(const char* name);

}  // namespace winlayer

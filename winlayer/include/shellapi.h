// Shell services: splitting a command line.
#pragma once

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

// Splits a command line by Windows' rules. The result is one block, freed
// with LocalFree; null with the last error set on failure.
LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs);

#ifdef __cplusplus
}
#endif

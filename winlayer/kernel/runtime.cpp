// Local memory, debugger output and the environment.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <windows.h>

#include "text.h"

extern "C" {

HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  // Blocks are fixed: the handle is the memory's address.
  size_t bytes = uBytes ? uBytes : 1;
  void* memory = (uFlags & LMEM_ZEROINIT) ? calloc(1, bytes) : malloc(bytes);
  if (!memory) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return memory;
}

HLOCAL WINAPI LocalFree(HLOCAL hMem) {
  free(hMem);
  return nullptr;
}

// Debugger output goes to standard error, one write per message.
void WINAPI OutputDebugStringW(LPCWSTR lpOutputString) {
  if (!lpOutputString) return;
  std::string text = winlayer::ToUtf8(lpOutputString);
  ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

void WINAPI OutputDebugStringA(LPCSTR lpOutputString) {
  if (!lpOutputString) return;
  ssize_t ignored = write(STDERR_FILENO, lpOutputString, strlen(lpOutputString));
  (void)ignored;
}

DWORD WINAPI GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize) {
  const char* value = lpName ? getenv(winlayer::ToPosixBytes(lpName).c_str()) : nullptr;
  if (!value) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  std::wstring wide = winlayer::FromPosixBytes(value);
  // Too small a buffer: the size needed, terminator included.
  if (!lpBuffer || wide.size() >= nSize) return static_cast<DWORD>(wide.size() + 1);
  wmemcpy(lpBuffer, wide.c_str(), wide.size() + 1);
  return static_cast<DWORD>(wide.size());
}

}  // extern "C"

// Modules: the main executable and the native system library, whose entry
// points are found by name at run time.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "modules.h"
#include "ntdll_entry.h"
#include "text.h"

namespace winlayer {
namespace {

// Module handles are the addresses of these markers.
struct ModuleMarker {
  const char* name;
};
const ModuleMarker kMainModule = {"main"};
const ModuleMarker kNtdll = {"ntdll"};
const ModuleMarker kKernel32 = {"kernel32"};

HMODULE AsModule(const ModuleMarker& marker) {
  return reinterpret_cast<HMODULE>(const_cast<ModuleMarker*>(&marker));
}

// "ntdll", "NTDLL.DLL" and "ntdll.dll" name the same module.
bool NamesModule(LPCWSTR name, const wchar_t* base) {
  std::wstring lowered;
  for (const wchar_t* p = name; *p; ++p) lowered += AsciiLower(*p);
  return lowered == base || lowered == std::wstring(base) + L".dll";
}

}  // namespace

HMODULE MainModule() { return AsModule(kMainModule); }

int StartupShowWindow() {
  const char* given = getenv("WINLAYER_SHOWWINDOW");
  if (!given || !*given) return -1;
  char* end = nullptr;
  long value = strtol(given, &end, 10);
  return (end && *end == '\0' && value >= 0 && value <= 0xFFFF) ? static_cast<int>(value) : -1;
}

int StartupShowCommand() {
  int given = StartupShowWindow();
  return given >= 0 ? given : 10;  // SW_SHOWDEFAULT
}

}  // namespace winlayer

using namespace winlayer;

extern "C" {

HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
  if (lpModuleName == nullptr) return AsModule(kMainModule);
  if (NamesModule(lpModuleName, L"ntdll")) return AsModule(kNtdll);
  if (NamesModule(lpModuleName, L"kernel32")) return AsModule(kKernel32);
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  if (hModule == AsModule(kNtdll) && lpProcName) {
    // Ordinals (values below 0x10000 in the pointer) are not provided.
    if (reinterpret_cast<uintptr_t>(lpProcName) >= 0x10000) {
      if (FARPROC entry = NtdllEntryPoint(lpProcName)) return entry;
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  if (hModule == AsModule(kMainModule) || hModule == AsModule(kKernel32)) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  if (hModule != nullptr && hModule != AsModule(kMainModule)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length < 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  std::wstring wide = FromPosixBytes(std::string_view(path, static_cast<size_t>(length)));
  if (nSize == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Too small a buffer gets the path cut and terminated, and the result is
  // the buffer's size, as on Windows.
  if (wide.size() >= nSize) {
    wmemcpy(lpFilename, wide.c_str(), nSize - 1);
    lpFilename[nSize - 1] = L'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
  }
  wmemcpy(lpFilename, wide.c_str(), wide.size() + 1);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(wide.size());
}

}  // extern "C"

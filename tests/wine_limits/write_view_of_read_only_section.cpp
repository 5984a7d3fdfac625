// MapViewOfFile: a view with FILE_MAP_WRITE needs a file mapping object that
// was created with PAGE_READWRITE (or PAGE_EXECUTE_READWRITE). A section
// created with PAGE_READONLY cannot be mapped for writing, also through a
// handle that OpenFileMappingW opened with FILE_MAP_WRITE access; the call
// fails with ERROR_ACCESS_DENIED.
#include <windows.h>

#include <cstdio>

static bool Refused(HANDLE section, const char* how) {
  SetLastError(0);
  void* view = MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
  DWORD error = GetLastError();
  std::printf("a write view of a read-only section %s: %s, error %lu\n", how, view ? "mapped" : "refused",
              static_cast<unsigned long>(error));
  if (view) UnmapViewOfFile(view);
  return !view && error == ERROR_ACCESS_DENIED;
}

int main() {
  HANDLE created = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 32, L"WineLimitReadOnly");
  if (!created) {
    std::printf("creating a read-only section failed: %lu\n", static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  HANDLE opened = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, L"WineLimitReadOnly");
  bool documented = Refused(created, "through the creating handle");
  if (opened) {
    documented = Refused(opened, "through an opened handle") && documented;
    CloseHandle(opened);
  } else {
    std::printf("opening the read-only section failed: %lu\n", static_cast<unsigned long>(GetLastError()));
  }
  CloseHandle(created);
  return documented ? 0 : 1;
}

// MapViewOfFile maps dwNumberOfBytesToMap bytes of a file mapping, and all
// of them must lie within the maximum size given to CreateFileMapping
// (MapViewOfFile, dwNumberOfBytesToMap). A view of one page of a mapping of
// one byte asks for bytes beyond that size and cannot be mapped.
#include <windows.h>

#include <cstdio>

int main() {
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1, nullptr);
  if (!mapping) {
    std::printf("set-up failed, error %lu\n", static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  void* whole = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  void* beyond = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 4096);
  DWORD error = GetLastError();
  std::printf("view of the whole mapping: %s; view of 4096 bytes of 1: %s (error %lu)\n", whole ? "mapped" : "refused",
              beyond ? "mapped" : "refused", static_cast<unsigned long>(beyond ? 0 : error));
  bool documented = whole && !beyond;
  if (whole) UnmapViewOfFile(whole);
  if (beyond) UnmapViewOfFile(beyond);
  CloseHandle(mapping);
  return documented ? 0 : 1;
}

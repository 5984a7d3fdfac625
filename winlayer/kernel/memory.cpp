// Virtual memory: regions reserved in the address space, whose pages are
// committed, protected and released.
#include <windows.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace {

// Reservations start on this boundary, as Windows' do.
constexpr uintptr_t kAllocationGranularity = 65536;

uintptr_t PageSize() {
  static const uintptr_t size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// A reserved region and, per page, its protection once committed (0 while
// the page is only reserved).
struct Region {
  size_t size;
  std::vector<DWORD> pages;
};

struct RegionTable {
  std::mutex lock;
  std::map<uintptr_t, Region> regions;  // by base address
};

RegionTable& Regions() {
  static RegionTable* table = new RegionTable;
  return *table;
}

// The POSIX protection of a page protection; false for a value that is not
// one of the documented page protections.
bool PosixProtection(DWORD protect, int* posix) {
  switch (protect) {
    case PAGE_NOACCESS:
      *posix = PROT_NONE;
      return true;
    case PAGE_READONLY:
      *posix = PROT_READ;
      return true;
    case PAGE_READWRITE:
      *posix = PROT_READ | PROT_WRITE;
      return true;
    case PAGE_EXECUTE:
      *posix = PROT_EXEC;
      return true;
    case PAGE_EXECUTE_READ:
      *posix = PROT_READ | PROT_EXEC;
      return true;
    case PAGE_EXECUTE_READWRITE:
      *posix = PROT_READ | PROT_WRITE | PROT_EXEC;
      return true;
    default:
      return false;
  }
}

// The region that holds the whole range, with the range as page indexes;
// nullptr when no single region of this process holds it. Called with the
// table locked.
Region* FindRange(RegionTable& table, uintptr_t address, size_t size, uintptr_t* base, size_t* first,
                  size_t* end) {
  auto it = table.regions.upper_bound(address);
  if (it == table.regions.begin()) return nullptr;
  --it;
  Region& region = it->second;
  uintptr_t start = address & ~(PageSize() - 1);
  uintptr_t stop = (address + size + PageSize() - 1) & ~(PageSize() - 1);
  if (stop < start || stop > it->first + region.size) return nullptr;
  *base = it->first;
  *first = (start - it->first) / PageSize();
  *end = (stop - it->first) / PageSize();
  return &region;
}

// Reserves a region aligned to the allocation granularity.
void* Reserve(size_t size) {
  size_t padded = size + kAllocationGranularity;
  void* mapped = mmap(nullptr, padded, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
  uintptr_t base = (start + kAllocationGranularity - 1) & ~(kAllocationGranularity - 1);
  if (base > start) munmap(mapped, base - start);
  uintptr_t tail = base + size;
  uintptr_t mappedEnd = start + padded;
  if (mappedEnd > tail) munmap(reinterpret_cast<void*>(tail), mappedEnd - tail);
  return reinterpret_cast<void*>(base);
}

}  // namespace

extern "C" {

LPVOID WINAPI VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect) {
  int posix = 0;
  bool reserve = (flAllocationType & MEM_RESERVE) != 0;
  bool commit = (flAllocationType & MEM_COMMIT) != 0;
  if (dwSize == 0 || (!reserve && !commit) || (flAllocationType & ~(MEM_RESERVE | MEM_COMMIT)) != 0 ||
      !PosixProtection(flProtect, &posix)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  RegionTable& table = Regions();
  std::lock_guard<std::mutex> hold(table.lock);

  if (!lpAddress) {
    // A new region: reserved, and committed at once when asked.
    size_t size = (dwSize + PageSize() - 1) & ~(PageSize() - 1);
    void* base = Reserve(size);
    if (!base) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    Region region{size, std::vector<DWORD>(size / PageSize(), 0)};
    if (commit) {
      if (mprotect(base, size, posix) != 0) {
        munmap(base, size);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
      }
      region.pages.assign(region.pages.size(), flProtect);
    }
    table.regions.emplace(reinterpret_cast<uintptr_t>(base), std::move(region));
    return base;
  }

  // Committing pages of a region reserved before.
  uintptr_t base = 0;
  size_t first = 0, end = 0;
  Region* region = FindRange(table, reinterpret_cast<uintptr_t>(lpAddress), dwSize, &base, &first, &end);
  if (reserve || !region) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return nullptr;
  }
  void* start = reinterpret_cast<void*>(base + first * PageSize());
  if (mprotect(start, (end - first) * PageSize(), posix) != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  for (size_t i = first; i < end; ++i) region->pages[i] = flProtect;
  return start;
}

BOOL WINAPI VirtualProtect(LPVOID lpAddress, SIZE_T dwSize, DWORD flNewProtect, PDWORD lpflOldProtect) {
  int posix = 0;
  if (!PosixProtection(flNewProtect, &posix)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!lpflOldProtect) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  RegionTable& table = Regions();
  std::lock_guard<std::mutex> hold(table.lock);
  uintptr_t base = 0;
  size_t first = 0, end = 0;
  Region* region = FindRange(table, reinterpret_cast<uintptr_t>(lpAddress), dwSize, &base, &first, &end);
  // Only committed pages take a protection.
  bool committed = region && first < end;
  for (size_t i = first; committed && i < end; ++i) committed = region->pages[i] != 0;
  if (!committed) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  if (mprotect(reinterpret_cast<void*>(base + first * PageSize()), (end - first) * PageSize(), posix) != 0) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  *lpflOldProtect = region->pages[first];
  for (size_t i = first; i < end; ++i) region->pages[i] = flNewProtect;
  return TRUE;
}

BOOL WINAPI VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType) {
  RegionTable& table = Regions();
  std::lock_guard<std::mutex> hold(table.lock);
  uintptr_t address = reinterpret_cast<uintptr_t>(lpAddress);
  if (dwFreeType == MEM_RELEASE) {
    // A whole region at once, named by its base, with no size.
    auto it = table.regions.find(address);
    if (dwSize != 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    if (it == table.regions.end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    munmap(lpAddress, it->second.size);
    table.regions.erase(it);
    return TRUE;
  }
  // Decommitting is not offered: nothing here uses it.
  if (dwFreeType == MEM_DECOMMIT) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

}  // extern "C"

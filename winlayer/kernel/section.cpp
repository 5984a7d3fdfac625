// Sections backed by the paging file, and their views.
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <string>
#include <mutex>

#include "handles.h"
#include "objects.h"
#include "section_object.h"

namespace winlayer {
namespace {

// Sections are shared memory held by an ob::ObjectRef, whose descriptor is mapped past a header.
// CreateFileMappingW and OpenFileMappingW turn a name into a path, get the object and pass it to
// InsertSection, which fixes the handle's rights. MapViewOfFile reaches Map, which checks those
// rights and the range, then records the view in a process-wide table. UnmapViewOfFile works from
// that table alone, so it needs no section handle.
constexpr uint64_t kAllocationGranularity = 65536;

// Views mapped in this process, by base address. Each holds a descriptor with
// a lock of its own, so that a view keeps its section alive after the
// section's handles are closed, as on Windows.
struct View {
  // The page-rounded length given to mmap, which munmap must get back to remove the whole view.
  size_t length;
  int lockFd;        // keeps the object alive while the view exists
  std::string path;  // of the object's entry; empty when unnamed
};

struct ViewTable {
  std::mutex lock;
  std::map<const void*, View> views;
};

// The table is never deleted, so views can still be unmapped while static destructors run.
ViewTable& Views() {
  static ViewTable* table = new ViewTable;
  return *table;
}

// Map asks for specific section rights, so generic bits are replaced by them here. Specific bits
// already present are kept, and GENERIC_READ with GENERIC_WRITE gives the union of both sets.
ACCESS_MASK MapGenericSection(ACCESS_MASK access) {
  if (access & GENERIC_ALL) access |= SECTION_ALL_ACCESS;
  if (access & GENERIC_READ) access |= READ_CONTROL | SECTION_QUERY | SECTION_MAP_READ;
  if (access & GENERIC_WRITE) access |= READ_CONTROL | SECTION_MAP_WRITE;
  if (access & GENERIC_EXECUTE) access |= READ_CONTROL | SECTION_MAP_EXECUTE;
  if (access & MAXIMUM_ALLOWED) access |= SECTION_ALL_ACCESS;
  return access & ~(GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | MAXIMUM_ALLOWED);
}

}  // namespace

SectionObject::SectionObject(std::unique_ptr<ob::ObjectRef> ref, ACCESS_MASK access)
    : HandleObject(HandleKind::Section, access), ref_(std::move(ref)) {}

uint64_t SectionObject::size() const { return ref_->header()->sectionSize; }

HANDLE InsertSection(std::unique_ptr<ob::ObjectRef> ref, ACCESS_MASK access) {
  return InsertHandle(std::make_shared<SectionObject>(std::move(ref), MapGenericSection(access)));
}

void* SectionObject::Map(DWORD access, uint64_t offset, size_t bytes) {
  bool write = (access & FILE_MAP_WRITE) != 0;
  // Write wins over copy: FILE_MAP_ALL_ACCESS contains the copy bit too and must give a shared
  // view. A copy view needs only read access, since its writes stay in private pages.
  bool copy = (access & FILE_MAP_COPY) != 0 && !write;
  bool read = (access & FILE_MAP_READ) != 0 || copy;
  if (!write && !read) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if ((write && !HasAccess(SECTION_MAP_WRITE)) || (read && !HasAccess(SECTION_MAP_READ)) ||
      (write && ref_->header()->sectionProtection != PAGE_READWRITE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (offset % kAllocationGranularity != 0) {
    SetLastError(ERROR_MAPPED_ALIGNMENT);
    return nullptr;
  }
  uint64_t sectionSize = size();
  // The first test keeps the subtraction from wrapping, and subtracting avoids an overflow of
  // offset + bytes. With a section of 100000 bytes and offset 65536, 34464 bytes remain: a request
  // for 34465 is refused, and 0 maps all 34464.
  if (offset > sectionSize || (bytes == 0 && offset == sectionSize) || bytes > sectionSize - offset) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (bytes == 0) bytes = static_cast<size_t>(sectionSize - offset);
  // Views are whole pages, as on Windows: the bytes after the section's end
  // up to the page boundary are there and writable.
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, 34464 bytes become 9 pages, or 36864 bytes.
  size_t length = (bytes + page - 1) / page * page;
  int lockFd = ref_->OpenLockedDescriptor();
  if (lockFd < 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  int protection = PROT_READ | (write || copy ? PROT_WRITE : 0);
  // Section byte 0 lies at kHeaderSize in the object. mmap needs a page-aligned file offset, so
  // kHeaderSize must be a multiple of the page size.
  void* address = mmap(nullptr, length, protection, copy ? MAP_PRIVATE : MAP_SHARED, ref_->fd,
                       static_cast<off_t>(ob::kHeaderSize + offset));
  if (address == MAP_FAILED) {
    close(lockFd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  ViewTable& table = Views();
  std::lock_guard<std::mutex> guard(table.lock);
  table.views[address] = View{length, lockFd, ref_->path};
  return address;
}

}  // namespace winlayer

using namespace winlayer;

extern "C" {

HANDLE WINAPI CreateFileMappingW(HANDLE hFile, LPSECURITY_ATTRIBUTES, DWORD flProtect, DWORD dwMaximumSizeHigh,
                                 DWORD dwMaximumSizeLow, LPCWSTR lpName) {
  if (hFile != INVALID_HANDLE_VALUE) {
    // Only sections backed by the paging file are provided.
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  // Only the low byte holds the page protection; flags above it, such as SEC_COMMIT, are dropped.
  DWORD protection = flProtect & 0xFF;
  if (protection != PAGE_READWRITE && protection != PAGE_READONLY) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  uint64_t size = (static_cast<uint64_t>(dwMaximumSizeHigh) << 32) | dwMaximumSizeLow;
  if (size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool unnamed = lpName == nullptr || lpName[0] == L'\0';
  std::wstring path;
  if (!unnamed) {
    NtStatus status = ob::Win32NameToPath(lpName, &path);
    if (status != kStatusSuccess) {
      SetLastError(StatusToWin32(status));
      return nullptr;
    }
  }
  ob::CreateParams params;
  params.sectionSize = size;
  params.protection = protection;
  std::unique_ptr<ob::ObjectRef> ref;
  bool existed = false;
  NtStatus status = ob::CreateObject(unnamed ? nullptr : &path, ob::ObjectType::Section, params, &ref, &existed);
  if (status != kStatusSuccess) {
    SetLastError(StatusToWin32(status));
    return nullptr;
  }
  // The rights follow the protection asked for in this call, even when the section already
  // existed. Map also checks the section's own protection before it gives a writable view.
  ACCESS_MASK access = protection == PAGE_READWRITE
                           ? SECTION_ALL_ACCESS
                           : (STANDARD_RIGHTS_REQUIRED | SECTION_QUERY | SECTION_MAP_READ);
  HANDLE handle = InsertSection(std::move(ref), access);
  // Set last, because a caller tells a new section from an existing one only by this value; both
  // return a handle.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

HANDLE WINAPI OpenFileMappingW(DWORD dwDesiredAccess, BOOL, LPCWSTR lpName) {
  if (lpName == nullptr || lpName[0] == L'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::wstring path;
  NtStatus status = ob::Win32NameToPath(lpName, &path);
  std::unique_ptr<ob::ObjectRef> ref;
  if (status == kStatusSuccess) status = ob::OpenObject(path, ob::ObjectType::Section, &ref);
  if (status != kStatusSuccess) {
    SetLastError(StatusToWin32(status));
    return nullptr;
  }
  return InsertSection(std::move(ref), dwDesiredAccess);
}

LPVOID WINAPI MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                            DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap) {
  auto section = LookupHandleAs<SectionObject>(hFileMappingObject, HandleKind::Section);
  if (!section) return nullptr;
  uint64_t offset = (static_cast<uint64_t>(dwFileOffsetHigh) << 32) | dwFileOffsetLow;
  return section->Map(dwDesiredAccess, offset, dwNumberOfBytesToMap);
}

BOOL WINAPI UnmapViewOfFile(LPCVOID lpBaseAddress) {
  View view;
  {
    ViewTable& table = Views();
    std::lock_guard<std::mutex> guard(table.lock);
    // Only the exact base address matches; an address inside a view is refused.
    auto found = table.views.find(lpBaseAddress);
    if (found == table.views.end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    view = found->second;
    // The entry goes before munmap: once the range is free, another thread's Map may get the same
    // address and record its own view there.
    table.views.erase(found);
  }
  munmap(const_cast<void*>(lpBaseAddress), view.length);
  // A view can be the object's last holder.
  if (view.path.empty()) {
    close(view.lockFd);
  } else {
    ob::ReleaseEntry(view.path, UniqueFd(view.lockFd));
  }
  return TRUE;
}

}  // extern "C"

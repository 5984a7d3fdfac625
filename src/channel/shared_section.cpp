/*
 * Creates or opens a section of shared memory, maps it read-write and releases it again. Both ways
 * in, by plain name or through the native API for an application container, end in the same
 * mapping step, and failures go to g_debugPrint while the object stays without a view. Opening
 * overwrites the stored handle and view without releasing them, so an object is opened at most
 * once before Close.
 */
#include "shared_section.h"

#include <winternl.h>

#include <utility>

#include "../log/debug_print.h"

namespace {

typedef NTSTATUS(NTAPI* NtOpenSectionFn)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES);
typedef VOID(NTAPI* RtlInitUnicodeStringFn)(PUNICODE_STRING, PCWSTR);
typedef ULONG(NTAPI* RtlNtStatusToDosErrorFn)(NTSTATUS);

// The native entry points, looked up once when first needed and remembered
// for the life of the process, also when a look-up found nothing.
struct NativeEntryPoints {
  HMODULE module;
  NtOpenSectionFn openSection;
  RtlInitUnicodeStringFn initUnicodeString;
  RtlNtStatusToDosErrorFn statusToError;
};

template <typename Function>
Function FindEntryPoint(HMODULE module, const char* name) {
  if (!module) return nullptr;
  // By way of the generic function type, which any function pointer may
  // be converted to and from.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// The function-local static makes the first caller do the look-ups. An entry that was not found
// stays null, so callers test each pointer before use.
const NativeEntryPoints& Native() {
  static const NativeEntryPoints entryPoints = [] {
    NativeEntryPoints found;
    found.module = GetModuleHandleW(L"ntdll");
    found.openSection = FindEntryPoint<NtOpenSectionFn>(found.module, "NtOpenSection");
    found.initUnicodeString = FindEntryPoint<RtlInitUnicodeStringFn>(found.module, "RtlInitUnicodeString");
    found.statusToError = FindEntryPoint<RtlNtStatusToDosErrorFn>(found.module, "RtlNtStatusToDosError");
    return found;
  }();
  return entryPoints;
}

}  // namespace

CSharedSection::CSharedSection(const wchar_t* name, DWORD maxSizeLow, DWORD maxSizeHigh)
    : m_name(name ? name : L""), m_maxSizeLow(maxSizeLow), m_maxSizeHigh(maxSizeHigh), m_view(nullptr), m_handle(nullptr) {}

CSharedSection::~CSharedSection() { Close(); }

// A paging-file section of size zero is refused by the system, so 0/0 becomes one byte. High 1
// with low 0 means 4 GiB and is left alone.
void CSharedSection::ReplaceZeroSize() {
  if (m_maxSizeLow == 0 && m_maxSizeHigh == 0) m_maxSizeLow = 1;
}

void CSharedSection::CreateOrOpen(bool open) {
  ReplaceZeroSize();
  // An empty name stands for an unnamed section.
  const wchar_t* name = m_name.empty() ? nullptr : m_name.c_str();
  if (open) {
    m_handle = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name);
  } else {
    m_handle = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, m_maxSizeHigh, m_maxSizeLow, name);
  }
  if (!m_handle) {
    // Read before any logging, since later calls may overwrite the thread's last error.
    DWORD error = GetLastError();
    g_debugPrint.m_severity = SeverityError;
    g_debugPrint << "Cannot " << (open ? "open" : "create") << " file mapping \"" << m_name << "\" : " << error;
    g_debugPrint.EndLine();
    return;
  }
  MapView();
}

void CSharedSection::OpenInPackage(const wchar_t* packageSid) {
  if (!packageSid || packageSid[0] == L'\0') {
    CreateOrOpen(true);
    return;
  }
  ReplaceZeroSize();

  wchar_t path[MAX_PATH];
  // Session 1, SID S and name N give \Sessions\1\AppContainerNamedObjects\S\N. At most 259
  // characters fit with the terminator: exactly 260 would leave the path unterminated, and more
  // gives a negative length.
  int length = _snwprintf(path, MAX_PATH, L"\\Sessions\\%d\\AppContainerNamedObjects\\%s\\%s",
                          static_cast<int>(WTSGetActiveConsoleSessionId()), packageSid, m_name.c_str());
  const NativeEntryPoints& native = Native();
  m_handle = nullptr;
  if (length < 0 || length >= MAX_PATH) {
    // An object path that does not fit is an open that obtained nothing.
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
  } else if (native.openSection && native.initUnicodeString) {
    // The string only points at path, which must therefore stay alive until the open has returned.
    UNICODE_STRING objectName;
    native.initUnicodeString(&objectName, path);
    OBJECT_ATTRIBUTES attributes;
    attributes.Length = sizeof attributes;
    attributes.RootDirectory = nullptr;
    attributes.ObjectName = &objectName;
    attributes.Attributes = 0;
    attributes.SecurityDescriptor = nullptr;
    attributes.SecurityQualityOfService = nullptr;
    HANDLE handle = nullptr;
    NTSTATUS status = native.openSection(&handle, SECTION_MAP_READ | SECTION_MAP_WRITE, &attributes);
    // Non-negative NTSTATUS values mean success. A failure is translated into the thread's last
    // error, so that the report below reads it as it would after a Win32 call.
    if (status >= 0) {
      m_handle = handle;
    } else if (native.statusToError) {
      SetLastError(native.statusToError(status));
    }
  }
  if (!m_handle) {
    DWORD error = GetLastError();
    g_debugPrint.m_severity = SeverityError;
    g_debugPrint << "Cannot open uwp file mapping \"" << packageSid << " - " << m_name << "\" : " << error;
    g_debugPrint.EndLine();
    return;
  }
  MapView();
}

void CSharedSection::MapView() {
  // Offset 0 and length 0 map the whole section. When mapping fails the handle is kept, and Close
  // releases it later.
  m_view = MapViewOfFile(m_handle, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
  if (!m_view) {
    DWORD error = GetLastError();
    g_debugPrint.m_severity = SeverityError;
    g_debugPrint << "Cannot mapview file mapping \"" << m_name << "\" : " << error;
    g_debugPrint.EndLine();
  }
}

void CSharedSection::Close() {
  if (m_view) {
    UnmapViewOfFile(m_view);
    m_view = nullptr;
  }
  if (m_handle) {
    CloseHandle(m_handle);
    m_handle = nullptr;
  }
  // Swapping with a temporary also frees the string's storage. With the name gone, a later
  // CreateOrOpen(false) would make an unnamed section.
  std::wstring().swap(m_name);
}

// No mapping changes: a pointer taken from view() stays valid, but its lifetime now follows the
// other object.
void CSharedSection::Swap(CSharedSection& other) {
  std::swap(m_name, other.m_name);
  std::swap(m_maxSizeLow, other.m_maxSizeLow);
  std::swap(m_maxSizeHigh, other.m_maxSizeHigh);
  std::swap(m_view, other.m_view);
  std::swap(m_handle, other.m_handle);
}

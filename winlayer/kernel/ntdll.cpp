// Native system services reached through GetProcAddress: sections opened and
// created by full object path, object directories, counted strings, and
// status conversion.
#include <string.h>

#include <string>
#include <winternl.h>

#include "handles.h"
#include "ntdll_entry.h"
#include "objects.h"
#include "section_object.h"

namespace winlayer {
namespace {

// The object path that an OBJECT_ATTRIBUTES names. Only absolute paths are
// provided; a root directory handle is not.
NtStatus PathOf(const OBJECT_ATTRIBUTES* attributes, std::wstring* path) {
  if (!attributes || attributes->Length != sizeof(OBJECT_ATTRIBUTES)) return kStatusInvalidParameter;
  if (attributes->RootDirectory) return kStatusInvalidHandle;
  const UNICODE_STRING* name = attributes->ObjectName;
  if (!name || !name->Buffer || name->Length % sizeof(WCHAR) != 0) return kStatusObjectNameInvalid;
  path->assign(name->Buffer, name->Length / sizeof(WCHAR));
  return kStatusSuccess;
}

NTSTATUS NTAPI NtOpenSection(PHANDLE SectionHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
  if (!SectionHandle) return kStatusInvalidParameter;
  std::wstring path;
  NtStatus status = PathOf(ObjectAttributes, &path);
  std::unique_ptr<ob::ObjectRef> ref;
  if (status == kStatusSuccess) status = ob::OpenObject(path, ob::ObjectType::Section, &ref);
  if (status != kStatusSuccess) return status;
  *SectionHandle = InsertSection(std::move(ref), DesiredAccess);
  return kStatusSuccess;
}

// Creates a section backed by the paging file (FileHandle null) in an
// existing object directory.
NTSTATUS NTAPI NtCreateSection(PHANDLE SectionHandle, ACCESS_MASK DesiredAccess,
                               POBJECT_ATTRIBUTES ObjectAttributes, PLARGE_INTEGER MaximumSize,
                               ULONG SectionPageProtection, ULONG /*AllocationAttributes*/, HANDLE FileHandle) {
  if (!SectionHandle || FileHandle || !MaximumSize || MaximumSize->QuadPart <= 0) return kStatusInvalidParameter;
  ULONG protection = SectionPageProtection & 0xFF;
  if (protection != PAGE_READWRITE && protection != PAGE_READONLY) return kStatusInvalidParameter;
  ob::CreateParams params;
  params.sectionSize = static_cast<uint64_t>(MaximumSize->QuadPart);
  params.protection = protection;
  std::wstring path;
  const std::wstring* named = nullptr;
  if (ObjectAttributes && ObjectAttributes->ObjectName) {
    NtStatus status = PathOf(ObjectAttributes, &path);
    if (status != kStatusSuccess) return status;
    named = &path;
  }
  std::unique_ptr<ob::ObjectRef> ref;
  bool existed = false;
  NtStatus status = ob::CreateObject(named, ob::ObjectType::Section, params, &ref, &existed);
  if (status != kStatusSuccess) return status;
  if (existed && !(ObjectAttributes->Attributes & OBJ_OPENIF)) return kStatusObjectNameCollision;
  *SectionHandle = InsertSection(std::move(ref), DesiredAccess);
  return existed ? kStatusObjectNameExists : kStatusSuccess;
}

// A handle to an object directory: it names the directory and nothing more.
class DirectoryHandle : public HandleObject {
 public:
  explicit DirectoryHandle(ACCESS_MASK access) : HandleObject(HandleKind::Directory, access) {}
};

// Creates an object directory in an existing one (as the system does for an
// application container's objects), or opens it with OBJ_OPENIF.
NTSTATUS NTAPI NtCreateDirectoryObject(PHANDLE DirectoryHandleOut, ACCESS_MASK DesiredAccess,
                                       POBJECT_ATTRIBUTES ObjectAttributes) {
  if (!DirectoryHandleOut) return kStatusInvalidParameter;
  std::wstring path;
  NtStatus status = PathOf(ObjectAttributes, &path);
  if (status != kStatusSuccess) return status;
  bool existed = false;
  status = ob::CreateObjectDirectory(path, &existed);
  if (status != kStatusSuccess) return status;
  if (existed && !(ObjectAttributes->Attributes & OBJ_OPENIF)) return kStatusObjectNameCollision;
  *DirectoryHandleOut = InsertHandle(std::make_shared<DirectoryHandle>(DesiredAccess));
  return existed ? kStatusObjectNameExists : kStatusSuccess;
}

void NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
  DestinationString->Buffer = const_cast<PWSTR>(SourceString);
  if (!SourceString) {
    DestinationString->Length = 0;
    DestinationString->MaximumLength = 0;
    return;
  }
  // Lengths are in bytes and must fit in 16 bits.
  size_t bytes = wcslen(SourceString) * sizeof(WCHAR);
  const size_t limit = 0xFFFC / sizeof(WCHAR) * sizeof(WCHAR) - sizeof(WCHAR);
  if (bytes > limit) bytes = limit;
  DestinationString->Length = static_cast<USHORT>(bytes);
  DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}

ULONG NTAPI RtlNtStatusToDosError(NTSTATUS Status) { return StatusToWin32(Status); }

// Function pointers travel as FARPROC, by way of the generic function type.
template <typename Function>
FARPROC AsFarProc(Function* function) {
  return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

}  // namespace

FARPROC NtdllEntryPoint(const char* name) {
  struct Entry {
    const char* name;
    FARPROC entry;
  };
  static const Entry kEntries[] = {
      {"NtOpenSection", AsFarProc(&NtOpenSection)},
      {"NtCreateSection", AsFarProc(&NtCreateSection)},
      {"NtCreateDirectoryObject", AsFarProc(&NtCreateDirectoryObject)},
      {"RtlInitUnicodeString", AsFarProc(&RtlInitUnicodeString)},
      {"RtlNtStatusToDosError", AsFarProc(&RtlNtStatusToDosError)},
  };
  for (const Entry& entry : kEntries) {
    if (strcmp(entry.name, name) == 0) return entry.entry;
  }
  return nullptr;
}

}  // namespace winlayer

extern "C" {

// The session attached to the physical console: the session objects live in.
DWORD WINAPI WTSGetActiveConsoleSessionId(void) { return 1; }

BOOL WINAPI ProcessIdToSessionId(DWORD, DWORD* pSessionId) {
  if (!pSessionId) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *pSessionId = winlayer::ob::CurrentSessionId();
  return TRUE;
}

}  // extern "C"

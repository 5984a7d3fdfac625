// Editing access control lists and the security of named objects.
#pragma once

#include <windows.h>
#include <accctrl.h>

#ifdef __cplusplus
extern "C" {
#endif

// Merges the entries into a copy of OldAcl (which may be null); the new ACL
// is LocalAlloc'd. Returns a Windows error code.
DWORD WINAPI SetEntriesInAclW(ULONG cCountOfExplicitEntries, PEXPLICIT_ACCESS_W pListOfExplicitEntries, PACL OldAcl,
                              PACL* NewAcl);

// SE_KERNEL_OBJECT: a named event, mutex or section, by its Win32 name.
// SE_FILE_OBJECT: a file or directory, by its full path.
// Other object types give ERROR_INVALID_PARAMETER. Both return a Windows
// error code; the descriptor that Get returns is LocalAlloc'd and the SID
// and ACL pointers point into it. A kernel object keeps at most 2048 bytes
// of descriptor: a larger one gives ERROR_NOT_ENOUGH_QUOTA.
DWORD WINAPI GetNamedSecurityInfoW(LPCWSTR pObjectName, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                                   PSID* ppsidOwner, PSID* ppsidGroup, PACL* ppDacl, PACL* ppSacl,
                                   PSECURITY_DESCRIPTOR* ppSecurityDescriptor);
DWORD WINAPI SetNamedSecurityInfoW(LPWSTR pObjectName, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                                   PSID psidOwner, PSID psidGroup, PACL pDacl, PACL pSacl);

#ifdef __cplusplus
}
#endif

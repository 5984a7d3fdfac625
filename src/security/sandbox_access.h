// Opening a named object (a file or a kernel object) to processes in an
// application container or at low integrity level.
#pragma once

#include <windows.h>
#include <accctrl.h>

// True on Windows 8 (6.2) or later.
bool IsWindows8OrLater();

// Gives both application-package groups read, write and synchronise access
// to the object, then a Low mandatory label with the no-write-up policy.
// Returns ERROR_NOT_SUPPORTED before Windows 8; otherwise the result of the
// label step alone (0 when it was written).
DWORD GrantSandboxAccess(const wchar_t* name, SE_OBJECT_TYPE type);

// Sets an allow entry for one group, given as a string SID, in the object's
// DACL. Returns the error code of the call that failed, else 0.
DWORD GrantPackageAccess(const wchar_t* name, SE_OBJECT_TYPE type, const wchar_t* sidString);

#include "sandbox_access.h"

#include <aclapi.h>
#include <sddl.h>

#include "../log/debug_print.h"

namespace {

const wchar_t* const kPackageGroups[] = {
    L"S-1-15-2-1",  // ALL APPLICATION PACKAGES
    L"S-1-15-2-2",  // ALL RESTRICTED APPLICATION PACKAGES
};

// A system ACL with one mandatory-label entry: integrity Low, no write up.
const wchar_t kLowIntegrityLabel[] = L"S:(ML;;NW;;;LW)";

}  // namespace

bool IsWindows8OrLater() {
  OSVERSIONINFOEXW version = {};
  version.dwOSVersionInfoSize = sizeof version;
  version.dwMajorVersion = 6;
  version.dwMinorVersion = 2;
  version.wServicePackMajor = 0;
  ULONGLONG conditions = 0;
  conditions = VerSetConditionMask(conditions, VER_MAJORVERSION, VER_GREATER_EQUAL);
  conditions = VerSetConditionMask(conditions, VER_MINORVERSION, VER_GREATER_EQUAL);
  conditions = VerSetConditionMask(conditions, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  return VerifyVersionInfoW(&version, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, conditions) != 0;
}

DWORD GrantSandboxAccess(const wchar_t* name, SE_OBJECT_TYPE type) {
  if (!IsWindows8OrLater()) return ERROR_NOT_SUPPORTED;
  for (const wchar_t* group : kPackageGroups) GrantPackageAccess(name, type, group);

  DWORD result = ERROR_INVALID_PARAMETER;
  PSECURITY_DESCRIPTOR label = nullptr;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(kLowIntegrityLabel, SDDL_REVISION_1, &label, nullptr)) {
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL sacl = nullptr;
    if (GetSecurityDescriptorSacl(label, &present, &sacl, &defaulted)) {
      result = SetNamedSecurityInfoW(const_cast<LPWSTR>(name), type, LABEL_SECURITY_INFORMATION, nullptr, nullptr,
                                     nullptr, sacl);
    }
    LocalFree(label);
    if (result == ERROR_SUCCESS) return ERROR_SUCCESS;
  }
  g_debugPrint.m_severity = SeverityError;
  g_debugPrint << "(LowInt)Cannot set Low Integrity Label for " << name;
  g_debugPrint.EndLine();
  return result;
}

DWORD GrantPackageAccess(const wchar_t* name, SE_OBJECT_TYPE type, const wchar_t* sidString) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL currentDacl = nullptr;
  PSID sid = nullptr;
  PACL newDacl = nullptr;

  DWORD result = GetNamedSecurityInfoW(name, type, DACL_SECURITY_INFORMATION, nullptr, nullptr, &currentDacl,
                                       nullptr, &descriptor);
  if (result != ERROR_SUCCESS) {
    g_debugPrint.m_severity = SeverityError;
    g_debugPrint << "(AllPak)Cannot get Named Security Info for " << name << " : " << result;
    g_debugPrint.EndLine();
  } else if (!ConvertStringSidToSidW(sidString, &sid) || !sid) {
    g_debugPrint.m_severity = SeverityError;
    g_debugPrint << "(AllPak)Converted Sid is NULL";
    g_debugPrint.EndLine();
  } else {
    EXPLICIT_ACCESS_W access = {};
    access.grfAccessPermissions = GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE;
    access.grfAccessMode = SET_ACCESS;
    access.grfInheritance = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    access.Trustee.pMultipleTrustee = nullptr;
    access.Trustee.MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    access.Trustee.ptstrName = static_cast<LPWSTR>(sid);

    result = SetEntriesInAclW(1, &access, currentDacl, &newDacl);
    if (result != ERROR_SUCCESS) {
      g_debugPrint.m_severity = SeverityError;
      g_debugPrint << "(AllPak)Error SetEntriesInAcl for " << name << " : " << result;
      g_debugPrint.EndLine();
    } else {
      result = SetNamedSecurityInfoW(const_cast<LPWSTR>(name), type, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                     newDacl, nullptr);
      if (result != ERROR_SUCCESS) {
        g_debugPrint.m_severity = SeverityError;
        g_debugPrint << "(AllPak)Error SetNamedSecurityInfo for " << name << " : " << result;
        g_debugPrint.EndLine();
      }
    }
  }

  if (descriptor) LocalFree(descriptor);
  if (sid) LocalFree(sid);
  if (newDacl) LocalFree(newDacl);
  return result;
}

// SetEntriesInAclW: SET_ACCESS discards any existing access control
// information for the trustee (ACCESS_MODE), so its old deny entry goes; and
// the function puts new access-allowed entries just before the existing
// access-allowed ones, after the deny entries (SetEntriesInAcl, Remarks).
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cwchar>

int main() {
  PSECURITY_DESCRIPTOR old = nullptr;
  PSID packages = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(D;;GW;;;AC)(D;;GW;;;AN)(A;;GA;;;SY)(A;;GR;;;AC)",
                                                            SDDL_REVISION_1, &old, nullptr) ||
      !ConvertStringSidToSidW(L"S-1-15-2-1", &packages)) {
    std::printf("set-up failed, error %lu\n", static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL oldDacl = nullptr;
  GetSecurityDescriptorDacl(old, &present, &oldDacl, &defaulted);
  EXPLICIT_ACCESS_W access = {};
  access.grfAccessPermissions = GENERIC_READ;
  access.grfAccessMode = SET_ACCESS;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  access.Trustee.ptstrName = static_cast<LPWSTR>(packages);
  PACL merged = nullptr;
  DWORD error = SetEntriesInAclW(1, &access, oldDacl, &merged);
  if (error != ERROR_SUCCESS) {
    std::printf("SetEntriesInAclW failed, error %lu\n", static_cast<unsigned long>(error));
    return 1;
  }
  SECURITY_DESCRIPTOR absolute;
  InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&absolute, TRUE, merged, FALSE);
  LPWSTR text = nullptr;
  ConvertSecurityDescriptorToStringSecurityDescriptorW(&absolute, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                       nullptr);
  const wchar_t* expected = L"D:(D;;GW;;;AN)(A;;GR;;;AC)(A;;GA;;;SY)";
  std::printf("merged: %ls (expected %ls)\n", text ? text : L"<failure>", expected);
  bool documented = text && std::wcscmp(text, expected) == 0;
  LocalFree(text);
  LocalFree(merged);
  LocalFree(packages);
  LocalFree(old);
  return documented ? 0 : 1;
}

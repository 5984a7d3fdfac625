// GetNamedSecurityInfoW and SetNamedSecurityInfoW work on kernel objects
// named like a mutex, semaphore, event, file mapping or waitable timer
// (SE_OBJECT_TYPE, SE_KERNEL_OBJECT; SetNamedSecurityInfoW, pObjectName):
// the entries of a DACL set by name are read back by name, and a name that
// no object has cannot succeed. The entries carry the mutex's specific
// rights, and only the explicit entries read back are compared: entries
// that Windows inherits from elsewhere come after them ("Automatic
// Propagation of Inheritable ACEs").
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <string>

// The explicit entries of an ACL as "type mask SID" lines.
static std::string ExplicitEntries(PACL acl) {
  std::string text;
  for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(acl, i, &ace) || (static_cast<ACE_HEADER*>(ace)->AceFlags & INHERITED_ACE)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    LPWSTR sid = nullptr;
    ConvertSidToStringSidW(&allowed->SidStart, &sid);
    char line[128];
    std::snprintf(line, sizeof line, "%u 0x%lx %ls\n", allowed->Header.AceType,
                  static_cast<unsigned long>(allowed->Mask), sid ? sid : L"?");
    LocalFree(sid);
    text += line;
  }
  return text;
}

int main() {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, L"WineLimitNamedMutex");
  PSECURITY_DESCRIPTOR wanted = nullptr;
  if (!mutex || !ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;0x1f0001;;;WD)(A;;0x100000;;;AC)",
                                                                      SDDL_REVISION_1, &wanted, nullptr)) {
    std::printf("set-up failed, error %lu\n", static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(wanted, &present, &dacl, &defaulted);
  DWORD set = SetNamedSecurityInfoW(const_cast<LPWSTR>(L"WineLimitNamedMutex"), SE_KERNEL_OBJECT,
                                    DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr);
  PSECURITY_DESCRIPTOR now = nullptr;
  PACL nowDacl = nullptr;
  DWORD got = GetNamedSecurityInfoW(L"WineLimitNamedMutex", SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &nowDacl, nullptr, &now);
  std::string expected = ExplicitEntries(dacl);
  std::string read = got == ERROR_SUCCESS ? ExplicitEntries(nowDacl) : "";
  std::printf("set by name: result %lu; read by name: result %lu, explicit entries:\n%s(expected:\n%s)\n",
              static_cast<unsigned long>(set), static_cast<unsigned long>(got), read.c_str(), expected.c_str());
  bool documented = set == ERROR_SUCCESS && got == ERROR_SUCCESS && read == expected;
  LocalFree(now);

  now = nullptr;
  DWORD missing = GetNamedSecurityInfoW(L"WineLimitNoSuchMutex", SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                        nullptr, &nowDacl, nullptr, &now);
  std::printf("read by a name no object has: result %lu\n", static_cast<unsigned long>(missing));
  documented = documented && missing != ERROR_SUCCESS;
  LocalFree(now);
  LocalFree(wanted);
  CloseHandle(mutex);
  return documented ? 0 : 1;
}

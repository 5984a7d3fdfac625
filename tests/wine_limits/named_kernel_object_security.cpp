// GetNamedSecurityInfoW and SetNamedSecurityInfoW work on kernel objects
// named like a mutex, semaphore, event, file mapping or waitable timer
// (SE_OBJECT_TYPE, SE_KERNEL_OBJECT; SetNamedSecurityInfoW, pObjectName):
// a DACL set by name is the one read back by name, and a name that no
// object has cannot succeed.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cwchar>

int main() {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, L"WineLimitNamedMutex");
  PSECURITY_DESCRIPTOR wanted = nullptr;
  if (!mutex || !ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;WD)(A;;GR;;;S-1-15-2-1)",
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
  LPWSTR text = nullptr;
  if (got == ERROR_SUCCESS && now) {
    ConvertSecurityDescriptorToStringSecurityDescriptorW(now, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                         nullptr);
  }
  std::printf("set by name: result %lu; read by name: result %lu, DACL %ls\n", static_cast<unsigned long>(set),
              static_cast<unsigned long>(got), text ? text : L"<none>");
  bool documented = set == ERROR_SUCCESS && text && std::wcscmp(text, L"D:(A;;GA;;;WD)(A;;GR;;;AC)") == 0;
  LocalFree(text);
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

// GetSecurityDescriptorDacl: when the descriptor has no DACL, no value is
// stored in the variable that pDacl points to (its page, pDacl).
#include <windows.h>
#include <sddl.h>

#include <cstdio>

int main() {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"S:(ML;;NW;;;LW)", SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    std::printf("descriptor text refused, error %lu\n", static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  BOOL present = TRUE, defaulted = FALSE;
  PACL dacl = reinterpret_cast<PACL>(1);
  BOOL ok = GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  std::printf("no DACL: call %d, present %d, pointer %p (left alone: %d)\n", ok, present, static_cast<void*>(dacl),
              dacl == reinterpret_cast<PACL>(1));
  LocalFree(descriptor);
  return ok && !present && dacl == reinterpret_cast<PACL>(1) ? 0 : 1;
}

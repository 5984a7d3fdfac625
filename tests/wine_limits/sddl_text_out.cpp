// ConvertSecurityDescriptorToStringSecurityDescriptorW writes the Security
// Descriptor String Format, whose ACE strings give a mandatory label the
// type "ML" ("ACE Strings"). "SDDL for Mandatory Labels": "Without the
// LABEL_SECURITY_INFORMATION flag, a mandatory label, if it exists, will not
// show up in the SACL portion of the string." So the label is written with
// that flag, and left out without it. The sacl_flags of "Security Descriptor
// String Format" are the SACL's own control flags: an unprotected SACL is
// written "S:(" whatever the DACL's flags are.
#include <windows.h>
#include <sddl.h>

#include <cstdio>
#include <cwchar>

static bool WrittenAs(const wchar_t* input, SECURITY_INFORMATION parts, const wchar_t* expected) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(input, SDDL_REVISION_1, &descriptor, nullptr)) {
    std::printf("%ls refused, error %lu\n", input, static_cast<unsigned long>(GetLastError()));
    return false;
  }
  LPWSTR text = nullptr;
  bool ok = ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, parts, &text, nullptr);
  std::printf("%ls with parts 0x%lx written as %ls (expected %ls)\n", input, static_cast<unsigned long>(parts),
              ok ? text : L"<failure>", expected);
  ok = ok && std::wcscmp(text, expected) == 0;
  LocalFree(text);
  LocalFree(descriptor);
  return ok;
}

int main() {
  bool documented = WrittenAs(L"S:(ML;;NW;;;LW)", SACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION,
                              L"S:(ML;;NW;;;LW)");
  documented =
      WrittenAs(L"S:(AU;SA;GA;;;WD)(ML;;NW;;;LW)", SACL_SECURITY_INFORMATION, L"S:(AU;SA;GA;;;WD)") && documented;
  documented = WrittenAs(L"D:P(A;;GA;;;WD)S:(AU;SA;GA;;;WD)", DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION,
                         L"D:P(A;;GA;;;WD)S:(AU;SA;GA;;;WD)") &&
               documented;
  return documented ? 0 : 1;
}

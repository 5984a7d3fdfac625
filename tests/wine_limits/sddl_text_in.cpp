// ConvertStringSecurityDescriptorToSecurityDescriptorW reads the Security
// Descriptor String Format: sacl_flags use the same strings as dacl_flags
// and set the SACL's control flags; "NO_ACCESS_CONTROL" means the ACL is
// null; and (its page, Remarks) an "OA" entry with neither GUID becomes an
// ACCESS_ALLOWED_ACE_TYPE entry.
#include <windows.h>
#include <sddl.h>

#include <cstdio>

static PSECURITY_DESCRIPTOR Parse(const wchar_t* text) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1, &descriptor, nullptr)) {
    std::printf("%ls refused, error %lu\n", text, static_cast<unsigned long>(GetLastError()));
    return nullptr;
  }
  return descriptor;
}

int main() {
  bool documented = true;

  PSECURITY_DESCRIPTOR descriptor = Parse(L"S:P(AU;SA;GA;;;WD)D:(A;;GA;;;WD)");
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (descriptor && GetSecurityDescriptorControl(descriptor, &control, &revision)) {
    std::printf("S:P gives control 0x%04x\n", control);
    documented = documented && (control & SE_SACL_PROTECTED) && !(control & SE_DACL_PROTECTED);
  } else {
    documented = false;
  }
  LocalFree(descriptor);

  descriptor = Parse(L"D:NO_ACCESS_CONTROL");
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (descriptor && GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
    std::printf("D:NO_ACCESS_CONTROL gives DACL present %d, pointer %p\n", present, static_cast<void*>(dacl));
    documented = documented && present && dacl == nullptr;
  } else {
    documented = false;
  }
  LocalFree(descriptor);

  descriptor = Parse(L"D:(OA;;GR;;;WD)");
  void* ace = nullptr;
  if (descriptor && GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) && dacl &&
      GetAce(dacl, 0, &ace)) {
    BYTE type = static_cast<ACE_HEADER*>(ace)->AceType;
    std::printf("OA without GUIDs gives entry type %u\n", type);
    documented = documented && type == ACCESS_ALLOWED_ACE_TYPE;
  } else {
    documented = false;
  }
  LocalFree(descriptor);
  return documented ? 0 : 1;
}

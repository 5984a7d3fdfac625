// SetNamedSecurityInfoW sets the security of a file named by pObjectName:
// the entries of a DACL set by name are read back by name
// (GetNamedSecurityInfoW). A file's mandatory label is read with
// LABEL_SECURITY_INFORMATION, which needs READ_CONTROL, and set with it,
// which needs WRITE_OWNER (SECURITY_INFORMATION, rights required to query
// and to set): whoever may read the file's DACL may read its label, and once
// the DACL grants everyone full access a Low label can be set. The entry
// carries a file's specific rights, and only the explicit entries read back
// are compared: the entries that the file inherits from its folder come
// after them ("Automatic Propagation of Inheritable ACEs").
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
  // A file in the working directory (the build directory), made anew each run.
  const wchar_t* name = L"wine_limit_file_label.tmp";
  HANDLE file = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::printf("set-up failed, error %lu\n", static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  CloseHandle(file);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL acl = nullptr;
  DWORD dacl = GetNamedSecurityInfoW(name, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr,
                                     &descriptor);
  LocalFree(descriptor);
  descriptor = nullptr;
  DWORD label = GetNamedSecurityInfoW(name, SE_FILE_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                      &acl, &descriptor);
  LocalFree(descriptor);
  std::printf("reading the DACL: result %lu; reading the label: result %lu\n", static_cast<unsigned long>(dacl),
              static_cast<unsigned long>(label));

  PSECURITY_DESCRIPTOR wanted = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;FA;;;WD)S:(ML;;NW;;;LW)", SDDL_REVISION_1, &wanted,
                                                            nullptr)) {
    return 1;
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL everyone = nullptr, low = nullptr;
  GetSecurityDescriptorDacl(wanted, &present, &everyone, &defaulted);
  GetSecurityDescriptorSacl(wanted, &present, &low, &defaulted);
  DWORD open = SetNamedSecurityInfoW(const_cast<LPWSTR>(name), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, everyone, nullptr);
  DWORD lowered = SetNamedSecurityInfoW(const_cast<LPWSTR>(name), SE_FILE_OBJECT, LABEL_SECURITY_INFORMATION, nullptr,
                                        nullptr, nullptr, low);
  descriptor = nullptr;
  std::string expected = ExplicitEntries(everyone);
  std::string read = "<none>\n";
  if (GetNamedSecurityInfoW(name, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr,
                            &descriptor) == ERROR_SUCCESS) {
    read = ExplicitEntries(acl);
  }
  std::printf("granting everyone full access: result %lu, explicit entries read back:\n%s(expected:\n%s)\n"
              "setting a Low label: result %lu\n",
              static_cast<unsigned long>(open), read.c_str(), expected.c_str(), static_cast<unsigned long>(lowered));
  bool documented =
      dacl == ERROR_SUCCESS && label == ERROR_SUCCESS && open == ERROR_SUCCESS && lowered == ERROR_SUCCESS &&
      read == expected;
  LocalFree(wanted);
  LocalFree(descriptor);
  return documented ? 0 : 1;
}

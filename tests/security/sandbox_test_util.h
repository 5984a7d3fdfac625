// The sandbox grant tests' fixture: an object's DACL and label entries,
// and the error lines the log wrote.
#pragma once

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../log/log_test_util.h"
#include "log/debug_print.h"
#include "test_support.h"

namespace sandbox_testing {

using testing_support::Narrow;
using testing_support::PrivateNamespace;
using testing_support::TempDir;
using testing_support::Widen;

struct Entry {
  BYTE type;
  DWORD mask;
  std::string sid;
  bool operator==(const Entry& other) const {
    return type == other.type && mask == other.mask && sid == other.sid;
  }
};

inline std::string SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "<bad sid>";
  std::string narrow = Narrow(text);
  LocalFree(text);
  return narrow;
}

// What the generic rights in an entry stand for with the object's type: a
// file's are the FILE_GENERIC_* rights, a mutex's those of a mutex.
inline GENERIC_MAPPING MappingOf(SE_OBJECT_TYPE type) {
  if (type == SE_FILE_OBJECT) return {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  return {STANDARD_RIGHTS_READ | MUTANT_QUERY_STATE, STANDARD_RIGHTS_WRITE, STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE,
          MUTANT_ALL_ACCESS};
}

// A mask as the object's specific rights. Windows may keep the generic
// rights of an entry or map them when it stores the entry; compared after
// mapping, both read the same.
inline DWORD Mapped(DWORD mask, SE_OBJECT_TYPE type) {
  GENERIC_MAPPING mapping = MappingOf(type);
  MapGenericMask(&mask, &mapping);
  return mask;
}

// The explicit entries of the object's DACL, or of its SACL when `label` is
// set, with their masks mapped. Entries that Windows adds from the object's
// folder (inherited, after the explicit ones) are left out: what they are
// depends on the folder, not on the program.
inline std::vector<Entry> Entries(const std::wstring& name, SE_OBJECT_TYPE type, bool label) {
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD result = label ? GetNamedSecurityInfoW(name.c_str(), type, LABEL_SECURITY_INFORMATION, nullptr, nullptr,
                                               nullptr, &acl, &descriptor)
                       : GetNamedSecurityInfoW(name.c_str(), type, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                                               nullptr, &descriptor);
  EXPECT_EQ(result, static_cast<DWORD>(ERROR_SUCCESS));
  std::vector<Entry> entries;
  ACL_SIZE_INFORMATION size = {};
  if (acl && GetAclInformation(acl, &size, sizeof size, AclSizeInformation)) {
    for (DWORD i = 0; i < size.AceCount; ++i) {
      void* ace = nullptr;
      if (!GetAce(acl, i, &ace)) continue;
      auto* header = static_cast<ACE_HEADER*>(ace);
      if (header->AceFlags & INHERITED_ACE) continue;
      // Allowed, denied and label entries share their layout: mask, then SID.
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      entries.push_back({header->AceType, Mapped(allowed->Mask, type), SidText(&allowed->SidStart)});
    }
  }
  if (descriptor) LocalFree(descriptor);
  return entries;
}

class SandboxAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_debugPrint.Init(L"Corvalight", Widen(logFile_).c_str(), L"Skyglaze_0", 0);
    FILE* file = fopen(target_.c_str(), "w");
    fclose(file);
    mutex_ = CreateMutexW(nullptr, FALSE, L"GrantedMutex");
  }
  void TearDown() override {
    CloseHandle(mutex_);
    g_debugPrint.Close();
  }

  // The error lines written so far, after the marker.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (const std::string& line : log_test::FileLines(logFile_)) {
      std::string body = log_test::AfterTime(line);
      lines.push_back(body.substr(body.find(" <ERR> ") + 7));
    }
    return lines;
  }

  PrivateNamespace objects_;
  TempDir dir_;
  std::string logFile_ = dir_.Child("log.txt");
  std::string target_ = dir_.Child("target.txt");
  HANDLE mutex_ = nullptr;
};

constexpr DWORD kGranted = GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE;

}  // namespace sandbox_testing

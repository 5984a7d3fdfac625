// Sandbox access grants on a named mutex and on a file: the two package
// groups' entries, the Low label, the version gate and the error lines.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "../log/log_test_util.h"
#include "log/debug_print.h"
#include "security/sandbox_access.h"
#include "test_support.h"

using namespace testing_support;

namespace {

struct Entry {
  BYTE type;
  DWORD mask;
  std::string sid;
  bool operator==(const Entry& other) const {
    return type == other.type && mask == other.mask && sid == other.sid;
  }
};

std::string SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "<bad sid>";
  std::string narrow = Narrow(text);
  LocalFree(text);
  return narrow;
}

// The entries of the object's DACL, or of its SACL when `label` is set.
std::vector<Entry> Entries(const std::wstring& name, SE_OBJECT_TYPE type, bool label) {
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
      // Allowed, denied and label entries share their layout: mask, then SID.
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      entries.push_back({header->AceType, allowed->Mask, SidText(&allowed->SidStart)});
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

TEST_F(SandboxAccessTest, GrantsBothGroupsAndTheLowLabel) {
  const std::pair<std::wstring, SE_OBJECT_TYPE> objects[] = {{L"GrantedMutex", SE_KERNEL_OBJECT},
                                                             {Widen(target_), SE_FILE_OBJECT}};
  for (const auto& [name, type] : objects) {
    SCOPED_TRACE(Narrow(name));
    std::vector<Entry> before = Entries(name, type, false);
    ASSERT_EQ(GrantSandboxAccess(name.c_str(), type), static_cast<DWORD>(ERROR_SUCCESS));
    std::vector<Entry> once = Entries(name, type, false);
    // Granting again changes nothing: SET_ACCESS replaces a group's entry.
    ASSERT_EQ(GrantSandboxAccess(name.c_str(), type), static_cast<DWORD>(ERROR_SUCCESS));
    std::vector<Entry> twice = Entries(name, type, false);
    EXPECT_EQ(once, twice);

    std::map<std::string, int> groups;
    std::vector<Entry> others;
    for (const Entry& entry : twice) {
      if (entry.sid == "S-1-15-2-1" || entry.sid == "S-1-15-2-2") {
        ++groups[entry.sid];
        EXPECT_EQ(entry.type, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_EQ(entry.mask, kGranted);
      } else {
        others.push_back(entry);
      }
    }
    EXPECT_EQ(groups, (std::map<std::string, int>{{"S-1-15-2-1", 1}, {"S-1-15-2-2", 1}}));
    EXPECT_EQ(others, before);  // every other entry stays

    std::vector<Entry> label = Entries(name, type, true);
    ASSERT_EQ(label.size(), 1u);
    EXPECT_EQ(label[0].type, SYSTEM_MANDATORY_LABEL_ACE_TYPE);
    EXPECT_EQ(label[0].mask, static_cast<DWORD>(SYSTEM_MANDATORY_LABEL_NO_WRITE_UP));
    EXPECT_EQ(label[0].sid, "S-1-16-4096");
  }
  EXPECT_TRUE(Lines().empty());
}

TEST_F(SandboxAccessTest, VersionGate) {
  struct Case {
    const char* version;
    bool windows8;
  };
  const Case cases[] = {{"6.1", false}, {"6.1.1", false}, {"6.2.0", true}, {"6.2", true}, {"6.3", true},
                        {"10.0", true}};
  for (const Case& c : cases) {
    ScopedEnv version("WINLAYER_WINVER", c.version);
    EXPECT_EQ(IsWindows8OrLater(), c.windows8) << c.version;
  }
  // Before Windows 8 nothing is changed and nothing is written.
  ScopedEnv windows7("WINLAYER_WINVER", "6.1");
  std::vector<Entry> before = Entries(L"GrantedMutex", SE_KERNEL_OBJECT, false);
  EXPECT_EQ(GrantSandboxAccess(L"GrantedMutex", SE_KERNEL_OBJECT), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(Entries(L"GrantedMutex", SE_KERNEL_OBJECT, false), before);
  EXPECT_TRUE(Entries(L"GrantedMutex", SE_KERNEL_OBJECT, true).empty());
  EXPECT_TRUE(Lines().empty());
}

TEST_F(SandboxAccessTest, MissingObjectGivesThreeLines) {
  EXPECT_EQ(GrantSandboxAccess(L"NoSuchMutex", SE_KERNEL_OBJECT), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "(AllPak)Cannot get Named Security Info for NoSuchMutex : 2",
                         "(AllPak)Cannot get Named Security Info for NoSuchMutex : 2",
                         "(LowInt)Cannot set Low Integrity Label for NoSuchMutex",
                     }));
}

TEST_F(SandboxAccessTest, ResetOfTheLogOpensMutexAndFileToSandboxes) {
  std::string shared = dir_.Child("Corvalight.txt");
  CDebugPrint log;
  log.Init(L"Corvalight", Widen(shared).c_str(), L"Skyglaze_0", 1);
  for (const auto& [name, type] : {std::pair<std::wstring, SE_OBJECT_TYPE>{L"CorvalightLogMutex", SE_KERNEL_OBJECT},
                                   {Widen(shared), SE_FILE_OBJECT}}) {
    std::vector<Entry> label = Entries(name, type, true);
    ASSERT_EQ(label.size(), 1u) << Narrow(name);
    EXPECT_EQ(label[0].sid, "S-1-16-4096");
    int groups = 0;
    for (const Entry& entry : Entries(name, type, false)) groups += entry.sid.rfind("S-1-15-2-", 0) == 0;
    EXPECT_EQ(groups, 2) << Narrow(name);
  }
  log.Close();
}

}  // namespace

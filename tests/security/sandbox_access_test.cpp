// Sandbox access grants on a named mutex and on a file: the two package
// groups' entries, the Low label and the error lines.
#include <windows.h>
#include <aclapi.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox_test_util.h"
#include "security/sandbox_access.h"
#include "test_support.h"

using namespace testing_support;
using namespace sandbox_testing;

namespace {

// A named object and, where Wine departs from the documented behaviour of
// the named security calls on it, the program in tests/wine_limits/ that
// shows the departure.
struct Target {
  std::wstring name;
  SE_OBJECT_TYPE type;
  // Null where no such program is named, as for the missing file in the next test.
  const char* wineLimit;
};

// The fixture's SetUp has already made GrantedMutex and the file at target_. Each pass reads the
// explicit DACL entries before a grant, after it and after a second one, then splits the last list
// into the groups' entries and the rest.
TEST_F(SandboxAccessTest, GrantsBothGroupsAndTheLowLabel) {
  const Target targets[] = {{L"GrantedMutex", SE_KERNEL_OBJECT, "named_kernel_object_security.cpp"},
                            {Widen(target_), SE_FILE_OBJECT, "file_named_security.cpp"}};
  for (const Target& target : targets) {
    const std::wstring& name = target.name;
    const SE_OBJECT_TYPE type = target.type;
    SCOPED_TRACE(Narrow(name));
    if (LeftOutUnderWine(Narrow(target.name), target.wineLimit)) continue;
    std::vector<Entry> before = Entries(name, type, false);
    ASSERT_EQ(GrantSandboxAccess(name.c_str(), type), static_cast<DWORD>(ERROR_SUCCESS));
    std::vector<Entry> once = Entries(name, type, false);
    // Granting again changes nothing: SET_ACCESS replaces a group's entry.
    ASSERT_EQ(GrantSandboxAccess(name.c_str(), type), static_cast<DWORD>(ERROR_SUCCESS));
    std::vector<Entry> twice = Entries(name, type, false);
    EXPECT_EQ(once, twice);

    // Counted per SID, so that a repeated entry would read 2 and a missing group would leave its
    // key out of the map; either fails the comparison below.
    std::map<std::string, int> groups;
    std::vector<Entry> others;
    for (const Entry& entry : twice) {
      if (entry.sid == "S-1-15-2-1" || entry.sid == "S-1-15-2-2") {
        ++groups[entry.sid];
        EXPECT_EQ(entry.type, ACCESS_ALLOWED_ACE_TYPE);
        // Entries has already mapped the stored mask, so the expected one must be mapped too. For
        // the mutex, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE becomes READ_CONTROL |
        // MUTANT_QUERY_STATE | SYNCHRONIZE, that is 0x120001.
        EXPECT_EQ(entry.mask, Mapped(kGranted, type));
      } else {
        others.push_back(entry);
      }
    }
    EXPECT_EQ(groups, (std::map<std::string, int>{{"S-1-15-2-1", 1}, {"S-1-15-2-2", 1}}));
    // Vectors compare position by position, so the other entries must keep their order as well.
    EXPECT_EQ(others, before);  // every other entry stays

    std::vector<Entry> label = Entries(name, type, true);
    // Fatal on a mismatch, because label[0] is read next.
    ASSERT_EQ(label.size(), 1u);
    EXPECT_EQ(label[0].type, SYSTEM_MANDATORY_LABEL_ACE_TYPE);
    EXPECT_EQ(label[0].mask, static_cast<DWORD>(SYSTEM_MANDATORY_LABEL_NO_WRITE_UP));
    EXPECT_EQ(label[0].sid, "S-1-16-4096");
  }
  EXPECT_TRUE(Lines().empty());
}

TEST_F(SandboxAccessTest, MissingObjectGivesThreeLines) {
  const Target targets[] = {{L"NoSuchMutex", SE_KERNEL_OBJECT, "named_kernel_object_security.cpp"},
                            {Widen(dir_.Child("missing.txt")), SE_FILE_OBJECT, nullptr}};
  for (const Target& target : targets) {
    SCOPED_TRACE(Narrow(target.name));
    if (LeftOutUnderWine(Narrow(target.name), target.wineLimit)) continue;
    // The lines carry the system's own error code, which its pages leave open.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD error = GetNamedSecurityInfoW(target.name.c_str(), target.type, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                        nullptr, nullptr, &descriptor);
    ASSERT_NE(error, static_cast<DWORD>(ERROR_SUCCESS));
    // The log runs on through both passes: after a full first pass the second finds three lines
    // already there. Dropping the first linesBefore lines leaves those of this one call.
    const size_t linesBefore = Lines().size();
    EXPECT_NE(GrantSandboxAccess(target.name.c_str(), target.type), static_cast<DWORD>(ERROR_SUCCESS));
    std::vector<std::string> lines = Lines();
    lines.erase(lines.begin(), lines.begin() + linesBefore);
    const std::string name = Narrow(target.name);
    const std::string getLine = "(AllPak)Cannot get Named Security Info for " + name + " : " + std::to_string(error);
    // The failed read is expected twice with the code obtained above; the label line carries no
    // code.
    EXPECT_EQ(lines, (std::vector<std::string>{getLine, getLine, "(LowInt)Cannot set Low Integrity Label for " + name}));
  }
}

// The test calls no grant itself: the label and the entries are expected to be in place once Init,
// given 1 as its last argument, has returned.
TEST_F(SandboxAccessTest, ResetOfTheLogOpensMutexAndFileToSandboxes) {
  std::string shared = dir_.Child("Corvalight.txt");
  CDebugPrint log;
  log.Init(L"Corvalight", Widen(shared).c_str(), L"Skyglaze_0", 1);
  const Target targets[] = {{L"CorvalightLogMutex", SE_KERNEL_OBJECT, "named_kernel_object_security.cpp"},
                            {Widen(shared), SE_FILE_OBJECT, "file_named_security.cpp"}};
  for (const Target& target : targets) {
    SCOPED_TRACE(Narrow(target.name));
    if (LeftOutUnderWine(Narrow(target.name), target.wineLimit)) continue;
    std::vector<Entry> label = Entries(target.name, target.type, true);
    ASSERT_EQ(label.size(), 1u);
    EXPECT_EQ(label[0].sid, "S-1-16-4096");
    int groups = 0;
    // rfind from position 0 can match only at the start, so each SID adds 1 or 0. S-1-15-2-1 and
    // S-1-15-2-2 both match, which gives 2.
    for (const Entry& entry : Entries(target.name, target.type, false)) groups += entry.sid.rfind("S-1-15-2-", 0) == 0;
    EXPECT_EQ(groups, 2);
  }
  log.Close();
}

}  // namespace

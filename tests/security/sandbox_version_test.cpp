// The version gate of the sandbox grants, driven through winlayer's
// reported Windows version.
#include <windows.h>

#include <gtest/gtest.h>

#include "sandbox_test_util.h"
#include "security/sandbox_access.h"
#include "test_support.h"

using namespace testing_support;
using namespace sandbox_testing;

namespace {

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

}  // namespace

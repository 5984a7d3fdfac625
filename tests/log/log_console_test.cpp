// The log console: one UTF-8 line per message, a second console refused.
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "log_test_util.h"
#include "test_support.h"

using namespace testing_support;

namespace {

TEST(LogConsoleTest, PrintsEachMessageAsALine) {
  PrivateNamespace objects;
  OutputReader console({ProgramPath("log-console")});
  ASSERT_TRUE(log_test::WaitForLogConsole());

  RunResult second = RunAndCapture({ProgramPath("log-console")});
  EXPECT_EQ(second.exitCode, 2);
  EXPECT_NE(second.err.find("another log console already serves"), std::string::npos) << second.err;

  log_test::SendToConsole(L"12:00:00.001 [   Skyglaze_0] first\r\n");
  log_test::SendToConsole(L"\x00e9t\x00e9 \U0001F600");
  std::string line;
  ASSERT_TRUE(console.NextLine(&line));
  EXPECT_EQ(line, "12:00:00.001 [   Skyglaze_0] first");
  ASSERT_TRUE(console.NextLine(&line));
  EXPECT_EQ(line, "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80");
}

}  // namespace

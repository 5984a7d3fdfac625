// The log console: one UTF-8 line per message, a second console refused,
// a clean end on SIGINT and SIGTERM.
#include <windows.h>

#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "log/utf16.h"
#include "log_test_util.h"
#include "test_support.h"

using namespace testing_support;

namespace {

void Send(const wchar_t* text) {
  HANDLE slot = CreateFileW(L"\\\\.\\mailslot\\LudotapConsoleMailslot", GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(slot, INVALID_HANDLE_VALUE);
  uint8_t bytes[512];
  size_t size = EncodeUtf16Le(text, bytes, sizeof bytes - 2);
  bytes[size] = bytes[size + 1] = 0;
  DWORD written;
  EXPECT_TRUE(WriteFile(slot, bytes, static_cast<DWORD>(size + 2), &written, nullptr));
  CloseHandle(slot);
}

TEST(LogConsoleTest, PrintsEachMessageAsALine) {
  for (int signal : {SIGINT, SIGTERM}) {
    PrivateNamespace objects;
    OutputReader console({BinaryDirectory() + "/log-console"});
    ASSERT_TRUE(log_test::WaitForLogConsole());

    RunResult second = RunAndCapture({BinaryDirectory() + "/log-console"});
    EXPECT_EQ(second.exitCode, 2);
    EXPECT_NE(second.err.find("another log console already serves"), std::string::npos) << second.err;

    Send(L"12:00:00.001 [   Skyglaze_0] first\r\n");
    Send(L"\x00e9t\x00e9 \x1F600");
    std::string line;
    ASSERT_TRUE(console.NextLine(&line));
    EXPECT_EQ(line, "12:00:00.001 [   Skyglaze_0] first");
    ASSERT_TRUE(console.NextLine(&line));
    EXPECT_EQ(line, "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80");
    EXPECT_EQ(console.Stop(signal), 0);
  }
}

}  // namespace

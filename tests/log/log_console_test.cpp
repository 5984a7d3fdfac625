// The log console: one UTF-8 line per message, a second console refused,
// and the lines of every mirror that lives beside others.
#include <windows.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "log_test_util.h"
#include "mirror_controller.h"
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

// Live mirrors, each kept alive by a controller of its own, hold their
// clients of the console at the same time; when the controllers let go of
// the single-instance mutex, all of them log their watchdog's line at once,
// and the console prints each one's.
TEST(LogConsoleTest, EveryLiveMirrorReachesTheConsole) {
  PrivateNamespace objects;
  TempDir home;
  ScopedEnv homeEnv("HOME", home.path());
  ScopedEnv configEnv("XDG_CONFIG_HOME", home.Child("config"));
  OutputReader console({ProgramPath("log-console")});
  ASSERT_TRUE(log_test::WaitForLogConsole());

  constexpr int kMirrors = 3, kFirstId = 31;
  MirrorController controllers[kMirrors];
  for (int i = 0; i < kMirrors; ++i) {
    ControllerSetup setup;
    setup.instanceId = kFirstId + i;
    setup.x = 20 + 220 * i;
    setup.y = 20;
    setup.width = 200;
    setup.height = 100;
    std::string error;
    ASSERT_TRUE(controllers[i].CreateObjects(setup, &error)) << error;
    ASSERT_TRUE(controllers[i].StartMirror(Widen(ProgramPath("skyglass")), false, &error)) << error;
    ASSERT_TRUE(controllers[i].AttachBlock(10000, &error)) << error;
    // A published window: the mirror's log, and its console client, are open.
    uint32_t hwnd = 0;
    ASSERT_TRUE(controllers[i].WaitForWindowHandle(10000, &hwnd));
  }
  for (MirrorController& controller : controllers) controller.ReleaseSingleInstanceMutex();
  for (MirrorController& controller : controllers) {
    DWORD code = STILL_ACTIVE;
    EXPECT_TRUE(controller.WaitForExit(10000, &code));
    EXPECT_EQ(code, 0u);
  }

  // Each line: time, "[   <tag>]" and the watchdog's words.
  const std::string kWatchdogLine = "Shutting down because of unexpected main module exit";
  std::set<std::string> ended, expected;
  for (int i = 0; i < kMirrors; ++i) expected.insert("Skyglaze_" + std::to_string(kFirstId + i));
  std::string line;
  while (ended != expected && console.NextLine(&line)) {
    size_t tag = line.find("Skyglaze_");
    if (tag == std::string::npos || line.find(kWatchdogLine) == std::string::npos) {
      ADD_FAILURE() << "unexpected line: " << line;
      continue;
    }
    ended.insert(line.substr(tag, line.find(']', tag) - tag));
  }
  EXPECT_EQ(ended, expected);
}

}  // namespace

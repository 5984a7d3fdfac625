// A log console that has stopped reading costs the writers nothing: their
// lines reach the file at once, and the console, once it goes on, finds
// what was queued for it.
#include <windows.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/debug_print.h"
#include "log_test_util.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// Continues a stopped process when the scope ends, also on a failed check.
class StoppedProcess {
 public:
  explicit StoppedProcess(int pid) : pid_(pid) { kill(pid_, SIGSTOP); }
  ~StoppedProcess() { Continue(); }
  void Continue() {
    if (pid_ > 0) kill(pid_, SIGCONT);
    pid_ = -1;
  }

 private:
  int pid_;
};

TEST(StoppedLogConsoleTest, WritersGoOnAndTheConsoleGetsTheQueueLater) {
  PrivateNamespace objects;
  TempDir dir;
  std::string logFile = dir.Child("Corvalight.txt");
  OutputReader console({BinaryDirectory() + "/log-console"});
  ASSERT_TRUE(log_test::WaitForLogConsole());

  CDebugPrint log;
  log.Init(L"Corvalight", Widen(logFile).c_str(), L"Skyglaze_0", 0);
  const std::string filler(200, 'x');
  constexpr int kLines = 60;  // a burst, many more than a datagram queue's ten
  StoppedProcess stopped(console.pid());
  // A writer that waited for the console would need a second or more (the
  // old send time-out); one that does not is done long before.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  for (int i = 0; i < kLines; ++i) {
    log << "line " << i << " " << filler;
    log.EndLine();
  }
  EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "the writer waited for the stopped console";
  EXPECT_EQ(log_test::FileLines(logFile).size(), static_cast<size_t>(kLines));

  stopped.Continue();
  log << "after the stop";
  log.EndLine();
  for (int i = 0; i < kLines; ++i) {
    std::string line;
    ASSERT_TRUE(console.NextLine(&line)) << "line " << i << " never reached the console";
    EXPECT_NE(line.find("]line " + std::to_string(i) + " x"), std::string::npos) << line;
  }
  std::string line;
  ASSERT_TRUE(console.NextLine(&line));
  EXPECT_NE(line.find("after the stop"), std::string::npos) << line;
  log.Close();
}

}  // namespace

// winlayer's own mechanics around the log: debug output goes to standard
// error, and the log console ends cleanly on SIGINT and SIGTERM.
#include <windows.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "log/debug_print.h"
#include "log_test_util.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// Captures what the process writes to its standard error during a scope.
class StderrCapture {
 public:
  StderrCapture() : file_(dir_.Child("stderr")) {
    fflush(stderr);
    saved_ = dup(2);
    int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() { Restore(); }
  std::string Text() {
    Restore();
    return ReadFileBytes(file_);
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  TempDir dir_;
  std::string file_;
  int saved_ = -1;
};

// The log reports a busy and an abandoned mutex through OutputDebugStringW,
// which winlayer writes to standard error (Windows gives it to a debugger).
TEST(LogPosixTest, DebugOutputNamesTheTimeOutAndTheAbandonment) {
  PrivateNamespace objects;
  TempDir dir;
  std::wstring path = Widen(dir.Child("Corvalight.txt"));
  CDebugPrint log;
  log.Init(L"Corvalight", path.c_str(), L"Skyglaze_0", 0);
  log_test::LogMutexHolder holder;
  ASSERT_TRUE(holder.Holds());
  std::string err;
  {
    StderrCapture capture;
    log << "timed out";
    log.EndLine();
    err = capture.Text();
  }
  EXPECT_EQ(err, "Corvalight wait log mutex timeout\n");
  holder.Kill();
  {
    StderrCapture capture;
    log << "abandoned";
    log.EndLine();
    err = capture.Text();
  }
  EXPECT_EQ(err, "Corvalight wait log mutex error 128\n");
  log.Close();
}

TEST(LogPosixTest, ConsoleEndsCleanlyOnSigintAndSigterm) {
  for (int signal : {SIGINT, SIGTERM}) {
    PrivateNamespace objects;
    OutputReader console({ProgramPath("log-console")});
    ASSERT_TRUE(log_test::WaitForLogConsole());
    log_test::SendToConsole(L"before the signal");
    std::string line;
    ASSERT_TRUE(console.NextLine(&line));
    EXPECT_EQ(line, "before the signal");
    EXPECT_EQ(console.Stop(signal), 0) << "signal " << signal;
  }
}

}  // namespace

// winlayer's own mechanics around the log: debug output goes to standard
// error, the log console ends cleanly on SIGINT and SIGTERM and waits idle
// at its descriptor limit, and a FIFO at the log path holds up nobody.
#include <windows.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// A FIFO at the log path (which an open for writing would wait at for ever,
// inside the product's log mutex) holds up no writer: the file is refused,
// and every line still reaches the console.
TEST(LogPosixTest, AFifoAtTheLogPathHoldsUpNobody) {
  PrivateNamespace objects;
  TempDir dir;
  std::string logFile = dir.Child("Corvalight.txt");
  ASSERT_EQ(mkfifo(logFile.c_str(), 0600), 0);
  OutputReader console({ProgramPath("log-console")});
  ASSERT_TRUE(log_test::WaitForLogConsole());
  constexpr int kWriters = 2;
  constexpr int kLines = 20;
  std::vector<std::unique_ptr<Process>> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.push_back(std::make_unique<Process>(std::vector<std::wstring>{
        Widen(ProgramPath("log_peer")), Widen(logFile), L"Writer_" + std::to_wstring(i), std::to_wstring(kLines)}));
  }
  for (auto& writer : writers) EXPECT_EQ(writer->Wait(20000), 0u) << "a writer was held up";
  int lines = 0;
  std::string line;
  while (lines < kWriters * kLines && console.NextLine(&line)) ++lines;
  EXPECT_EQ(lines, kWriters * kLines);
}

// The descriptors of a process: their numbers, and how many are sockets.
struct Descriptors {
  std::set<int> numbers;
  int sockets = 0;
};
Descriptors DescriptorsOf(int pid) {
  Descriptors found;
  std::string directory = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = opendir(directory.c_str());
  if (!listing) return found;
  while (dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    found.numbers.insert(atoi(entry->d_name));
    char target[64] = {};
    if (readlink((directory + "/" + entry->d_name).c_str(), target, sizeof target - 1) > 0 &&
        std::string(target).rfind("socket:", 0) == 0) {
      ++found.sockets;
    }
  }
  closedir(listing);
  return found;
}

// A log console out of descriptors leaves a new client waiting, without
// spinning on it (its CPU time stays near nothing), and takes it on once one
// of its clients goes.
TEST(LogPosixTest, TheConsoleAtItsDescriptorLimitWaitsIdleAndServesAgain) {
  if (kSanitizedBuild) GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own at the limit";
  PrivateNamespace objects;
  OutputReader console({ProgramPath("log-console")});
  ASSERT_TRUE(log_test::WaitForLogConsole());
  const int pid = console.pid();
  // Room for one descriptor more, once the console holds its listening
  // socket alone.
  ASSERT_TRUE(WaitUntil([&] { return DescriptorsOf(pid).sockets == 1; }));
  std::set<int> numbers = DescriptorsOf(pid).numbers;
  int lowestFree = 0;
  while (numbers.count(lowestFree)) ++lowestFree;
  rlimit limit = {static_cast<rlim_t>(lowestFree + 1), static_cast<rlim_t>(lowestFree + 1)};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);

  auto connect = [](const char* text, size_t bytes) {
    HANDLE client = CreateFileW(L"\\\\.\\mailslot\\LudotapConsoleMailslot", GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                nullptr);
    DWORD written = 0;
    EXPECT_TRUE(client != INVALID_HANDLE_VALUE &&
                WriteFile(client, text, static_cast<DWORD>(bytes), &written, nullptr));
    return client;
  };
  HANDLE first = connect("f\0i\0r\0s\0t\0\0\0", 12);
  std::string line;
  ASSERT_TRUE(console.NextLine(&line));
  EXPECT_EQ(line, "first");
  HANDLE second = connect("s\0e\0c\0o\0n\0d\0\0\0", 14);
  // Two seconds of the console's life at its limit: a console that tried
  // again and again would use most of a processor.
  long before = CpuTicks(static_cast<DWORD>(pid));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long spent = CpuTicks(static_cast<DWORD>(pid)) - before;
  EXPECT_LT(spent, 20) << "the console spent " << spent << " ticks at its limit";

  CloseHandle(first);
  ASSERT_TRUE(console.NextLine(&line)) << "the waiting client was never served";
  EXPECT_EQ(line, "second");
  CloseHandle(second);
}

}  // namespace

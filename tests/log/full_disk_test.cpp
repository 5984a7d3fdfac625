// The log on a full disk: a line that the disk cuts short leaves nothing
// behind, so that the lines written once there is room again stay whole.
#include <windows.h>

#include <signal.h>
#include <sys/resource.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/debug_print.h"
#include "log_test_util.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// Limits the size of files this process writes for its life: writes past
// the limit are cut short and then fail (SIGXFSZ ignored), as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    oldHandler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit saved_;
  sighandler_t oldHandler_;
};

TEST(LogFullDiskTest, ALineReachesTheFileWholeOrNotAtAll) {
  PrivateNamespace objects;
  TempDir dir;
  std::string logFile = dir.Child("Corvalight.txt");
  CDebugPrint log;
  log.Init(L"Corvalight", Widen(logFile).c_str(), L"Skyglaze_0", 0);
  const std::string filler(200, 'x');
  auto write = [&](int number) {
    log << "line " << number << " " << filler;
    log.EndLine();
  };
  write(0);
  size_t lineBytes = ReadFileBytes(logFile).size();

  // Room for a line and a half more: line 1 fits; lines 2 and 3 are cut
  // short, and each must leave the file as it found it.
  {
    FileSizeLimit limit(lineBytes * 5 / 2);
    for (int number = 1; number <= 3; ++number) write(number);
    EXPECT_EQ(ReadFileBytes(logFile).size(), 2 * lineBytes);
  }
  // Room again.
  write(4);

  std::string rest;
  std::vector<std::string> lines = log_test::FileLines(logFile, &rest);
  EXPECT_EQ(rest, "");
  const std::regex kLine(R"(^\[ +Skyglaze_0\]line (\d) x{200}$)");
  std::vector<int> numbers;
  for (const std::string& line : lines) {
    std::smatch match;
    std::string body = log_test::AfterTime(line);
    ASSERT_TRUE(std::regex_match(body, match, kLine)) << "torn or glued: " << body;
    numbers.push_back(std::stoi(match[1]));
  }
  EXPECT_EQ(numbers, (std::vector<int>{0, 1, 4}));
  log.Close();
}

}  // namespace

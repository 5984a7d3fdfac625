// What a process started by CreateProcessW is given of its parent's
// descriptors, seen from outside in /proc: only what Windows passes on to a
// new process (inheritable handles only with bInheritHandles, the standard
// handles by its rules, the console), and a process that cannot be held is
// never left running.
#include <windows.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

constexpr DWORD kDetachedProcess = 0x00000008;

// A file's identity, to tell which open file a descriptor is.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const Identity& other) const { return device == other.device && inode == other.inode; }
};

Identity Of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

Identity OfFd(int fd) {
  struct stat st = {};
  fstat(fd, &st);
  return Of(st);
}

Identity OfPath(const std::string& path) {
  struct stat st = {};
  stat(path.c_str(), &st);
  return Of(st);
}

std::string Describe(const Identity& identity) {
  return std::to_string(identity.device) + ":" + std::to_string(identity.inode);
}

// The open descriptors of a process, by number; with `inheritableOnly`
// (this process only) those that are not close-on-exec.
std::map<int, Identity> DescriptorsOf(DWORD pid, bool inheritableOnly = false) {
  std::map<int, Identity> table;
  std::string directory = "/proc/" + std::to_string(pid) + "/fd";
  std::vector<int> listed;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    listed.push_back(std::stoi(entry.path().filename().string()));
  }
  for (int fd : listed) {
    int flags = inheritableOnly ? fcntl(fd, F_GETFD) : 0;
    if (flags < 0 || (flags & FD_CLOEXEC)) continue;  // the listing's own, gone already, or not inheritable
    table[fd] = OfPath(directory + "/" + std::to_string(fd));
  }
  return table;
}

// Pipes that the parent holds while it starts the child.
struct Pipe {
  int read = -1, write = -1;
  explicit Pipe(int flags) { EXPECT_EQ(pipe2(&read, flags), 0); }
  ~Pipe() {
    close(read);
    close(write);
  }
};

// The standard descriptors a child is started under, and how.
struct Start {
  BOOL inherit = FALSE;
  DWORD flags = 0;
  bool useStdHandles = false;  // the handles are swapped: output to error, error to output
  bool outputPrivate = false;  // standard output close-on-exec
};

// Puts `standard` in place of this process's standard descriptors, starts
// `sleep` as `how` says, restores them, and returns the child's descriptor
// table (read while it runs, then it is ended); *inheritable receives this
// process's inheritable descriptors at the start.
std::map<int, Identity> StartedDescriptors(const Start& how, const int (&standard)[3],
                                           std::map<int, Identity>* inheritable = nullptr) {
  fflush(nullptr);
  int saved[3];
  for (int slot = 0; slot < 3; ++slot) {
    saved[slot] = fcntl(slot, F_DUPFD_CLOEXEC, 3);
    dup2(standard[slot], slot);
  }
  if (how.outputPrivate) fcntl(1, F_SETFD, FD_CLOEXEC);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  if (how.useStdHandles) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = INVALID_HANDLE_VALUE;
    startup.hStdOutput = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdError = GetStdHandle(STD_OUTPUT_HANDLE);
  }
  if (inheritable) *inheritable = DescriptorsOf(GetCurrentProcessId(), true);
  std::wstring line = L"/bin/sleep 30";
  PROCESS_INFORMATION child = {};
  BOOL started =
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, how.inherit, how.flags, nullptr, nullptr, &startup, &child);
  DWORD error = GetLastError();
  // CreateProcessW returns once the program is being executed; its table
  // is read once `sleep` sleeps, past the exec that closes the close-on-exec
  // descriptors and past the files it opens itself on the way.
  std::map<int, Identity> table;
  if (started) {
    std::string wchan = "/proc/" + std::to_string(child.dwProcessId) + "/wchan";
    EXPECT_TRUE(
        testing_support::WaitUntil([&] { return testing_support::ReadFileBytes(wchan) == "hrtimer_nanosleep"; }));
    table = DescriptorsOf(child.dwProcessId);
  }
  for (int slot = 0; slot < 3; ++slot) {
    dup2(saved[slot], slot);
    close(saved[slot]);
  }
  if (!started) {
    ADD_FAILURE() << "CreateProcessW failed: " << error;
    return table;
  }
  TerminateProcess(child.hProcess, 0);
  WaitForSingleObject(child.hProcess, 10000);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  return table;
}

// A parent whose standard input is a console (the terminal side of a
// pseudo-terminal) and whose standard output and error are inheritable
// pipes, as in `out=$(program 2>&1 | ...)`, with one more inheritable pipe.
class InheritanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    terminal_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal_, 0);
  }
  void TearDown() override {
    close(terminal_);
    close(master_);
  }
  std::map<int, Identity> Started(const Start& how, std::map<int, Identity>* inheritable = nullptr) {
    return StartedDescriptors(how, {terminal_, output_.write, error_.write}, inheritable);
  }

  int master_ = -1;
  int terminal_ = -1;
  const Identity nullDevice_ = OfPath("/dev/null");
  Pipe output_{0};
  Pipe error_{0};
  Pipe extra_{0};
};

// Without inheritance the child gets the console and nothing else: a pipe
// in place of a standard handle, and any other descriptor however
// inheritable, stay with the parent.
TEST_F(InheritanceTest, WithoutInheritanceOnlyTheConsoleIsPassedOn) {
  struct Case {
    const char* name;
    Start how;
    bool console;
  } cases[] = {
      {"plain", {}, true},
      {"detached", {FALSE, kDetachedProcess}, false},
      {"given standard handles", {FALSE, 0, true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<int, Identity> table = Started(c.how);
    EXPECT_EQ(table.size(), 3u) << "descriptors beyond the standard ones";
    EXPECT_EQ(Describe(table[0]), Describe(c.console ? OfFd(terminal_) : nullDevice_));
    EXPECT_EQ(Describe(table[1]), Describe(nullDevice_));
    EXPECT_EQ(Describe(table[2]), Describe(nullDevice_));
  }
}

// With inheritance every inheritable descriptor stays at its number (the
// standard ones and the extra pipe here, and what this test was started
// with), and none that is close-on-exec (as all of winlayer's own are)
// comes along.
TEST_F(InheritanceTest, WithInheritanceEveryInheritableDescriptorIsPassedOn) {
  Pipe privateToParent(O_CLOEXEC);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, L"InheritanceTestEvent");  // descriptors of winlayer's
  ASSERT_NE(event, nullptr);
  std::map<int, Identity> inheritable;
  std::map<int, Identity> table = Started({TRUE}, &inheritable);
  CloseHandle(event);
  EXPECT_EQ(Describe(table[0]), Describe(OfFd(terminal_)));
  EXPECT_EQ(Describe(table[1]), Describe(OfFd(output_.write)));
  EXPECT_EQ(Describe(table[2]), Describe(OfFd(error_.write)));
  EXPECT_EQ(Describe(table[extra_.read]), Describe(OfFd(extra_.read)));
  EXPECT_EQ(Describe(table[extra_.write]), Describe(OfFd(extra_.write)));
  EXPECT_EQ(table.count(privateToParent.read) + table.count(privateToParent.write), 0u);
  EXPECT_EQ(table.size(), inheritable.size()) << "a close-on-exec descriptor was passed on, or one was left out";
  for (const auto& [fd, identity] : inheritable) EXPECT_EQ(Describe(table[fd]), Describe(identity)) << "descriptor " << fd;
}

// With inheritance, standard handles take their places by the rules: the
// given ones with STARTF_USESTDHANDLES (an invalid one as nothing), and a
// standard descriptor that is close-on-exec (no inheritable handle) as
// nothing, its slot not left free.
TEST_F(InheritanceTest, WithInheritanceTheStandardHandlesAreTheInheritableOnes) {
  std::map<int, Identity> given = Started({TRUE, 0, true});
  EXPECT_EQ(Describe(given[0]), Describe(nullDevice_));
  EXPECT_EQ(Describe(given[1]), Describe(OfFd(error_.write)));
  EXPECT_EQ(Describe(given[2]), Describe(OfFd(output_.write)));

  std::map<int, Identity> privateOutput = Started({TRUE, 0, false, true});
  EXPECT_EQ(Describe(privateOutput[0]), Describe(OfFd(terminal_)));
  EXPECT_EQ(Describe(privateOutput[1]), Describe(nullDevice_));
  EXPECT_EQ(Describe(privateOutput[2]), Describe(OfFd(error_.write)));
}

// With no descriptor left to hold it by, no process is started (and none is
// left running behind a failure).
TEST(ProcessStartTest, NoDescriptorLeftStartsNothing) {
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = 128;
  if (saved.rlim_max < tight.rlim_cur) GTEST_SKIP() << "the hard limit of descriptors is below 128";
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> filler;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);

  std::wstring line = L"/bin/sleep 30";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child = {};
  BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child);
  DWORD error = GetLastError();
  for (int fd : filler) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_FALSE(started);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_TOO_MANY_OPEN_FILES));
  siginfo_t info = {};
  errno = 0;
  EXPECT_EQ(waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1) << "a child of this process runs";
  EXPECT_EQ(errno, ECHILD);
  if (started) {
    TerminateProcess(child.hProcess, 0);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
  }
}

}  // namespace

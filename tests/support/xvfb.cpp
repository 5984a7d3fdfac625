#include "xvfb.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace testing_support {
namespace {

constexpr int kStartTimeoutMs = 15000;
constexpr int kStopTimeoutMs = 5000;

// Monotonic clock in milliseconds.
int64_t NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits up to `timeoutMs` for the child to end; true when it has been reaped.
bool Reap(pid_t pid, int timeoutMs) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd entry = {pidfd, POLLIN, 0};
    poll(&entry, 1, timeoutMs);
    close(pidfd);
  }
  int status;
  return waitpid(pid, &status, pidfd >= 0 ? WNOHANG : 0) == pid;
}

}  // namespace

XvfbServer::XvfbServer(const XvfbOptions& options) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + strerror(errno);
    return;
  }
  // The command line is made before the fork: the child only calls what is
  // safe between fork and exec. -noreset: the server would otherwise reset
  // whenever its last client leaves, and refuse connections for that moment.
  std::vector<std::string> words = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", options.screen,
                                    "-nolisten", "tcp", "-noreset"};
  words.insert(words.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) {
    error_ = std::string("fork: ") + strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return;
  }
  if (pid_ == 0) {
    // The server goes when the test does, even if the test is killed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    fcntl(fds[1], F_SETFD, 0);  // Xvfb writes the display number to it
    int devNull = open("/dev/null", O_RDWR);
    if (devNull >= 0) {
      dup2(devNull, 0);
      dup2(devNull, 1);
      dup2(devNull, 2);
    }
    execvp("Xvfb", argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  int64_t deadline = NowMs() + kStartTimeoutMs;
  for (;;) {
    int64_t left = deadline - NowMs();
    if (left <= 0) {
      error_ = "Xvfb did not report a display in time";
      break;
    }
    pollfd entry = {fds[0], POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[32];
    ssize_t got = read(fds[0], buffer, sizeof buffer);
    if (got <= 0) {
      error_ = "Xvfb ended before it reported a display (is it installed?)";
      break;
    }
    number.append(buffer, static_cast<size_t>(got));
    if (number.find('\n') != std::string::npos) {
      display_ = ":" + number.substr(0, number.find('\n'));
      break;
    }
  }
  close(fds[0]);
  if (display_.empty()) Stop();
}

XvfbServer::~XvfbServer() { Stop(); }

void XvfbServer::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (!Reap(pid_, kStopTimeoutMs)) {
    kill(pid_, SIGKILL);
    Reap(pid_, kStopTimeoutMs);
  }
  pid_ = -1;
}

ScopedXvfbDisplay::ScopedXvfbDisplay(const XvfbOptions& options) : server_(options) {
  const char* old = getenv("DISPLAY");
  hadDisplay_ = old != nullptr;
  if (old) oldDisplay_ = old;
  if (!server_.display().empty()) setenv("DISPLAY", server_.display().c_str(), 1);
}

ScopedXvfbDisplay::~ScopedXvfbDisplay() {
  if (hadDisplay_) {
    setenv("DISPLAY", oldDisplay_.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

}  // namespace testing_support

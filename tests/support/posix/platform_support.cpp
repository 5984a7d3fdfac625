// Test support that differs per platform: POSIX and winlayer.
#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "text.h"

extern char** environ;

namespace testing_support {

TempDir::TempDir() {
  char pattern[] = "/tmp/skyglass-test-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (!made) abort();
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  const char* old = getenv(name);
  hadValue_ = old != nullptr;
  if (old) oldValue_ = old;
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (hadValue_) {
    setenv(name_.c_str(), oldValue_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

const char kProgramSuffix[] = "";

bool UnderWine() { return false; }

long CpuTicks(DWORD pid) {
  // The scheduler's own account of each thread, in nanoseconds (the first
  // field of /proc/PID/task/TID/schedstat): the times in /proc/PID/stat are
  // sampled at clock ticks, which charge a whole tick to whichever process
  // a tick finds running, however briefly it ran. (Threads that have
  // ended drop out of the sum; the tests watch processes whose threads live.)
  std::error_code error;
  long long nanoseconds = 0;
  bool counted = false;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::istringstream schedstat(ReadFileBytes(task.path().string() + "/schedstat"));
    long long spent = -1;
    if (!(schedstat >> spent) || spent < 0) continue;
    nanoseconds += spent;
    counted = true;
  }
  if (counted) return static_cast<long>(nanoseconds / 10000000);
  // Without schedstat: proc(5), the 14th and 15th fields of /proc/PID/stat;
  // the command name before them, in parentheses, may hold blanks.
  std::string text = ReadFileBytes("/proc/" + std::to_string(pid) + "/stat");
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 1));
  std::string skipped;
  for (int field = 3; field < 14; ++field) fields >> skipped;
  long user = -1, system = -1;
  fields >> user >> system;
  return user < 0 || system < 0 ? -1 : user + system;
}

std::vector<std::string> ChildProcesses() {
  std::vector<std::string> children;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // proc(5): the parent's id is the 4th field of stat, the 2nd after the
    // command name in parentheses.
    std::string text = ReadFileBytes(entry.path().string() + "/stat");
    size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    long parent = -1;
    fields >> state >> parent;
    if (parent == getpid()) children.push_back(name + " " + text.substr(open, close + 1 - open));
  }
  return children;
}

int OpenDescriptorCount() {
  int count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  // The listing's own descriptor is not one of the process's.
  return count - 1;
}

std::vector<std::string> NamespaceEntries(const std::string& directory) {
  std::vector<std::string> entries;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(directory, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    // Every named thing is a directory whose name ends in "~obj", with the
    // member file "object" that each holder keeps a shared lock on. One
    // that nobody holds is dead: nobody sees it, and the next opener of its
    // name or the namespace's next sweep takes it apart.
    std::string name = it->path().filename().string();
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, "~obj") != 0) continue;
    int member = open((it->path() / "object").c_str(), O_RDONLY | O_CLOEXEC);
    if (member < 0) continue;
    bool held = flock(member, LOCK_EX | LOCK_NB) != 0;
    close(member);
    if (held) entries.push_back(it->path().string());
  }
  return entries;
}

// winlayer gives POSIX users the SIDs S-1-22-1-<uid>.
std::wstring CurrentUserSid() { return L"S-1-22-1-" + std::to_wstring(geteuid()); }

PrivateNamespace::PrivateNamespace() : env_("WINLAYER_OBJECTS", dir_.Child("objects")) {}

std::string BinaryDirectory() {
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return ".";
  std::string exe(path, static_cast<size_t>(length));
  return exe.substr(0, exe.rfind('/'));
}

namespace {

// Starts a program with its standard input, output and error on pipes (any
// of which may be left alone by passing null).
pid_t Spawn(const std::vector<std::string>& arguments, int* in, int* out, int* err) {
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  if ((in && pipe2(inPipe, O_CLOEXEC) != 0) || (out && pipe2(outPipe, O_CLOEXEC) != 0) ||
      (err && pipe2(errPipe, O_CLOEXEC) != 0)) {
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in) posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  if (out) posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  if (err) posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (in) {
    close(inPipe[0]);
    *in = inPipe[1];
  }
  if (out) {
    close(outPipe[1]);
    *out = outPipe[0];
  }
  if (err) {
    close(errPipe[1]);
    *err = errPipe[0];
  }
  return pid;
}

}  // namespace

RunResult RunAndCapture(const std::vector<std::string>& arguments, const std::string& input,
                        std::chrono::milliseconds timeout) {
  RunResult result;
  int in, out, err;
  pid_t pid = Spawn(arguments, &in, &out, &err);
  if (pid < 0) return result;
  if (!input.empty() && write(in, input.data(), input.size()) < 0) {
    // The program may have ended without reading: what it wrote still counts.
  }
  close(in);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[4096];
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(got));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  if (open > 0) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (open == 0 && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

struct OutputReader::Pipes {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};

OutputReader::OutputReader(const std::vector<std::string>& arguments) : pipes_(std::make_unique<Pipes>()) {
  // A program that has gone must not take the test with it on the next write.
  signal(SIGPIPE, SIG_IGN);
  pipes_->pid = Spawn(arguments, &pipes_->in, &pipes_->out, nullptr);
}

OutputReader::~OutputReader() {
  if (pipes_->pid > 0) Stop(SIGKILL);
  if (pipes_->in >= 0) close(pipes_->in);
  if (pipes_->out >= 0) close(pipes_->out);
}

bool OutputReader::started() const { return pipes_->pid > 0; }

int OutputReader::pid() const { return pipes_->pid; }

bool OutputReader::WriteLine(const std::string& line) {
  std::string text = line + "\n";
  return pipes_->in >= 0 && write(pipes_->in, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool OutputReader::NextLine(std::string* line, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      *line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || pipes_->out < 0) return false;
    pollfd fd = {pipes_->out, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t got = read(pipes_->out, buffer, sizeof buffer);
    if (got <= 0) {
      close(pipes_->out);
      pipes_->out = -1;
      continue;
    }
    pending_.append(buffer, static_cast<size_t>(got));
  }
}

int OutputReader::Stop(int signal) {
  if (pipes_->pid <= 0) return -1;
  kill(pipes_->pid, signal);
  int status = 0;
  waitpid(pipes_->pid, &status, 0);
  pipes_->pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void OutputReader::Kill() { Stop(SIGKILL); }

std::string Narrow(const std::wstring& text) { return winlayer::ToUtf8(text); }

std::wstring Widen(const std::string& text) { return winlayer::FromUtf8(text); }

}  // namespace testing_support

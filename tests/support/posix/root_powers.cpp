// What a test run as root may do: mount a tmpfs, start programs as another
// user.
#include "root_powers.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

// Gives tests run as root a small tmpfs that they can fill up, and child processes that run as
// another user. TmpfsMount mounts over its own temporary directory on construction and keeps the
// reason in why_ when it cannot, so callers check mounted() before they use Fill and Unfill.
// ProcessAsUser and RunAsUser both fork first and change user only in the child, so the test
// process stays root.
extern char** environ;

namespace testing_support {
namespace {

// Fill names its files .filler, .filler0, .filler1 and so on; Unfill finds them by this prefix.
const std::string kFillerName = ".filler";

// Drops to user and group `uid` in a child process; false when it cannot.
bool BecomeUser(uid_t uid) {
  // The user id goes last: once it is dropped, the process may no longer change its groups.
  return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0;
}

}  // namespace

std::string WhyNotRoot() { return geteuid() == 0 ? "" : "this test needs root (it mounts or changes users)"; }

TmpfsMount::TmpfsMount(size_t bytes, size_t inodes) {
  why_ = WhyNotRoot();
  if (!why_.empty()) return;
  std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (inodes) options += ",nr_inodes=" + std::to_string(inodes);
  inodes_ = inodes;
  if (mount("skyglass-test", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why_ = std::string("cannot mount a tmpfs here: ") + strerror(errno);
    return;
  }
  mounted_ = true;
}

TmpfsMount::~TmpfsMount() {
  // MNT_DETACH works even while files there are open. This runs before dir_ is destroyed, so the
  // directory is no longer a mount point when it is removed.
  if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
}

bool TmpfsMount::Fill() {
  int fd = open(Child(kFillerName).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // Halves the piece that does not fit until not one page more goes in.
    off_t size = 0;
    // With 12 KiB free, the piece shrinks to 8192 and fits once, then 4096 fits once; the next
    // failure makes it 2048 and ends the loop.
    for (off_t piece = off_t{1} << 30; piece >= 4096;) {
      if (posix_fallocate(fd, size, piece) == 0) {
        size += piece;
      } else {
        piece /= 2;
      }
    }
    close(fd);
  }
  // And every file slot, where the mount counts them.
  for (size_t i = 0; i < inodes_; ++i) {
    int slot = open(Child(kFillerName + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (slot < 0) break;
    close(slot);
  }
  std::string probe = Child(".probe");
  int probeFd = open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  bool full = probeFd < 0 || posix_fallocate(probeFd, 0, 4096) != 0;
  if (probeFd >= 0) {
    close(probeFd);
    unlink(probe.c_str());
  }
  return full;
}

void TmpfsMount::Unfill() {
  // Names are gathered first, so the directory does not change while it is being listed.
  std::vector<std::string> fillers;
  for (const auto& entry : std::filesystem::directory_iterator(path())) {
    if (entry.path().filename().string().rfind(kFillerName, 0) == 0) fillers.push_back(entry.path());
  }
  for (const std::string& filler : fillers) unlink(filler.c_str());
}

ProcessAsUser::ProcessAsUser(uid_t uid, const std::vector<std::string>& arguments,
                             const std::vector<std::string>& environment) {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry; ++entry) variables.push_back(*entry);
  for (const std::string& change : environment) {
    std::string name = change.substr(0, change.find('='));
    // The "=" is part of the comparison, so a change to PATH leaves a variable such as PATH_X
    // alone.
    std::erase_if(variables, [&](const std::string& v) { return v.compare(0, name.size() + 1, name + "=") == 0; });
    if (change.find('=') != std::string::npos) variables.push_back(change);
  }
  std::vector<char*> argv, envp;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  for (const std::string& variable : variables) envp.push_back(const_cast<char*>(variable.c_str()));
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // _exit keeps the child from running the test's exit handlers or flushing its copied output
    // buffers.
    if (!BecomeUser(uid) || chdir("/") != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
}

ProcessAsUser::~ProcessAsUser() {
  // Once the child has been reaped its id may belong to another process, so it is not signalled.
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

int ProcessAsUser::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return 127;
  if (status_ >= 0) return status_;
  WaitUntil(
      [&] {
        int raw;
        if (waitpid(pid_, &raw, WNOHANG) != pid_) return false;
        // SIGKILL, signal 9, gives 137. The result is kept because a child can be reaped only
        // once.
        status_ = WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : WEXITSTATUS(raw);
        return true;
      },
      timeout, std::chrono::milliseconds(5));
  return status_;
}

bool RunAsUser(uid_t uid, const std::function<bool()>& action) {
  pid_t child = fork();
  if (child == 0) _exit(BecomeUser(uid) && action() ? 0 : 1);
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string CopyProgramForAnyUser(const std::string& name, const TempDir& dir) {
  // mkdtemp makes the directory for its owner alone, so other users could not enter it.
  chmod(dir.path().c_str(), 0755);
  std::string copy = dir.Child(name);
  std::error_code error;
  std::filesystem::copy_file(ProgramPath(name), copy, std::filesystem::copy_options::overwrite_existing, error);
  chmod(copy.c_str(), 0755);
  return copy;
}

}  // namespace testing_support

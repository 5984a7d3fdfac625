// What a test run as root may do beyond its own files: mount a small file
// system, and start programs as another user. Each tells why when it cannot
// (not root, no permission to mount), so that the test skips with the reason.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace testing_support {

// A user and group id that no account of the machine is expected to use.
constexpr uid_t kStrangerUid = 65534;

// A tmpfs of `bytes` bytes (and at most `inodes` files, 0 for the default)
// mounted on a fresh directory for the life of the object.
class TmpfsMount {
 public:
  explicit TmpfsMount(size_t bytes, size_t inodes = 0);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted() const { return mounted_; }
  // Why it is not mounted.
  const std::string& why() const { return why_; }
  const std::string& path() const { return dir_.path(); }
  std::string Child(const std::string& name) const { return dir_.Child(name); }
  // Takes every free byte and file slot, so that nothing more fits; true
  // when the file system is full.
  bool Fill();
  // Gives back what Fill took.
  void Unfill();

 private:
  TempDir dir_;
  bool mounted_ = false;
  size_t inodes_ = 0;
  std::string why_;
};

// A program started as user and group `uid`, with the test's environment
// changed by `environment` ("NAME=value" sets, "NAME" alone unsets). Killed
// on destruction if it still runs.
class ProcessAsUser {
 public:
  ProcessAsUser(uid_t uid, const std::vector<std::string>& arguments, const std::vector<std::string>& environment);
  ~ProcessAsUser();
  ProcessAsUser(const ProcessAsUser&) = delete;
  ProcessAsUser& operator=(const ProcessAsUser&) = delete;
  bool started() const { return pid_ > 0; }
  // The exit status; 128 + the signal when a signal ended it; -1 when it
  // still runs after `timeout`; 127 when it could not be started.
  int Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Runs `action` in a child process as user and group `uid`; true when it
// returned true there.
bool RunAsUser(uid_t uid, const std::function<bool()>& action);

// A copy of a program of this build in `dir`, which every user may enter:
// the build may lie where only its owner can reach it.
std::string CopyProgramForAnyUser(const std::string& name, const TempDir& dir);

// Why this process cannot do what root does in tests; empty when it can.
std::string WhyNotRoot();

}  // namespace testing_support

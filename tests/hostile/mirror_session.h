// A mirror session for the hostile tests of the POSIX boundaries (the
// object namespace, the log path, resource limits): a controller that made
// an instance's objects and holds the single-instance mutex, and its mirror,
// started as a process of the test's own (so that a wrapper such as prlimit
// may go in front of it), in the namespace and home the environment names.
// And the invariants every hostile test checks at its end.
#pragma once

#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mirror_controller.h"
#include "test_support.h"

namespace hostile {

constexpr DWORD kAck = 5000;
// How long after its controller's mutex has gone a mirror may run on: its
// watchdog looks once a second. A sanitized mirror also looks for leaks on
// its way out, which on a loaded machine takes a second more.
constexpr DWORD kEndWithinMs = testing_support::kSanitizedBuild ? 2500 : 1500;

// Whether a process's exit code is a signal's (128 + the signal), as
// winlayer reports a process that a signal ended.
inline bool EndedBySignal(DWORD code) { return code != STILL_ACTIVE && code > 128 && code < 128 + 65; }

class MirrorSession {
 public:
  MirrorSession() = default;
  ~MirrorSession() {
    if (mirror_ && mirror_->Wait(0) == STILL_ACTIVE) mirror_->Kill();
  }
  MirrorSession(const MirrorSession&) = delete;
  MirrorSession& operator=(const MirrorSession&) = delete;

  // Makes the instance's objects; false, with the controller's reason, when
  // it cannot.
  bool Create(int id, std::string* error) {
    ControllerSetup setup;
    setup.instanceId = id;
    setup.x = 10 * id;
    setup.y = 10 * id;
    id_ = id;
    return controller_.CreateObjects(setup, error);
  }

  // Starts the mirror of the instance, behind `wrapper` when one is given.
  void StartMirror(std::vector<std::wstring> wrapper = {}) {
    wrapper.push_back(testing_support::Widen(testing_support::ProgramPath("skyglass")));
    wrapper.push_back(L"/id");
    wrapper.push_back(std::to_wstring(id_));
    mirror_ = std::make_unique<testing_support::Process>(wrapper);
  }

  // Waits until the mirror has published its window; false when it ended
  // first or did not publish in time.
  bool WaitForWindow() {
    std::string error;
    uint32_t handle = 0;
    auto published = [&] {
      return !Running() || (controller_.AttachBlock(0, &error) && controller_.WaitForWindowHandle(0, &handle));
    };
    return testing_support::WaitUntil(published, std::chrono::milliseconds(10000)) && Running() && handle != 0;
  }

  bool Running() const { return mirror_ && mirror_->Wait(0) == STILL_ACTIVE; }

  // The process the session started (the mirror, or its wrapper until that
  // has become the mirror).
  DWORD ProcessId() const { return mirror_ ? mirror_->pid() : 0; }

  // One command. True when acknowledged; false when the mirror has ended,
  // which refuses it cleanly. A running mirror that does not acknowledge
  // in time fails the test.
  bool Command(int32_t code, int32_t param1, int32_t param2) {
    if (!Running()) return false;
    std::string error;
    if (controller_.Send(code, param1, param2, kAck, nullptr, &error)) return true;
    EXPECT_FALSE(Running()) << "a running mirror did not acknowledge command " << code << ": " << error;
    return false;
  }

  // Lets go of the single-instance mutex and gives the mirror kEndWithinMs
  // to end; returns its exit code (STILL_ACTIVE, after a kill, when it did
  // not end in time).
  DWORD End() {
    controller_.ReleaseSingleInstanceMutex();
    if (!mirror_) return 0;
    DWORD code = mirror_->Wait(kEndWithinMs);
    if (code == STILL_ACTIVE) mirror_->Kill();
    return code;
  }

  // Quits the mirror, which acknowledges and ends; returns its exit code
  // (STILL_ACTIVE, after a kill, when it did not end in time).
  DWORD Quit() {
    Command(1, 0, 0);
    if (!mirror_) return 0;
    DWORD code = mirror_->Wait(kAck);
    if (code == STILL_ACTIVE) mirror_->Kill();
    return code;
  }

  // The exit code of a mirror that has ended, STILL_ACTIVE while it runs.
  DWORD ExitCode() const { return mirror_ ? mirror_->Wait(0) : 0; }

  MirrorController& controller() { return controller_; }

 private:
  int id_ = 0;
  MirrorController controller_;
  std::unique_ptr<testing_support::Process> mirror_;
};

// What a namespace directory holds besides its directories: entries, half
// made ones and graves (each counted once, not what is inside), and any
// other file.
inline std::vector<std::string> NamespaceLeftovers(const std::string& directory) {
  std::vector<std::string> found;
  std::error_code error;
  for (auto item = std::filesystem::recursive_directory_iterator(directory, error);
       item != std::filesystem::recursive_directory_iterator(); item.increment(error)) {
    std::string name = item->path().filename();
    bool entry = name.rfind(".new-", 0) == 0 || name.rfind(".dead-", 0) == 0 ||
                 (name.size() > 4 && name.substr(name.size() - 4) == "~obj");
    if (entry) item.disable_recursion_pending();
    if (entry || !item->is_directory(error) || item->is_symlink(error)) {
      found.push_back(item->path().string().substr(directory.size()));
    }
  }
  return found;
}

}  // namespace hostile

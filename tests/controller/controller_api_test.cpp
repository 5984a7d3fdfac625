// The controller library through its C interface only, as a program that
// drives mirrors sees it: no mirror, a stand-in that never acknowledges or
// is killed during a command, commands from two threads, a second
// controller attached to a running instance, and instance 0.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "channel/object_names.h"
#include "skyglass/controller.h"
#include "test_support.h"

using testing_support::ProgramPath;
using testing_support::WaitUntil;

namespace {

constexpr uint32_t kStart = 10000;
constexpr uint32_t kAck = 5000;
constexpr int32_t kHang = 50;  // the stand-in takes it and never acknowledges
constexpr int32_t kHeld = 51;  // the stand-in acknowledges it once its gate is set

std::string LastError() { return skyglass_controller_last_error(); }

// One controller handle, closed at the end of the test.
class Controller {
 public:
  Controller() = default;
  ~Controller() { skyglass_controller_close(handle_); }
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;
  skyglass_controller* get() const { return handle_; }
  skyglass_controller** out() { return &handle_; }

  skyglass_status Create(int32_t id) {
    skyglass_controller_options options;
    skyglass_controller_options_init(&options, id);
    return skyglass_controller_create(&options, &handle_);
  }
  skyglass_block Block() {
    skyglass_block block = {};
    EXPECT_EQ(skyglass_controller_read_block(handle_, &block), SKYGLASS_OK) << LastError();
    return block;
  }

 private:
  skyglass_controller* handle_ = nullptr;
};

TEST(ControllerApiTest, WithoutAMirrorEveryWaitEndsWithItsOwnStatus) {
  Controller controller;
  ASSERT_EQ(controller.Create(41), SKYGLASS_OK) << LastError();
  uint64_t roundTrip = 0;
  EXPECT_EQ(skyglass_controller_move(controller.get(), 1, 2, 100, &roundTrip), SKYGLASS_ERROR_TIMEOUT);
  EXPECT_NE(LastError().find("no acknowledgement within 100 ms"), std::string::npos) << LastError();
  EXPECT_GE(roundTrip, 100000000u);
  EXPECT_EQ(skyglass_controller_wait_window(controller.get(), 50, nullptr), SKYGLASS_ERROR_TIMEOUT);
  uint32_t value = 0;
  EXPECT_EQ(skyglass_controller_wait_exit(controller.get(), 0, &value), SKYGLASS_ERROR_NO_PROCESS);
  EXPECT_EQ(skyglass_controller_process_id(controller.get(), &value), SKYGLASS_ERROR_NO_PROCESS);
  EXPECT_EQ(skyglass_controller_move(nullptr, 1, 2, 100, nullptr), SKYGLASS_ERROR_INVALID_ARGUMENT);

  // A wrong instance: nothing to attach to.
  Controller stranger;
  EXPECT_EQ(skyglass_controller_attach(40, stranger.out()), SKYGLASS_ERROR_NOT_FOUND);
  EXPECT_NE(LastError().find("instance 40"), std::string::npos) << LastError();
  EXPECT_EQ(stranger.get(), nullptr);

  // A program that is not there.
  std::string missing = ProgramPath("no-such-mirror");
  EXPECT_EQ(skyglass_controller_start_mirror(controller.get(), missing.c_str(), 0), SKYGLASS_ERROR_SYSTEM);
  EXPECT_NE(LastError().find(missing), std::string::npos) << LastError();
}

// A double quote in the path would end the quoted program name early and
// let the rest of the path be read as arguments: "/id 66" here.
TEST(ControllerApiTest, APathThatCannotBeQuotedIsRefused) {
  namespace fs = std::filesystem;
  fs::path directory = fs::path(ProgramPath("controller-test-paths")) / "we\" /id 66 \"ird";
  std::error_code ignored;  // Windows refuses such a directory anyway
  fs::create_directories(directory, ignored);
  fs::copy_file(ProgramPath("stand_in_mirror"), directory / "skyglass", fs::copy_options::overwrite_existing, ignored);
  std::string path = (directory / "skyglass").string();

  Controller controller;
  ASSERT_EQ(controller.Create(65), SKYGLASS_OK) << LastError();
  EXPECT_EQ(skyglass_controller_start_mirror(controller.get(), path.c_str(), 0), SKYGLASS_ERROR_INVALID_ARGUMENT);
  EXPECT_NE(LastError().find("double quote"), std::string::npos) << LastError();
  uint32_t pid = 0;
  EXPECT_EQ(skyglass_controller_process_id(controller.get(), &pid), SKYGLASS_ERROR_NO_PROCESS);
  fs::remove_all(fs::path(ProgramPath("controller-test-paths")), ignored);
}

class StandInTest : public ::testing::Test {
 protected:
  void Start(int32_t id) {
    ASSERT_EQ(controller_.Create(id), SKYGLASS_OK) << LastError();
    ASSERT_EQ(skyglass_controller_start_mirror(controller_.get(), ProgramPath("stand_in_mirror").c_str(), 0), SKYGLASS_OK)
        << LastError();
    void* process = nullptr;
    ASSERT_EQ(skyglass_controller_process_handle(controller_.get(), &process), SKYGLASS_OK);
    process_ = static_cast<HANDLE>(process);
  }

  Controller controller_;
  HANDLE process_ = nullptr;
};

TEST_F(StandInTest, AMirrorThatDoesNotAnswerTimesOutAndLivesOn) {
  Start(42);
  EXPECT_EQ(skyglass_controller_send(controller_.get(), kHang, 0, 0, 200, nullptr), SKYGLASS_ERROR_TIMEOUT)
      << LastError();
  // It had the command (the 200 ms may have run out before it was taken,
  // on a loaded machine) and goes on running.
  EXPECT_TRUE(WaitUntil([&] { return controller_.Block().x == -1; }));
  uint32_t code = 0;
  EXPECT_EQ(skyglass_controller_wait_exit(controller_.get(), 0, &code), SKYGLASS_ERROR_TIMEOUT);
  // Without the mutex it ends by itself.
  EXPECT_EQ(skyglass_controller_release_mutex(controller_.get()), SKYGLASS_OK);
  EXPECT_EQ(skyglass_controller_wait_exit(controller_.get(), kAck, &code), SKYGLASS_OK) << LastError();
  EXPECT_EQ(code, 0u);
}

TEST_F(StandInTest, AMirrorKilledDuringACommandIsReportedDead) {
  Start(43);
  skyglass_status status = SKYGLASS_OK;
  std::string error;
  // Far longer than the test may take: only the death can end this wait.
  std::thread sender([&] {
    status = skyglass_controller_send(controller_.get(), kHang, 0, 0, 30000, nullptr);
    error = LastError();
  });
  ASSERT_TRUE(WaitUntil([&] { return controller_.Block().x == -1; }));
  ASSERT_TRUE(TerminateProcess(process_, 9));
  sender.join();
  EXPECT_EQ(status, SKYGLASS_ERROR_MIRROR_DEAD) << error;
  EXPECT_NE(error.find("exit code 9"), std::string::npos) << error;
  // Every later command and wait says the same at once.
  EXPECT_EQ(skyglass_controller_quit(controller_.get(), 30000, nullptr), SKYGLASS_ERROR_MIRROR_DEAD);
  EXPECT_EQ(skyglass_controller_wait_window(controller_.get(), 30000, nullptr), SKYGLASS_ERROR_MIRROR_DEAD);
  uint32_t code = 0;
  EXPECT_EQ(skyglass_controller_wait_exit(controller_.get(), 0, &code), SKYGLASS_OK);
  EXPECT_EQ(code, 9u);
}

// A mirror held up for a while (stopped, say) answers a timed-out command
// late. That acknowledgement is the timed-out command's: the next command is
// not written until it has come, and is acknowledged by its own.
TEST_F(StandInTest, ALateAcknowledgementBelongsToTheCommandThatTimedOut) {
  HANDLE gate = CreateEventW(nullptr, FALSE, FALSE, L"SkyglassStandInGate47");
  ASSERT_NE(gate, nullptr);
  Start(47);
  EXPECT_EQ(skyglass_controller_send(controller_.get(), kHeld, 0, kHeld, 50, nullptr), SKYGLASS_ERROR_TIMEOUT);
  ASSERT_TRUE(WaitUntil([&] { return controller_.Block().x == -2; }));  // it has the command, and holds it
  // Still held: the next command times out too, and is not written over the
  // one the mirror is carrying out.
  EXPECT_EQ(skyglass_controller_send(controller_.get(), 100, 1, 107, 50, nullptr), SKYGLASS_ERROR_TIMEOUT);
  EXPECT_NE(LastError().find("earlier command is still not acknowledged"), std::string::npos) << LastError();
  EXPECT_EQ(controller_.Block().command, kHeld);

  ASSERT_TRUE(SetEvent(gate));
  for (int32_t i = 1; i <= 20; ++i) {
    ASSERT_EQ(skyglass_controller_send(controller_.get(), 100, i, i * 7 + 100, kAck, nullptr), SKYGLASS_OK)
        << LastError();
    skyglass_block block = controller_.Block();
    EXPECT_EQ(block.height, 1 + i) << "command " << i << " returned before the mirror had taken it";
    EXPECT_EQ(block.width, 0);
  }
  CloseHandle(gate);
}

TEST_F(StandInTest, CommandsFromTwoThreadsAreEachAcknowledgedOnce) {
  Start(44);
  constexpr int kPerThread = 300;
  std::vector<std::thread> threads;
  int failures[2] = {};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      int32_t code = 100 + t;
      for (int i = 0; i < kPerThread; ++i) {
        int32_t param1 = t * 100000 + i;
        if (skyglass_controller_send(controller_.get(), code, param1, param1 * 7 + code, kAck, nullptr) !=
            SKYGLASS_OK) {
          ++failures[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures[0] + failures[1], 0);
  skyglass_block block = controller_.Block();
  EXPECT_EQ(block.height, 2 * kPerThread);  // taken, each once
  EXPECT_EQ(block.width, 0);                // none with another command's parameter
  EXPECT_EQ(skyglass_controller_quit(controller_.get(), kAck, nullptr), SKYGLASS_OK) << LastError();
  uint32_t code = 1;
  EXPECT_EQ(skyglass_controller_wait_exit(controller_.get(), kAck, &code), SKYGLASS_OK) << LastError();
  EXPECT_EQ(code, 0u);
}

// The real mirror, under the test's X server.
TEST(ControllerApiTest, ASecondControllerAttachesToARunningInstance) {
  Controller owner;
  skyglass_controller_options options;
  skyglass_controller_options_init(&options, 45);
  options.x = 70;
  options.y = 80;
  ASSERT_EQ(skyglass_controller_create(&options, owner.out()), SKYGLASS_OK) << LastError();
  ASSERT_EQ(skyglass_controller_start_mirror(owner.get(), ProgramPath("skyglass").c_str(), SKYGLASS_START_NO_DEBUG_FILE),
            SKYGLASS_OK)
      << LastError();
  uint32_t hwnd = 0;
  ASSERT_EQ(skyglass_controller_wait_window(owner.get(), kStart, &hwnd), SKYGLASS_OK) << LastError();

  Controller guest;
  ASSERT_EQ(skyglass_controller_attach(45, guest.out()), SKYGLASS_OK) << LastError();
  EXPECT_EQ(guest.Block().hwnd, hwnd);
  EXPECT_EQ(guest.Block().x, 70);
  EXPECT_EQ(skyglass_controller_move(guest.get(), 123, 45, kAck, nullptr), SKYGLASS_OK) << LastError();
  EXPECT_EQ(owner.Block().x, 123);
  EXPECT_EQ(owner.Block().y, 45);
  EXPECT_EQ(skyglass_controller_attach(46, Controller().out()), SKYGLASS_ERROR_NOT_FOUND);

  // The guest does not know the process: it cannot wait for it, and after
  // the mirror's end its commands go unanswered.
  uint32_t code = 1;
  EXPECT_EQ(skyglass_controller_wait_exit(guest.get(), 0, &code), SKYGLASS_ERROR_NO_PROCESS);
  EXPECT_EQ(skyglass_controller_quit(owner.get(), kAck, nullptr), SKYGLASS_OK) << LastError();
  EXPECT_EQ(skyglass_controller_wait_exit(owner.get(), kAck, &code), SKYGLASS_OK) << LastError();
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(skyglass_controller_move(guest.get(), 1, 1, 100, nullptr), SKYGLASS_ERROR_TIMEOUT);
}

// While a mirror of the instance runs, a second one is refused; once it has
// ended, the handle it published is not taken for the next mirror's.
TEST(ControllerApiTest, OneRunningMirrorPerInstanceAndNoHandleOfAnEndedOne) {
  Controller first;
  ASSERT_EQ(first.Create(48), SKYGLASS_OK) << LastError();
  ASSERT_EQ(skyglass_controller_start_mirror(first.get(), ProgramPath("skyglass").c_str(), SKYGLASS_START_NO_DEBUG_FILE),
            SKYGLASS_OK)
      << LastError();
  uint32_t hwnd = 0;
  ASSERT_EQ(skyglass_controller_wait_window(first.get(), kStart, &hwnd), SKYGLASS_OK) << LastError();

  Controller second;
  ASSERT_EQ(second.Create(48), SKYGLASS_OK) << LastError();
  EXPECT_EQ(skyglass_controller_start_mirror(second.get(), ProgramPath("skyglass").c_str(), SKYGLASS_START_NO_DEBUG_FILE),
            SKYGLASS_ERROR_BAD_STATE);
  EXPECT_NE(LastError().find("has a running mirror already"), std::string::npos) << LastError();
  uint32_t pid = 0;
  EXPECT_EQ(skyglass_controller_process_id(second.get(), &pid), SKYGLASS_ERROR_NO_PROCESS);
  EXPECT_EQ(second.Block().hwnd, hwnd);

  // Killed, the first leaves its handle in the block.
  void* process = nullptr;
  ASSERT_EQ(skyglass_controller_process_handle(first.get(), &process), SKYGLASS_OK);
  ASSERT_TRUE(TerminateProcess(static_cast<HANDLE>(process), 9));
  uint32_t code = 0;
  ASSERT_EQ(skyglass_controller_wait_exit(first.get(), kAck, &code), SKYGLASS_OK) << LastError();
  EXPECT_EQ(second.Block().hwnd, hwnd);
  // A stand-in publishes no window: there is none to wait for.
  ASSERT_EQ(skyglass_controller_start_mirror(second.get(), ProgramPath("stand_in_mirror").c_str(), 0), SKYGLASS_OK)
      << LastError();
  EXPECT_EQ(second.Block().hwnd, 0u);
  EXPECT_EQ(skyglass_controller_wait_window(second.get(), 100, nullptr), SKYGLASS_ERROR_TIMEOUT);
  EXPECT_EQ(skyglass_controller_quit(second.get(), kAck, nullptr), SKYGLASS_OK) << LastError();
  EXPECT_EQ(skyglass_controller_wait_exit(second.get(), kAck, &code), SKYGLASS_OK) << LastError();
}

// `out=$(skyglass-ctl wait-hwnd)` ends with skyglass-ctl, though the mirror
// it started runs on: the mirror holds none of its host's pipes. (The test
// holds the single-instance mutex, so that the mirror outlives its host.)
TEST(ControllerApiTest, AStartedMirrorHoldsNoneOfItsHostsPipes) {
  SKIP_UNDER_WINE("std_handles_not_inherited.cpp");
  HANDLE mutex = CreateMutexW(nullptr, FALSE, kMultirunMutexName);
  ASSERT_NE(mutex, nullptr);
  testing_support::RunResult run =
      testing_support::RunAndCapture({ProgramPath("skyglass-ctl"), "--id", "49", "--nodebugfile", "wait-hwnd"}, "",
                                     std::chrono::seconds(20));
  EXPECT_EQ(run.exitCode, 0) << "skyglass-ctl's output did not end with it: " << run.out << run.err;
  Controller guest;
  ASSERT_EQ(skyglass_controller_attach(49, guest.out()), SKYGLASS_OK) << LastError();
  EXPECT_NE(guest.Block().hwnd, 0u);
  EXPECT_EQ(skyglass_controller_quit(guest.get(), kAck, nullptr), SKYGLASS_OK) << LastError();
  CloseHandle(mutex);
}

TEST(ControllerApiTest, InstanceZeroUsesTheMirrorsOwnSection) {
  Controller controller;
  ASSERT_EQ(controller.Create(0), SKYGLASS_OK) << LastError();
  // Its section is the mirror's: nothing to read before it runs.
  skyglass_block block = {};
  EXPECT_EQ(skyglass_controller_read_block(controller.get(), &block), SKYGLASS_ERROR_NOT_FOUND);
  EXPECT_NE(LastError().find("default section does not exist"), std::string::npos) << LastError();
  ASSERT_EQ(skyglass_controller_start_mirror(controller.get(), ProgramPath("skyglass").c_str(), SKYGLASS_START_NO_DEBUG_FILE),
            SKYGLASS_OK)
      << LastError();
  ASSERT_EQ(skyglass_controller_wait_window(controller.get(), kStart, nullptr), SKYGLASS_OK) << LastError();
  block = controller.Block();
  EXPECT_EQ(block.x, 300);
  EXPECT_EQ(block.width, 640);
  EXPECT_EQ(skyglass_controller_move(controller.get(), 10, 20, kAck, nullptr), SKYGLASS_OK) << LastError();
  EXPECT_EQ(controller.Block().x, 10);
  EXPECT_EQ(controller.Block().y, 20);
  EXPECT_EQ(skyglass_controller_quit(controller.get(), kAck, nullptr), SKYGLASS_OK) << LastError();
  uint32_t code = 1;
  EXPECT_EQ(skyglass_controller_wait_exit(controller.get(), kAck, &code), SKYGLASS_OK) << LastError();
  EXPECT_EQ(code, 0u);
}

}  // namespace

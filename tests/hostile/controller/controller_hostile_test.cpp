// The controller library's callers, played at random: several threads make
// every call of the interface on a few handles at once, with odd instance
// ids, zero and tiny time-outs, handles closed and made again under the
// others, and calls after the mutex is released. Never an invalid pointer:
// a handle is closed only when no other thread uses it, as the interface
// asks. Every status is one of the interface's codes with a text, no call
// waits much beyond its time-out, and in the end every mirror ends once the
// mutex is gone and nothing is left behind.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "skyglass/controller.h"
#include "test_support.h"

using namespace testing_support;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kPlayFor = std::chrono::seconds(8);
constexpr int kThreads = 4;
constexpr int kHandles = 5;
// Real mirrors cost an X client each: a few per run.
constexpr int kMirrorStarts = 3;
constexpr uint32_t kTimeouts[] = {0, 0, 1, 2, 5, 20, 100, 300};
// What a call may wait beyond its own time-out: the other threads' commands
// on the same handle (each at most the longest time-out), and a loaded
// machine.
constexpr auto kSlack = std::chrono::seconds(10);
const int32_t kIds[] = {INT32_MIN, -1, 0, 1, 61, 62, 123456789, INT32_MAX};
const int32_t kCodes[] = {-1, 0, 2, 3, 4, 5, 50, 100, INT32_MIN, INT32_MAX};

bool IsStatus(skyglass_status status) { return status >= SKYGLASS_OK && status <= SKYGLASS_ERROR_NO_MEMORY; }

// How often each status came, for the run's summary.
std::atomic<int> g_statuses[SKYGLASS_ERROR_NO_MEMORY + 1];

// A readers-writer lock of the test's own: the Windows build's
// std::shared_mutex (winpthreads, under Wine) was seen letting a writer in
// beside its readers.
class UseLock {
 public:
  void lock_shared() {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [&] { return !writer_; });
    ++readers_;
  }
  void unlock_shared() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (--readers_ == 0) changed_.notify_all();
  }
  void lock() {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [&] { return !writer_ && readers_ == 0; });
    writer_ = true;
  }
  void unlock() {
    std::lock_guard<std::mutex> hold(mutex_);
    writer_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int readers_ = 0;
  bool writer_ = false;
};

// One handle that the threads share: calls hold `lock` shared; closing and
// making it again hold it alone.
struct SharedHandle {
  UseLock lock;
  skyglass_controller* handle = nullptr;
};

class Player {
 public:
  Player(uint64_t seed, std::vector<SharedHandle>& handles, std::atomic<int>& mirrorStarts)
      : random_(seed), handles_(handles), mirrorStarts_(mirrorStarts) {}

  void Play(Clock::time_point until) {
    while (Clock::now() < until) Step();
  }

 private:
  template <typename T, size_t N>
  const T& Pick(const T (&choices)[N]) {
    return choices[std::uniform_int_distribution<size_t>(0, N - 1)(random_)];
  }
  int Below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  int32_t AnyInt() { return static_cast<int32_t>(random_()); }

  // Checks one call's status and time.
  void Check(const char* call, skyglass_status status, Clock::time_point start, uint32_t timeoutMs) {
    auto took = Clock::now() - start;
    EXPECT_TRUE(IsStatus(status)) << call << " returned " << status;
    if (IsStatus(status)) ++g_statuses[status];
    if (status != SKYGLASS_OK) {
      EXPECT_STRNE(skyglass_controller_last_error(), "") << call << ": no text";
    }
    EXPECT_LE(took, std::chrono::milliseconds(timeoutMs) + kSlack) << call << " waited far beyond its time-out";
  }

  // Closes the handle and puts a new one (or none) in its place.
  void Replace(SharedHandle& shared) {
    std::unique_lock<UseLock> alone(shared.lock);
    skyglass_controller_close(shared.handle);
    shared.handle = nullptr;
    Clock::time_point start = Clock::now();
    switch (Below(4)) {
      case 0:
        break;  // left closed: calls on it are skipped until it is made again
      case 1:
        Check("attach", skyglass_controller_attach(Pick(kIds), &shared.handle), start, 0);
        break;
      default: {
        skyglass_controller_options options;
        skyglass_controller_options_init(&options, Pick(kIds));
        const uint32_t sizes[] = {0, 1, 31, 32, 4096, 1 << 20};
        options.section_size = Pick(sizes);
        if (Below(8) == 0) options.flags = static_cast<uint32_t>(Below(4));
        if (Below(10) == 0) options.size = static_cast<uint32_t>(Below(static_cast<int>(sizeof options)));
        options.x = AnyInt() % 5000;
        options.y = AnyInt() % 5000;
        options.width = Below(2000);
        options.height = Below(2000);
        Check("create", skyglass_controller_create(&options, &shared.handle), start, 0);
      }
    }
  }

  // One call on a handle that stays open meanwhile.
  void Call(skyglass_controller* handle) {
    uint32_t timeout = Pick(kTimeouts);
    Clock::time_point start = Clock::now();
    uint64_t roundTrip = 0;
    uint32_t value = 0;
    void* address = nullptr;
    skyglass_block block;
    switch (Below(16)) {
      case 0: {
        std::string path = ProgramPath("stand_in_mirror");
        int choice = Below(8);
        if (choice == 0 && mirrorStarts_.fetch_add(1) < kMirrorStarts) path = ProgramPath("skyglass");
        if (choice == 1) path = "";
        if (choice == 2) path = ProgramPath("no-such-mirror");
        if (choice == 3) path += "\"";
        Check("start_mirror", skyglass_controller_start_mirror(handle, path.c_str(), static_cast<uint32_t>(Below(2))),
              start, 0);
        return;
      }
      case 1:
      case 2:
        Check("send", skyglass_controller_send(handle, Pick(kCodes), AnyInt(), AnyInt(), timeout, &roundTrip), start,
              timeout);
        return;
      case 3:
        Check("move", skyglass_controller_move(handle, AnyInt() % 3000, AnyInt() % 3000, timeout, nullptr), start,
              timeout);
        return;
      case 4:
        Check("resize", skyglass_controller_resize(handle, Below(1000), Below(1000), timeout, &roundTrip), start,
              timeout);
        return;
      case 5:
        Check("show", skyglass_controller_show(handle, AnyInt(), timeout, nullptr), start, timeout);
        return;
      case 6:
        if (Below(4) == 0) Check("quit", skyglass_controller_quit(handle, timeout, nullptr), start, timeout);
        return;
      case 7:
        Check("post", skyglass_controller_post(handle, Pick(kCodes), AnyInt(), AnyInt()), start, 0);
        return;
      case 8:
        Check("read_block", skyglass_controller_read_block(handle, Below(8) ? &block : nullptr), start, 0);
        return;
      case 9:
        Check("block_address", skyglass_controller_block_address(handle, &address), start, 0);
        return;
      case 10:
        Check("wait_block", skyglass_controller_wait_block(handle, timeout), start, timeout);
        return;
      case 11:
        Check("wait_window", skyglass_controller_wait_window(handle, timeout, Below(2) ? &value : nullptr), start,
              timeout);
        return;
      case 12:
        Check("wait_exit", skyglass_controller_wait_exit(handle, timeout, &value), start, timeout);
        return;
      case 13:
        Check("process_id", skyglass_controller_process_id(handle, &value), start, 0);
        Check("process_handle", skyglass_controller_process_handle(handle, &address), start, 0);
        return;
      case 14:
        if (Below(4) == 0) Check("release_mutex", skyglass_controller_release_mutex(handle), start, 0);
        return;
      default: {
        skyglass_controller_options options;
        Check("options_init", skyglass_controller_options_init(Below(4) ? &options : nullptr, AnyInt()), start, 0);
        EXPECT_EQ(skyglass_controller_version(), static_cast<uint32_t>(SKYGLASS_CONTROLLER_VERSION));
        return;
      }
    }
  }

  void Step() {
    SharedHandle& shared = handles_[static_cast<size_t>(Below(kHandles))];
    if (Below(12) == 0) {
      Replace(shared);
      return;
    }
    std::shared_lock<UseLock> using_(shared.lock);
    if (shared.handle) {
      Call(shared.handle);
    } else {
      // Null handles are refused, not used.
      EXPECT_EQ(skyglass_controller_move(nullptr, 1, 2, 0, nullptr), SKYGLASS_ERROR_INVALID_ARGUMENT);
    }
  }

  std::mt19937_64 random_;
  std::vector<SharedHandle>& handles_;
  std::atomic<int>& mirrorStarts_;
};

TEST(ControllerCallersTest, RandomCallsFromSeveralThreads) {
  uint64_t seed = HostileSeed("controller callers", 18001);
  // What the process holds once the library has been used at all (the
  // namespace directory, the X connection) is not a leak.
  {
    skyglass_controller_options options;
    skyglass_controller_options_init(&options, 99);
    skyglass_controller* warm = nullptr;
    ASSERT_EQ(skyglass_controller_create(&options, &warm), SKYGLASS_OK) << skyglass_controller_last_error();
    skyglass_controller_close(warm);
    IsWindow(reinterpret_cast<HWND>(static_cast<uintptr_t>(1)));
  }
  int descriptorsBefore = OpenDescriptorCount();
  std::vector<std::string> childrenBefore = ChildProcesses();  // the X server

  std::vector<SharedHandle> handles(kHandles);
  std::atomic<int> mirrorStarts{0};
  Clock::time_point until = Clock::now() + kPlayFor;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { Player(seed + static_cast<uint64_t>(t), handles, mirrorStarts).Play(until); });
  }
  for (std::thread& thread : threads) thread.join();
  printf("statuses:");
  for (int status = 0; status <= SKYGLASS_ERROR_NO_MEMORY; ++status) printf(" %d:%d", status, g_statuses[status].load());
  printf(", %d mirrors started\n", std::min(mirrorStarts.load(), kMirrorStarts));

  // The mutex gone from every handle, every mirror that a handle still
  // knows ends, and not by a crash.
  for (SharedHandle& shared : handles) {
    if (shared.handle) {
      EXPECT_EQ(skyglass_controller_release_mutex(shared.handle), SKYGLASS_OK);
    }
  }
  for (SharedHandle& shared : handles) {
    uint32_t pid = 0;
    if (!shared.handle || skyglass_controller_process_id(shared.handle, &pid) != SKYGLASS_OK) continue;
    uint32_t code = STILL_ACTIVE;
    // Generous: a mirror may still be starting, and its watchdog looks
    // once a second only from its window on.
    EXPECT_EQ(skyglass_controller_wait_exit(shared.handle, 20000, &code), SKYGLASS_OK)
        << "process " << pid << ": " << skyglass_controller_last_error();
    // The stand-in ends with 3 when its instance has no section.
    EXPECT_TRUE(code == 0 || code == 3) << "process " << pid << " ended with " << code;
  }
  for (SharedHandle& shared : handles) skyglass_controller_close(shared.handle);

  // So do those whose handles were closed on the way; their objects go
  // with them, and so do the descriptors that held them.
  std::vector<std::string> children;
  EXPECT_TRUE(WaitUntil([&] { return (children = ChildProcesses()) == childrenBefore; }, std::chrono::seconds(20)))
      << children.size() - childrenBefore.size() << " mirror processes outlived the mutex, such as "
      << children.back();
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptorCount() <= descriptorsBefore; }, std::chrono::seconds(10)))
      << OpenDescriptorCount() - descriptorsBefore << " descriptors leaked";
  const char* objects = getenv("WINLAYER_OBJECTS");
  std::vector<std::string> left;
  EXPECT_TRUE(WaitUntil([&] { return (left = NamespaceEntries(objects ? objects : "")).empty(); }))
      << left.size() << " namespace entries left, such as " << (left.empty() ? "" : left[0]);
}

}  // namespace

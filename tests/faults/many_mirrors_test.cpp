// Many mirrors on one display, each driven by its own controller at the same
// time: every command is acknowledged, the topmost band stays right, and no
// mirror keeps working once the commands stop (one process keeps the band,
// the others hear nothing of the moves, and two topmost windows never fight).
#include <windows.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mirror_controller.h"
#include "test_support.h"
#include "x_client.h"

using namespace testing_support;
using user_testing::XClient;

namespace {

constexpr DWORD kAck = 5000;
constexpr int kMirrors = 20;
constexpr int kIdleMirrors = 5;  // shown beside them, never commanded
constexpr int kCommandsEach = 300;

Window Xid(HWND hwnd) { return static_cast<Window>(reinterpret_cast<uintptr_t>(hwnd)); }

class ManyMirrorsTest : public ::testing::Test {
 protected:
  ManyMirrorsTest() : homeEnv_("HOME", home_.path()), configEnv_("XDG_CONFIG_HOME", home_.Child("config")) {}

  PrivateNamespace objects_;
  TempDir home_;
  ScopedEnv homeEnv_;
  ScopedEnv configEnv_;
};

TEST_F(ManyMirrorsTest, TwentyMirrorsTakeRandomCommandsAtOnce) {
  struct Mirror {
    MirrorController controller;
    HWND hwnd = nullptr;
    std::atomic<int> failures{0};
    std::string firstFailure;
  };
  std::vector<std::unique_ptr<Mirror>> mirrors;
  for (int i = 0; i < kMirrors + kIdleMirrors; ++i) {
    auto mirror = std::make_unique<Mirror>();
    ControllerSetup setup;
    setup.instanceId = 1 + i;
    setup.x = 20 * i;
    setup.y = 10 * i;
    setup.width = 200;
    setup.height = 150;
    if (i >= kMirrors) {
      // Right of where the others go, so that none of them uncovers a part
      // of it: what an idle one spends is then its share of the stacking.
      setup.x = 1150;
      setup.y = 10 + 200 * (i - kMirrors);
      setup.width = 120;
    }
    std::string error;
    ASSERT_TRUE(mirror->controller.CreateObjects(setup, &error)) << error;
    ASSERT_TRUE(mirror->controller.StartMirror(Widen(BinaryDirectory() + "/skyglass"), true, &error)) << error;
    ASSERT_TRUE(mirror->controller.AttachBlock(kAck, &error)) << error;
    uint32_t handle = 0;
    ASSERT_TRUE(mirror->controller.WaitForWindowHandle(kAck, &handle));
    mirror->hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(handle));
    ASSERT_TRUE(WaitUntil([&] { return IsWindowVisible(mirror->hwnd) != FALSE; }));
    ASSERT_TRUE(SetLayeredWindowAttributes(mirror->hwnd, 0, 255, LWA_ALPHA));
    mirrors.push_back(std::move(mirror));
  }

  // Every controller at once, within x < 1150: moves, resizes, hides and
  // shows, and codes that name no command. Only the keeper of the band
  // hears of these changes, and none of them is above a topmost window but
  // the mirrors shown again, which are topmost as they are: it does no X
  // work for them, and the idle mirrors wake for their watchdog alone: 50 ms
  // of CPU time each is far more than that (waking for every structure
  // event cost each some 0.2 s on a busy machine).
  std::vector<long> idleBefore;
  for (int i = kMirrors; i < kMirrors + kIdleMirrors; ++i) {
    idleBefore.push_back(CpuTicks(mirrors[i]->controller.mirrorProcessId()));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kMirrors; ++i) {
    threads.emplace_back([&mirrors, i] {
      Mirror& mirror = *mirrors[i];
      std::mt19937 random(1000 + i);
      std::uniform_int_distribution<int> pick(0, 99);
      for (int n = 0; n < kCommandsEach; ++n) {
        int kind = pick(random);
        int32_t code = kind < 50 ? 2 : kind < 70 ? 3 : kind < 85 ? 4 : 7;
        int32_t param1 = code == 4 ? pick(random) % 2 : code == 3 ? 50 + pick(random) * 3 : pick(random) * 8;
        int32_t param2 = code == 3 ? 50 + pick(random) * 2 : pick(random) * 6;
        std::string error;
        if (!mirror.controller.Send(code, param1, param2, kAck, nullptr, &error) && mirror.failures++ == 0) {
          mirror.firstFailure = "command " + std::to_string(n) + ": " + error;
        }
      }
      // Shown at the end, for the look at the band below.
      std::string error;
      if (!mirror.controller.Send(4, 1, 0, kAck, nullptr, &error) && mirror.failures++ == 0) {
        mirror.firstFailure = "the last show: " + error;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kMirrors; ++i) {
    EXPECT_EQ(mirrors[i]->failures.load(), 0) << "mirror " << i + 1 << ", " << mirrors[i]->firstFailure;
  }
  for (int i = 0; i < kIdleMirrors; ++i) {
    long spent = CpuTicks(mirrors[kMirrors + i]->controller.mirrorProcessId()) - idleBefore[i];
    printf("idle mirror %d: %ld ticks during %d commands\n", kMirrors + i + 1, spent, kMirrors * kCommandsEach);
    EXPECT_LE(spent, sysconf(_SC_CLK_TCK) / 20) << "idle mirror " << kMirrors + i + 1;
  }

  // Another client's ordinary window mapped on top: every mirror comes back
  // above it. Then one mirror raised by another process stays the highest
  // of them all: among topmost windows the last one raised wins.
  XClient x;
  Window ordinary = x.MakeWindow(0, 0, 800, 600, 0x204060, true);
  auto position = [&x](Window window) {
    std::vector<Window> stack = x.Stack();
    return std::find(stack.begin(), stack.end(), window) - stack.begin();
  };
  for (int i = 0; i < kMirrors + kIdleMirrors; ++i) {
    EXPECT_TRUE(WaitUntil([&] { return position(Xid(mirrors[i]->hwnd)) > position(ordinary); }))
        << "mirror " << i + 1 << " stays below another client's ordinary window";
  }
  HWND raised = mirrors[kMirrors / 2]->hwnd;
  ASSERT_TRUE(SetWindowPos(raised, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE));
  EXPECT_TRUE(WaitUntil([&] { return x.Stack().back() == Xid(raised); }));

  // Idle afterwards: a mirror that still worked (restacking against another
  // one, say) would spend CPU time over these two seconds; the watchdog's
  // ticks cost far less than one clock tick.
  std::vector<long> before;
  for (auto& mirror : mirrors) before.push_back(CpuTicks(mirror->controller.mirrorProcessId()));
  Sleep(2000);  // the measured idle span, not a synchronisation
  for (int i = 0; i < kMirrors + kIdleMirrors; ++i) {
    long after = CpuTicks(mirrors[i]->controller.mirrorProcessId());
    EXPECT_LE(after - before[i], 2) << "mirror " << i + 1 << " spent " << after - before[i] << " ticks idle";
  }
  EXPECT_EQ(x.Stack().back(), Xid(raised));
  XDestroyWindow(x.display(), ordinary);
  XSync(x.display(), False);

  for (auto& mirror : mirrors) {
    std::string error;
    EXPECT_TRUE(mirror->controller.Send(1, 0, 0, kAck, nullptr, &error)) << error;
    DWORD code = STILL_ACTIVE;
    EXPECT_TRUE(mirror->controller.WaitForExit(kAck, &code));
    EXPECT_EQ(code, 0u);
  }
}

}  // namespace

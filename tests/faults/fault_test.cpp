// The mirror and the log under faults: a log mutex holder killed, many
// writers at once, the log console killed, a flood of random commands,
// sections of odd sizes.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "../log/log_test_util.h"
#include "../mirror/mirror_fixture.h"
#include "mirror_controller.h"
#include "test_support.h"

using namespace testing_support;
using Clock = std::chrono::steady_clock;

namespace {

constexpr DWORD kAck = 5000;

std::string Bin(const char* name) { return ProgramPath(name); }

int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class LogFaultTest : public ::testing::Test {
 protected:
  PrivateNamespace objects_;
  TempDir dir_;
  std::string logFile_ = dir_.Child("Corvalight.txt");
};

TEST_F(LogFaultTest, KilledMutexHolderStopsNobody) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, L"CorvalightLogMutex");
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, L"HolderReady");
  Process holder({Widen(Bin("winlayer_peer")), L"hold-mutex", L"CorvalightLogMutex", L"HolderReady"});
  ASSERT_EQ(WaitForSingleObject(ready, kAck), WAIT_OBJECT_0);

  // A writer whose lines time out one by one while the holder lives.
  Process writer({Widen(Bin("log_peer")), Widen(logFile_), L"Writer", L"3000"});
  // Its first line has waited its full second once nothing reached the file
  // for longer than that.
  EXPECT_EQ(WaitForSingleObject(writer.handle(), 1200), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_FALSE(std::filesystem::exists(logFile_));

  auto killed = Clock::now();
  holder.Kill();
  EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(logFile_); }, std::chrono::milliseconds(1500)))
      << "nothing reached the file " << MillisecondsSince(killed) << " ms after the kill";
  EXPECT_EQ(writer.Wait(60000), 0u);
  // Everything after the abandoned line is there, and nobody kept the
  // ownership that the kill left behind.
  std::vector<std::string> lines = log_test::FileLines(logFile_);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("line 2999 of Writer"), std::string::npos);
  EXPECT_GT(lines.size(), 2990u);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  ReleaseMutex(mutex);
  CloseHandle(ready);
  CloseHandle(mutex);
}

TEST_F(LogFaultTest, EightWritersAtOnce) {
  constexpr int kWriters = 8;
  // Under Wine a line costs its writer about a millisecond (the mutex and
  // the file go through its server), so each writes fewer.
  const int kLines = UnderWine() ? 1000 : 5000;
  log_test::RunLogWriters(logFile_, kWriters, kLines, 120000);
  log_test::ExpectWholeLinesInOrder(logFile_, kWriters, kLines);
}

class MirrorFaultTest : public ::testing::Test {
 protected:
  // A home of its own on Linux; under Windows the session's Documents
  // folder, whose log is removed first.
  MirrorFaultTest() : homeEnv_("HOME", home_.path()), configEnv_("XDG_CONFIG_HOME", home_.Child("config")) {
    DeleteFileW(mirror_testing::LogFilePath().c_str());
  }

  HWND Start(int id, ControllerSetup setup = {}) {
    setup.instanceId = id;
    std::string error;
    uint32_t handle = 0;
    EXPECT_TRUE(controller_.CreateObjects(setup, &error)) << error;
    EXPECT_TRUE(controller_.StartMirror(Widen(Bin("skyglass")), false, &error)) << error;
    EXPECT_TRUE(controller_.AttachBlock(kAck, &error)) << error;
    EXPECT_TRUE(controller_.WaitForWindowHandle(kAck, &handle));
    return reinterpret_cast<HWND>(static_cast<uintptr_t>(handle));
  }

  int32_t Field(int32_t MirrorControlBlock::*field) { return ReadField(controller_.block(), field); }

  // A mirror that a case leaves running is ended: on Windows the
  // objects of every case share one namespace, where the next case's mutex
  // would keep it alive.
  void TearDown() override {
    HANDLE mirror = controller_.mirrorProcess();
    if (mirror && WaitForSingleObject(mirror, 0) == WAIT_TIMEOUT) TerminateProcess(mirror, 1);
  }

  PrivateNamespace objects_;
  TempDir home_;
  ScopedEnv homeEnv_;
  ScopedEnv configEnv_;
  MirrorController controller_;
};

TEST_F(MirrorFaultTest, KilledLogConsoleBlocksNothing) {
  OutputReader console({Bin("log-console")});
  ASSERT_TRUE(log_test::WaitForLogConsole());
  // Without the ready event every command writes an error line.
  ControllerSetup setup;
  setup.readyForCommandEvent = false;
  HWND hwnd = Start(3, setup);
  auto move = [&](int x) {
    std::string error;
    ASSERT_TRUE(controller_.Post(static_cast<int32_t>(MirrorCommand::Move), x, 0, &error)) << error;
    ASSERT_TRUE(WaitUntil([&] {
      RECT rect;
      return GetWindowRect(hwnd, &rect) && rect.left == x;
    })) << "the mirror did not carry out a move to " << x;
  };
  move(10);
  std::string line;
  ASSERT_TRUE(console.NextLine(&line));  // the event line
  ASSERT_TRUE(console.NextLine(&line));
  EXPECT_NE(line.find("Failed SetEvent : 6"), std::string::npos);

  console.Kill();
  for (int x = 20; x <= 200; x += 10) move(x);
  // The file has every line: the event line and one per command.
  auto fileLines = [] {
    std::string bytes = mirror_testing::ReadWholeFile(mirror_testing::LogFilePath());
    size_t lines = 0;
    for (size_t at = 0; (at = bytes.find(std::string("\r\0\n\0", 4), at)) != std::string::npos; at += 4) ++lines;
    return lines;
  };
  EXPECT_TRUE(WaitUntil([&] { return fileLines() == 1 + 20; })) << fileLines();
}

TEST_F(MirrorFaultTest, AFloodOfRandomCommands) {
  HWND hwnd = Start(4);
  std::mt19937 random(20261216);
  std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
  std::uniform_int_distribution<int> pick(0, 99);
  // Wine repaints a shown window tens of thousands of pixels wide at some
  // tens of milliseconds a command, so under it the flood is shorter.
  const int kCommands = UnderWine() ? 1000 : 100000;
  int32_t width = Field(&MirrorControlBlock::width), height = Field(&MirrorControlBlock::height);
  for (int i = 0; i < kCommands; ++i) {
    int kind = pick(random);
    // Mostly codes that name no command; some moves, resizes and shows, to
    // the screen's edges and far beyond.
    int32_t code = kind < 80 ? any(random) : kind < 88 ? 2 : kind < 94 ? 3 : 4;
    if (code == 1) code = 0;  // a quit would end the flood
    bool small = pick(random) < 70;
    int32_t param1 = small ? pick(random) * 10 - 300 : any(random);
    int32_t param2 = small ? pick(random) * 10 - 300 : any(random);
    std::string error;
    ASSERT_TRUE(controller_.Send(code, param1, param2, kAck, nullptr, &error)) << "command " << i << ": " << error;
    if (code == 3) {
      width = param1;
      height = param2;
    }
    // Width and height follow the resizes alone, and the handle stays.
    ASSERT_EQ(Field(&MirrorControlBlock::width), width) << "command " << i;
    ASSERT_EQ(Field(&MirrorControlBlock::height), height) << "command " << i;
    ASSERT_EQ(ReadField(controller_.block(), &MirrorControlBlock::hwnd),
              static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hwnd)));
    if (code == 2 || i % 1000 == 0) {
      // The position is the one the window really has.
      RECT rect;
      ASSERT_TRUE(GetWindowRect(hwnd, &rect));
      ASSERT_EQ(Field(&MirrorControlBlock::x), rect.left) << "command " << i;
      ASSERT_EQ(Field(&MirrorControlBlock::y), rect.top) << "command " << i;
    }
  }
  EXPECT_EQ(WaitForSingleObject(controller_.mirrorProcess(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  std::string error;
  ASSERT_TRUE(controller_.Send(1, 0, 0, kAck, nullptr, &error)) << error;
  DWORD code = STILL_ACTIVE;
  EXPECT_TRUE(controller_.WaitForExit(kAck, &code));
  EXPECT_EQ(code, 0u);
}

TEST_F(MirrorFaultTest, SectionsOfOneByteAndOfAPage) {
  for (DWORD size : {1u, 4096u}) {
    SCOPED_TRACE(size);
    PrivateNamespace own;
    MirrorController controller;
    ControllerSetup setup;
    setup.instanceId = 5;
    setup.sectionSize = size;
    std::string error;
    ASSERT_TRUE(controller.CreateObjects(setup, &error)) << error;
    ASSERT_TRUE(controller.StartMirror(Widen(Bin("skyglass")), false, &error)) << error;
    uint32_t handle = 0;
    ASSERT_TRUE(controller.WaitForWindowHandle(kAck, &handle));
    ASSERT_TRUE(controller.Send(static_cast<int32_t>(MirrorCommand::Move), 123, 45, kAck, nullptr, &error)) << error;
    RECT rect;
    ASSERT_TRUE(GetWindowRect(reinterpret_cast<HWND>(static_cast<uintptr_t>(handle)), &rect));
    EXPECT_EQ(rect.left, 123);
    EXPECT_EQ(ReadField(controller.block(), &MirrorControlBlock::y), 45);
    ASSERT_TRUE(controller.Send(1, 0, 0, kAck, nullptr, &error)) << error;
    DWORD code = STILL_ACTIVE;
    EXPECT_TRUE(controller.WaitForExit(kAck, &code));
    EXPECT_EQ(code, 0u);
  }
}

}  // namespace

// The controlling process: what a mirror may rely on (complete commands
// before the signal, auto-reset events, the mutex held while it runs), and
// skyglass-ctl's command line.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "channel/object_names.h"
#include "channel/shared_section.h"
#include "mirror_controller.h"
#include "test_support.h"

using namespace testing_support;

namespace {

class ControllerTest : public ::testing::Test {
 protected:
  // This test program carries the mirror's start-up objects, and with them
  // the default section; it is no mirror, so it lets the section go.
  ControllerTest() { g_sharedSection.Close(); }

  PrivateNamespace objects_;
};

// Text without the carriage returns that the runtime's text mode puts before
// each line feed on Windows.
std::string WithoutCarriageReturns(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

TEST_F(ControllerTest, HonoursWhatTheMirrorExpects) {
  std::string error;
  {
    MirrorController controller;
    ControllerSetup setup;
    setup.instanceId = 12;
    setup.sectionSize = 4096;
    ASSERT_TRUE(controller.CreateObjects(setup, &error)) << error;
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, kMultirunMutexName);
    EXPECT_NE(mutex, nullptr);  // held while the controller runs
    CloseHandle(mutex);

    // A stand-in for the mirror: it checks, after each signal, that the
    // command is complete.
    HANDLE newCommand = OpenEventW(SYNCHRONIZE, FALSE, L"CorvalightSkyglassNewCommandEvent12");
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"CorvalightSkyglassReadyForCommandEvent12");
    HANDLE section = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, L"CorvalightSkyglassData_12");
    ASSERT_TRUE(newCommand && ready && section);
    auto* block = static_cast<MirrorControlBlock*>(MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0));
    EXPECT_EQ(ReadField(block, &MirrorControlBlock::width), 640);
    std::atomic<int> torn{0}, extra{0};
    constexpr int kCommands = 2000;
    std::thread mirror([&] {
      for (int i = 0; i < kCommands; ++i) {
        if (WaitForSingleObject(newCommand, 5000) != WAIT_OBJECT_0) return;
        int32_t command = ReadField(block, &MirrorControlBlock::command);
        if (ReadField(block, &MirrorControlBlock::param1) != command * 3 ||
            ReadField(block, &MirrorControlBlock::param2) != -command) {
          ++torn;
        }
        // One set lets one wait through.
        if (WaitForSingleObject(newCommand, 0) != WAIT_TIMEOUT) ++extra;
        SetEvent(ready);
      }
    });
    for (int i = 0; i < kCommands; ++i) {
      ASSERT_TRUE(controller.Send(i, i * 3, -i, 5000, nullptr, &error)) << error;
    }
    mirror.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(extra.load(), 0);
    UnmapViewOfFile(block);
    for (HANDLE h : {newCommand, ready, section}) CloseHandle(h);

    controller.ReleaseSingleInstanceMutex();
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, kMultirunMutexName), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  }
}

TEST_F(ControllerTest, CommandLineFailuresAreClear) {
  const std::string ctl = ProgramPath("skyglass-ctl");
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    std::string message;  // a part of the one line on stderr
  };
  const Case cases[] = {
      {{"--frobnicate"}, 2, "unknown option '--frobnicate'"},
      {{"--id", "x"}, 2, "--id needs a 32-bit number"},
      {{"move", "1"}, 2, "'move' needs 2 argument(s)"},
      {{"fly"}, 2, "unknown command 'fly'"},
      {{"--id", "3", "--no-start", "--timeout", "100", "move", "1", "2"}, 1,
       "'move 1 2': no acknowledgement within 100 ms"},
      {{"--id", "3", "--mirror", ProgramPath("no-such-mirror"), "move", "1", "2"}, 1,
       "starting the mirror failed (error 2)"},
      {{"--id", "3", "--mirror", "/nonexistent/skyglass", "move", "1", "2"}, 1, "starting the mirror failed (error 3)"},
      {{"--no-start", "dump"}, 1, "the default section does not exist"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {ctl};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    RunResult run = RunAndCapture(arguments, "", std::chrono::milliseconds(20000));
    EXPECT_EQ(run.exitCode, c.exitCode) << c.message;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
  RunResult help = RunAndCapture({ctl, "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("release-mutex"), std::string::npos);
}

TEST_F(ControllerTest, DumpsAnInstanceItCreated) {
  RunResult run = RunAndCapture({ProgramPath("skyglass-ctl"), "--id", "3", "--no-start", "--rect",
                                 "1,2,3,4", "dump"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(WithoutCarriageReturns(run.out),
            "dump | x=1 y=2 width=3 height=4 hwnd=0x00000000 command=0 param1=0 param2=0\n");
}

}  // namespace

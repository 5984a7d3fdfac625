// Channel attach, each case in a process of its own (the channel is
// process-wide state), and the mirror process started without its objects.
#include <windows.h>

#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "../log/log_test_util.h"
#include "../mirror/mirror_fixture.h"
#include "channel/shared_section.h"
#include "mirror_controller.h"
#include "test_support.h"

using namespace testing_support;

namespace {

class ChannelAttachTest : public ::testing::Test {
 protected:
  // This test program carries the mirror's start-up objects, and with them
  // the default section; it is no mirror, so it lets the section go.
  ChannelAttachTest() { g_sharedSection.Close(); }

  // Runs the probe for an instance and returns what it reported.
  std::map<std::string, std::string> Probe(int id) {
    RunResult run = RunAndCapture({ProgramPath("channel_probe"), logFile_, std::to_string(id)});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return Parse(run.out);
  }

  static std::map<std::string, std::string> Parse(const std::string& text) {
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      // The runtime's text mode ends each line with CR LF on Windows.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t equals = line.find('=');
      if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
  }

  // The lines of the log, each after its time and tag block.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (const std::string& line : log_test::FileLines(logFile_)) {
      std::string body = log_test::AfterTime(line);
      lines.push_back(body.substr(body.find(']') + 1));
    }
    return lines;
  }

  static MirrorController* Controller(int id, std::unique_ptr<MirrorController>* holder, ControllerSetup setup = {}) {
    *holder = std::make_unique<MirrorController>();
    setup.instanceId = id;
    std::string error;
    EXPECT_TRUE((*holder)->CreateObjects(setup, &error)) << error;
    return holder->get();
  }

  PrivateNamespace objects_;
  TempDir dir_;
  std::string logFile_ = dir_.Child("log.txt");
};

TEST_F(ChannelAttachTest, InstanceZeroKeepsTheDefaultSection) {
  std::unique_ptr<MirrorController> controller;
  Controller(0, &controller);
  auto report = Probe(0);
  EXPECT_EQ(report["title"], "CorvalightSkyglassWindowClass");
  EXPECT_EQ(report["section"], "CorvalightSkyglassData");
  EXPECT_EQ(report["rect"], "300,300,640,480");
  EXPECT_EQ(report["newCommandEvent"], "yes");  // the events whose names end in 0
  EXPECT_EQ(report["readyForCommandEvent"], "yes");
  EXPECT_EQ(report["defaultSectionExists"], "yes");
  EXPECT_TRUE(Lines().empty());
}

TEST_F(ChannelAttachTest, InstanceTakesItsOwnSection) {
  for (int id : {5, -4}) {
    SCOPED_TRACE(id);
    std::unique_ptr<MirrorController> controller;
    ControllerSetup setup;
    setup.x = 10;
    setup.y = 20;
    setup.width = 300;
    setup.height = 200;
    Controller(id, &controller, setup);
    auto report = Probe(id);
    std::string suffix = std::to_string(id);
    EXPECT_EQ(report["title"], "CorvalightSkyglassWindowClass" + suffix);
    EXPECT_EQ(report["section"], "CorvalightSkyglassData_" + suffix);
    EXPECT_EQ(report["rect"], "10,20,300,200");  // the controller's, not the default
    EXPECT_EQ(report["newCommandEvent"], "yes");
    EXPECT_EQ(report["readyForCommandEvent"], "yes");
    // The default section was closed: nobody holds it any more.
    EXPECT_EQ(report["defaultSectionExists"], "no");
    EXPECT_TRUE(Lines().empty());
  }
}

TEST_F(ChannelAttachTest, MissingObjectsAreReported) {
  auto report = Probe(7);
  EXPECT_EQ(report["block"], "no");
  EXPECT_EQ(report["defaultSectionExists"], "no");
  EXPECT_EQ(report["newCommandEvent"], "no");
  EXPECT_EQ(report["readyForCommandEvent"], "no");
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         " <ERR> Cannot open file mapping \"CorvalightSkyglassData_7\" : 2",
                         " <ERR> [MIRROR] Failed OpenEvent new command : 2",
                         " <ERR> [MIRROR] Failed OpenEvent ready command : 2",
                     }));
}

TEST_F(ChannelAttachTest, TwoInstanceZeroProcessesShareTheDefaultSection) {
  OutputReader first({ProgramPath("channel_probe"), logFile_, "0", "hold"});
  std::string line;
  ASSERT_TRUE(first.NextLine(&line));
  HANDLE section = nullptr;
  ASSERT_TRUE(WaitUntil([&] { return (section = OpenFileMappingW(FILE_MAP_WRITE, FALSE, L"CorvalightSkyglassData")); }));
  auto* block = static_cast<MirrorControlBlock*>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0));
  WriteField(block, &MirrorControlBlock::param2, 4242);
  auto report = Probe(0);
  EXPECT_EQ(report["param2"], "4242");
  EXPECT_EQ(report["rect"], "300,300,640,480");
  UnmapViewOfFile(block);
  CloseHandle(section);
}

TEST_F(ChannelAttachTest, MirrorWithoutItsObjectsLogsAndEndsWithZero) {
  // A home of its own on Linux; under Windows the session's Documents
  // folder, whose log is removed first.
  TempDir home;
  ScopedEnv homeEnv("HOME", home.path());
  ScopedEnv config("XDG_CONFIG_HOME", home.Child("config"));
  const std::wstring logPath = mirror_testing::LogFilePath();
  DeleteFileW(logPath.c_str());
  OutputReader console({ProgramPath("log-console")});
  ASSERT_TRUE(log_test::WaitForLogConsole());

  RunResult run = RunAndCapture({ProgramPath("skyglass"), "/id", "9"});
  EXPECT_EQ(run.exitCode, 0);
  const std::string block = "[   " + std::string(10, ' ') + "Skyglaze_9]";
  std::vector<std::string> expected = {
      block + " <ERR> Cannot open file mapping \"CorvalightSkyglassData_9\" : 2",
      block + " <ERR> [MIRROR] Failed OpenEvent new command : 2",
      block + " <ERR> [MIRROR] Failed OpenEvent ready command : 2",
  };
  std::vector<std::string> fileLines = log_test::Lines(mirror_testing::ReadWholeFile(logPath));
  ASSERT_EQ(fileLines.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(log_test::AfterTime(fileLines[i]), expected[i]);
    std::string shown;
    ASSERT_TRUE(console.NextLine(&shown));
    EXPECT_EQ(shown, fileLines[i]);
  }
}

}  // namespace

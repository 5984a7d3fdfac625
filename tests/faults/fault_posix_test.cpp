// The mirror under faults that belong to POSIX and X: controllers killed
// with SIGKILL in sessions of their own object namespaces, the X server
// going away, and resource limits (file size, descriptors).
#include <windows.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "../log/log_test_util.h"
#include "mirror_controller.h"
#include "test_support.h"
#include "xvfb.h"

using namespace testing_support;
using Clock = std::chrono::steady_clock;

namespace {

constexpr DWORD kAck = 5000;

std::string Bin(const char* name) { return BinaryDirectory() + "/" + name; }

int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The handle the mirror of an instance has published, read through the
// instance's section in the namespace the environment names now.
uint32_t PublishedHandle(int id) {
  std::wstring name = L"CorvalightSkyglassData_" + std::to_wstring(id);
  HANDLE section = OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
  if (!section) return 0;
  auto* block = static_cast<MirrorControlBlock*>(MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0));
  uint32_t hwnd = block ? ReadField(block, &MirrorControlBlock::hwnd) : 0;
  if (block) UnmapViewOfFile(block);
  CloseHandle(section);
  return hwnd;
}

TEST(FaultTest, KilledControllerEndsEveryMirrorWithinOneAndAHalfSeconds) {
  // Twenty sessions side by side, each in a namespace of its own (the
  // single-instance mutex is one per namespace), so that the kills fall at
  // random points of the mirrors' watchdog periods.
  constexpr int kSessions = 20;
  TempDir dir;
  struct Session {
    std::unique_ptr<OutputReader> controller;
    std::unique_ptr<Process> mirror;
    Clock::time_point killed;
  };
  std::vector<Session> sessions(kSessions);
  for (int i = 0; i < kSessions; ++i) {
    ScopedEnv objects("WINLAYER_OBJECTS", dir.Child("objects-" + std::to_string(i)));
    Session& session = sessions[i];
    session.controller = std::make_unique<OutputReader>(std::vector<std::string>{Bin("skyglass-ctl"), "--id", "1", "--no-start"});
    std::string line;
    ASSERT_TRUE(session.controller->WriteLine("dump"));
    ASSERT_TRUE(session.controller->NextLine(&line)) << "the controller did not make its objects";
    session.mirror = std::make_unique<Process>(std::vector<std::wstring>{Widen(Bin("skyglass")), L"/id", L"1", L"/nodebugfile"});
    ASSERT_TRUE(WaitUntil([] { return PublishedHandle(1) != 0; }));
  }
  for (Session& session : sessions) {
    session.killed = Clock::now();
    session.controller->Stop(SIGKILL);
  }
  // A sanitized mirror checks for leaks on its way out, twenty of them at
  // once on the same CPUs: the bound grows by that work, not the mirror's.
  const int64_t bound = kSanitizedBuild ? 2500 : 1500;
  for (int i = 0; i < kSessions; ++i) {
    Session& session = sessions[i];
    int64_t left = bound - MillisecondsSince(session.killed);
    DWORD code = session.mirror->Wait(static_cast<DWORD>(left > 0 ? left : 0));
    EXPECT_EQ(code, 0u) << "session " << i << " after " << MillisecondsSince(session.killed) << " ms";
  }
}

class DisplayFaultTest : public ::testing::Test {
 protected:
  DisplayFaultTest() : homeEnv_("HOME", home_.path()), configEnv_("XDG_CONFIG_HOME", home_.Child("config")) {
    mkdir(home_.Child("Documents").c_str(), 0700);
  }

  PrivateNamespace objects_;
  TempDir home_;
  ScopedEnv homeEnv_;
  ScopedEnv configEnv_;
};

// The files of the objects in a namespace directory, by their paths inside
// it; the layer's own files begin with a dot.
std::vector<std::string> ObjectFiles(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    if (entry.is_directory() || entry.path().filename().string()[0] == '.') continue;
    names.push_back(std::filesystem::relative(entry.path(), directory).string());
  }
  return names;
}

// The X server goes away under a mirror: it writes a line, ends as after a
// quit, and leaves nothing behind.
TEST_F(DisplayFaultTest, TheDisplayGoesAway) {
  // This process keeps its connection to the server that all tests share.
  ASSERT_NE(GetSystemMetrics(SM_CXSCREEN), 0);
  XvfbServer server;
  ASSERT_FALSE(server.display().empty()) << server.error();
  {
    MirrorController controller;
    ControllerSetup setup;
    setup.instanceId = 6;
    std::string error;
    ASSERT_TRUE(controller.CreateObjects(setup, &error)) << error;
    {
      ScopedEnv display("DISPLAY", server.display());
      ASSERT_TRUE(controller.StartMirror(Widen(Bin("skyglass")), false, &error)) << error;
    }
    ASSERT_TRUE(controller.AttachBlock(kAck, &error)) << error;
    uint32_t handle = 0;
    ASSERT_TRUE(controller.WaitForWindowHandle(kAck, &handle));
    ASSERT_TRUE(controller.Send(0, 0, 0, kAck, nullptr, &error)) << error;  // the mirror waits in its loop

    server.Stop();
    DWORD code = STILL_ACTIVE;
    if (!controller.WaitForExit(5000, &code)) {
      ADD_FAILURE() << "the mirror runs on without its display";
      TerminateProcess(controller.mirrorProcess(), 1);
    }
    EXPECT_EQ(code, 0u);
    std::vector<std::string> lines;
    for (const std::string& line : log_test::FileLines(home_.Child("Documents/Corvalight.txt"))) {
      std::string body = log_test::AfterTime(line);
      lines.push_back(body.substr(body.find(']') + 1));
    }
    EXPECT_EQ(lines, std::vector<std::string>{"Shutting down because of session end"});
  }
  // The controller's objects have gone with it; none of the mirror's stays.
  EXPECT_EQ(ObjectFiles(objects_.path()), std::vector<std::string>{});
}

// The numbers of a process's open descriptors.
std::set<int> DescriptorNumbers(DWORD pid) {
  std::set<int> numbers;
  std::string directory = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* listing = opendir(directory.c_str())) {
    while (dirent* entry = readdir(listing)) {
      if (entry->d_name[0] != '.') numbers.insert(atoi(entry->d_name));
    }
    closedir(listing);
  }
  return numbers;
}

// Under a file-size limit a log line beyond it fails as any failed write
// does: the mirror is not ended by SIGXFSZ, and ends cleanly when its
// controller goes.
TEST_F(DisplayFaultTest, AFileSizeLimitCostsTheMirrorOnlyTheLinesBeyondIt) {
  const char kPrlimit[] = "/usr/bin/prlimit";
  if (access(kPrlimit, X_OK) != 0) GTEST_SKIP() << "no " << kPrlimit;
  // The log mutex is there already, as when other processes of the product
  // log: the mirror needs no room for it.
  HANDLE logMutex = CreateMutexW(nullptr, FALSE, L"CorvalightLogMutex");
  ASSERT_NE(logMutex, nullptr);
  MirrorController controller;
  ControllerSetup setup;
  setup.instanceId = 7;
  std::string error;
  ASSERT_TRUE(controller.CreateObjects(setup, &error)) << error;
  // The log is nearly as long as the limit allows: the line of the mirror's
  // end does not fit (the limit leaves room for the kernel objects' files).
  const std::string logFile = home_.Child("Documents/Corvalight.txt");
  const std::string earlier(9990, 'x');
  std::ofstream(logFile) << earlier;
  Process mirror({Widen(kPrlimit), L"--fsize=10000", L"--", Widen(Bin("skyglass")), L"/id", L"7"});
  ASSERT_TRUE(controller.AttachBlock(kAck, &error)) << error;
  uint32_t handle = 0;
  ASSERT_TRUE(controller.WaitForWindowHandle(kAck, &handle));
  ASSERT_TRUE(controller.Send(0, 0, 0, kAck, nullptr, &error)) << error;
  controller.ReleaseSingleInstanceMutex();
  EXPECT_EQ(mirror.Wait(5000), 0u);
  std::string log = ReadFileBytes(logFile);
  EXPECT_TRUE(log == earlier) << "the log holds " << log.size() << " bytes, not the " << earlier.size() << " it had";
  CloseHandle(logMutex);
}

// A mirror whose watchdog cannot look for the controller's mutex (the
// process may open no descriptor more) goes on taking commands for a
// while, then says so and ends: it never outlives its controller for ever.
TEST_F(DisplayFaultTest, AWatchdogThatCannotLookEndsTheMirror) {
  if (kSanitizedBuild) GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own at the limit";
  OutputReader console({Bin("log-console")});
  ASSERT_TRUE(log_test::WaitForLogConsole());
  MirrorController controller;
  ControllerSetup setup;
  setup.instanceId = 8;
  std::string error;
  ASSERT_TRUE(controller.CreateObjects(setup, &error)) << error;
  ASSERT_TRUE(controller.StartMirror(Widen(Bin("skyglass")), false, &error)) << error;
  ASSERT_TRUE(controller.AttachBlock(kAck, &error)) << error;
  uint32_t handle = 0;
  ASSERT_TRUE(controller.WaitForWindowHandle(kAck, &handle));
  ASSERT_TRUE(controller.Send(0, 0, 0, kAck, nullptr, &error)) << error;

  DWORD pid = controller.mirrorProcessId();
  std::set<int> open = DescriptorNumbers(pid);
  int lowestFree = 0;
  while (open.count(lowestFree)) ++lowestFree;
  rlimit limit = {static_cast<rlim_t>(lowestFree), static_cast<rlim_t>(lowestFree)};
  ASSERT_EQ(prlimit(static_cast<pid_t>(pid), RLIMIT_NOFILE, &limit, nullptr), 0);
  auto limited = Clock::now();
  ASSERT_TRUE(controller.Send(2, 40, 50, kAck, nullptr, &error)) << error;

  DWORD code = STILL_ACTIVE;
  if (!controller.WaitForExit(15000, &code)) {
    ADD_FAILURE() << "the mirror runs on without seeing its controller";
    TerminateProcess(controller.mirrorProcess(), 1);
  }
  EXPECT_EQ(code, 0u);
  // Three ticks of its watchdog, at least two seconds.
  EXPECT_GE(MillisecondsSince(limited), 1900);
  std::string line;
  ASSERT_TRUE(console.NextLine(&line));
  EXPECT_NE(line.find("<ERR> [MIRROR] Failed OpenMutexW : 4; shutting down"), std::string::npos) << line;
}

}  // namespace

// valgrind memcheck over one whole mirror session: the controller starts the
// mirror through a launcher that runs it under valgrind, sends every command
// and quits it; the mirror must end with 0 and valgrind must count no error
// (a definite leak counts as one).
#include <windows.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "channel/control_block.h"
#include "mirror_controller.h"
#include "test_support.h"
#include "xvfb.h"

using namespace testing_support;

namespace {

// valgrind runs the mirror some twenty to fifty times slower than usual.
constexpr DWORD kStartMs = 120000;
constexpr DWORD kAckMs = 60000;

TEST(MemcheckTest, WholeMirrorSessionHasNoMemoryErrors) {
  const std::string valgrind = SKYGLASS_VALGRIND;
  ASSERT_FALSE(valgrind.empty()) << "valgrind was not found when the build was configured";

  ScopedXvfbDisplay display;
  ASSERT_FALSE(display.server().display().empty()) << display.server().error();
  PrivateNamespace objects;
  TempDir dir;
  // The log file goes to the Documents folder of a private home.
  mkdir(dir.Child("home").c_str(), 0700);
  mkdir(dir.Child("home/Documents").c_str(), 0700);
  ScopedEnv home("HOME", dir.Child("home"));
  ScopedEnv config("XDG_CONFIG_HOME", dir.Child("home/.config"));

  const std::string log = dir.Child("valgrind.log");
  const std::string launcher = dir.Child("skyglass-under-valgrind");
  {
    FILE* script = fopen(launcher.c_str(), "w");
    ASSERT_NE(script, nullptr);
    fprintf(script,
            "#!/bin/sh\n"
            "exec '%s' --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite "
            "--log-file='%s' '%s/skyglass' \"$@\"\n",
            valgrind.c_str(), log.c_str(), BinaryDirectory().c_str());
    fclose(script);
    chmod(launcher.c_str(), 0700);
  }

  MirrorController controller;
  ControllerSetup setup;
  setup.instanceId = 6;
  std::string error;
  ASSERT_TRUE(controller.CreateObjects(setup, &error)) << error;
  ASSERT_TRUE(controller.StartMirror(Widen(launcher), false, &error)) << error;
  ASSERT_TRUE(controller.AttachBlock(kStartMs, &error)) << error;
  uint32_t handle = 0;
  ASSERT_TRUE(controller.WaitForWindowHandle(kStartMs, &handle)) << ReadFileBytes(log);
  HWND window = reinterpret_cast<HWND>(static_cast<uintptr_t>(handle));
  // Shown on the screen, so that it is painted too.
  ASSERT_TRUE(SetLayeredWindowAttributes(window, 0, 255, LWA_ALPHA));

  auto send = [&](int32_t command, int32_t param1, int32_t param2) {
    std::string failure;
    EXPECT_TRUE(controller.Send(command, param1, param2, kAckMs, nullptr, &failure))
        << "command " << command << ": " << failure;
  };
  send(static_cast<int32_t>(MirrorCommand::Move), 40, 50);
  send(static_cast<int32_t>(MirrorCommand::Resize), 320, 200);
  RECT rect = {};
  EXPECT_TRUE(GetWindowRect(window, &rect));
  EXPECT_EQ(rect.left, 40);
  EXPECT_EQ(rect.right - rect.left, 320);
  send(static_cast<int32_t>(MirrorCommand::Show), 1, 0);
  EXPECT_TRUE(IsWindowVisible(window));
  send(static_cast<int32_t>(MirrorCommand::Show), 256, 0);  // first byte 0: hide
  EXPECT_FALSE(IsWindowVisible(window));
  send(static_cast<int32_t>(MirrorCommand::Show), 1, 0);
  send(77, 1, 2);  // names no command
  send(static_cast<int32_t>(MirrorCommand::Quit), 0, 0);

  DWORD code = STILL_ACTIVE;
  EXPECT_TRUE(controller.WaitForExit(kStartMs, &code));
  EXPECT_EQ(code, 0u) << "99 means valgrind found errors";
  const std::string report = ReadFileBytes(log);
  EXPECT_NE(report.find("ERROR SUMMARY: 0 errors"), std::string::npos) << report;
}

}  // namespace

// The mirror process as the X server, its other clients and winlayer's own
// settings see it: mapped only once the controller gives the layering,
// passed through by clicks, dragged with the pointer, moved or resized by
// other X clients, without a display, and under older reported versions.
#include <windows.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "mirror_fixture.h"
#include "test_support.h"
#include "x_client.h"

using namespace testing_support;
using namespace mirror_testing;
using user_testing::XClient;

namespace {

TEST_F(MirrorTest, MappedOnceLayeredAndClickedThrough) {
  Start(3);
  RECT rect = WindowRect();
  // Shown (just after the handle is published), but not on the screen
  // until the controller gives the layering.
  XClient x;
  Window window = static_cast<Window>(reinterpret_cast<uintptr_t>(hwnd_));
  EXPECT_TRUE(WaitUntil([&] { return IsWindowVisible(hwnd_) != FALSE; }));
  EXPECT_FALSE(x.IsMapped(window));
  Reveal();
  EXPECT_TRUE(WaitUntil([&] { return x.IsShown(window); }));

  // Once it is on the screen, a click on it reaches the window below.
  Window below = x.MakeWindow(rect.left + 10, rect.top + 10, 50, 50, 0x202020, true);
  XRaiseWindow(x.display(), window);
  XSync(x.display(), False);
  x.MoveTo(rect.left + 20, rect.top + 20);
  x.Button(1, true);
  x.Button(1, false);
  int clickX = -1, clickY = -1;
  EXPECT_TRUE(x.WaitForButtonPress(below, &clickX, &clickY, std::chrono::milliseconds(kAck)));
  EXPECT_EQ(clickX, 10);
  EXPECT_EQ(clickY, 10);
  Send(MirrorCommand::Quit);
  EXPECT_EQ(ExitCode(), 0u);
}

TEST_F(MirrorTest, MovesAndSizesByOtherClientsReachOnlyThePosition) {
  Start(2);
  Reveal();
  Send(MirrorCommand::Resize, 800, 600);
  // A size change from outside moves nothing in the block but x and y.
  XClient x;
  XResizeWindow(x.display(), reinterpret_cast<uintptr_t>(hwnd_), 500, 400);
  XSync(x.display(), False);
  EXPECT_TRUE(WaitUntil([&] { return WindowRect().right - WindowRect().left == 500; }));
  SendCode(0);  // a round trip: the mirror has taken what came before
  EXPECT_EQ(Field(&MirrorControlBlock::width), 800);
  EXPECT_EQ(Field(&MirrorControlBlock::height), 600);

  // The same command signalled twice is carried out twice.
  Send(MirrorCommand::Move, 40, 30);
  XMoveWindow(x.display(), reinterpret_cast<uintptr_t>(hwnd_), 400, 300);
  XSync(x.display(), False);
  EXPECT_TRUE(WaitUntil([&] { return WindowRect().left == 400; }));
  EXPECT_TRUE(WaitUntil([&] { return Field(&MirrorControlBlock::x) == 400; }));
  Send(MirrorCommand::Move, 40, 30);
  EXPECT_EQ(WindowRect().left, 40);
  EXPECT_EQ(Field(&MirrorControlBlock::x), 40);
  Send(MirrorCommand::Quit);
  EXPECT_EQ(ExitCode(), 0u);
}

TEST_F(MirrorTest, DragAfterTheTransparentStyleWasClearedFromOutside) {
  Start(7);
  Reveal();
  Send(MirrorCommand::Move, 200, 150);
  XClient x;
  // The mouse passes through the window while it is transparent.
  LONG exStyle = GetWindowLongW(hwnd_, GWL_EXSTYLE);
  ASSERT_NE(SetWindowLongW(hwnd_, GWL_EXSTYLE, exStyle & ~WS_EX_TRANSPARENT), 0);

  // A move without the button changes nothing.
  x.MoveTo(210, 160);
  x.MoveTo(230, 170);
  SendCode(0);
  EXPECT_EQ(WindowRect().left, 200);

  x.MoveTo(210, 160);  // client 10, 10
  x.Button(1, true);
  x.MoveTo(215, 162);  // client 15, 12
  EXPECT_TRUE(WaitUntil([&] { return WindowRect().left == 205 && WindowRect().top == 152; }));
  x.Button(1, false);
  EXPECT_TRUE(WaitUntil([&] { return Field(&MirrorControlBlock::x) == 205 && Field(&MirrorControlBlock::y) == 152; }));
  // The release ended the drag and freed the pointer.
  x.MoveTo(300, 300);
  SendCode(0);
  EXPECT_EQ(WindowRect().left, 205);
  Send(MirrorCommand::Quit);
  EXPECT_EQ(ExitCode(), 0u);
}

// A mirror without a window, whether no display could be opened, its
// window was closed from outside or another X client destroyed it, still
// takes commands, and its watchdog still ends it within about a second of
// the controller's end.
TEST_F(MirrorTest, WithoutAWindowCommandsAreTakenAndTheWatchdogStillRuns) {
  enum class Gone { NoDisplay, Closed, DestroyedByAnotherClient };
  struct Case {
    const char* name;
    Gone how;
    bool display;
  };
  for (const Case& c : {Case{"no display", Gone::NoDisplay, false},
                        Case{"window closed from outside", Gone::Closed, true},
                        Case{"X window destroyed by another client", Gone::DestroyedByAnotherClient, true}}) {
    SCOPED_TRACE(c.name);
    DeleteFileW(LogFilePath().c_str());
    PrivateNamespace own;
    MirrorController controller;
    ControllerSetup setup;
    setup.instanceId = 8;
    std::string error;
    ASSERT_TRUE(controller.CreateObjects(setup, &error)) << error;
    {
      // An empty display name names no server.
      std::optional<ScopedEnv> noDisplay;
      if (!c.display) noDisplay.emplace("DISPLAY", "");
      ASSERT_TRUE(controller.StartMirror(Widen(ProgramPath("skyglass")), false, &error)) << error;
    }
    ASSERT_TRUE(controller.AttachBlock(kAck, &error)) << error;
    auto send = [&](MirrorCommand command, int32_t param1, int32_t param2) {
      ASSERT_TRUE(controller.Send(static_cast<int32_t>(command), param1, param2, kAck, nullptr, &error)) << error;
    };
    if (c.display) {
      uint32_t handle = 0;
      ASSERT_TRUE(controller.WaitForWindowHandle(kAck, &handle));
      HWND hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(handle));
      if (c.how == Gone::Closed) {
        ASSERT_TRUE(PostMessageW(hwnd, WM_CLOSE, 0, 0));
      } else {
        XClient x;
        XDestroyWindow(x.display(), handle);
        XSync(x.display(), False);
      }
      EXPECT_TRUE(WaitUntil([&] { return !IsWindow(hwnd); }));
    }
    // Commands still write the block and are acknowledged.
    send(MirrorCommand::Move, 11, 22);
    EXPECT_EQ(ReadField(controller.block(), &MirrorControlBlock::x), 11);
    send(MirrorCommand::Resize, 33, 44);
    EXPECT_EQ(ReadField(controller.block(), &MirrorControlBlock::width), 33);
    send(MirrorCommand::Show, 1, 0);
    if (!c.display) {
      EXPECT_EQ(ReadField(controller.block(), &MirrorControlBlock::hwnd), 0u);
    }
    EXPECT_EQ(WaitForSingleObject(controller.mirrorProcess(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

    auto released = std::chrono::steady_clock::now();
    controller.ReleaseSingleInstanceMutex();
    DWORD code = STILL_ACTIVE;
    if (!controller.WaitForExit(1500, &code)) {
      ADD_FAILURE() << "still running "
                    << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - released)
                           .count()
                    << " ms after the mutex was released";
      TerminateProcess(controller.mirrorProcess(), 1);
    }
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(LogLines(), std::vector<std::string>{"Shutting down because of unexpected main module exit"});
  }
}

// Windows before 8 refuse the touch and pointer bits of the wake mask. On
// every version the mirror takes commands, and it uses no CPU while idle.
TEST_F(MirrorTest, TakesCommandsAndSleepsOnEveryWindowsVersion) {
  for (const char* version : {"10.0", "6.2", "6.1", "6.0"}) {
    SCOPED_TRACE(version);
    ScopedEnv winver("WINLAYER_WINVER", version);
    PrivateNamespace own;
    MirrorController controller;
    ControllerSetup setup;
    setup.instanceId = 10;
    std::string error;
    ASSERT_TRUE(controller.CreateObjects(setup, &error)) << error;
    ASSERT_TRUE(controller.StartMirror(Widen(ProgramPath("skyglass")), false, &error)) << error;
    ASSERT_TRUE(controller.AttachBlock(kAck, &error)) << error;
    uint32_t handle = 0;
    ASSERT_TRUE(controller.WaitForWindowHandle(kAck, &handle));
    EXPECT_TRUE(controller.Send(static_cast<int32_t>(MirrorCommand::Move), 70, 80, kAck, nullptr, &error)) << error;
    EXPECT_EQ(ReadField(controller.block(), &MirrorControlBlock::x), 70);

    // A measurement, not a synchronisation: half a second in which a loop
    // that does not sleep would use most of the time.
    DWORD pid = controller.mirrorProcessId();
    long before = CpuTicks(pid);
    ASSERT_GE(before, 0);
    EXPECT_EQ(WaitForSingleObject(controller.mirrorProcess(), 500), static_cast<DWORD>(WAIT_TIMEOUT));
    long used = CpuTicks(pid) - before;
    EXPECT_LE(used, 1) << "clock ticks of CPU time used by the idle mirror in half a second";

    DWORD code = STILL_ACTIVE;
    if (!controller.Send(static_cast<int32_t>(MirrorCommand::Quit), 0, 0, kAck, nullptr, &error) ||
        !controller.WaitForExit(kAck, &code)) {
      ADD_FAILURE() << "the mirror did not quit";
      TerminateProcess(controller.mirrorProcess(), 1);
    }
    EXPECT_EQ(code, 0u);
  }
}

// The window's place and size as the X server has them.
RECT ServerRect(XClient& x, HWND hwnd) {
  Window root;
  int left = 0, top = 0;
  unsigned int width = 0, height = 0, border, depth;
  XGetGeometry(x.display(), static_cast<Window>(reinterpret_cast<uintptr_t>(hwnd)), &root, &left, &top, &width,
               &height, &border, &depth);
  return {left, top, left + static_cast<int>(width), top + static_cast<int>(height)};
}

TEST_F(MirrorTest, PlacesBeyondWhatXCarriesAreClampedAndTheBlockSaysWhereTheWindowIs) {
  // Created beyond the limits: the window lands at the nearest place X
  // allows, and the block's position follows it once the window is shown.
  ControllerSetup setup;
  setup.x = 40000;
  setup.y = -40000;
  setup.width = 70000;
  setup.height = 3;
  Start(4, setup);
  Reveal();
  XClient x;
  EXPECT_TRUE(WaitUntil([&] { return Field(&MirrorControlBlock::x) == 32767; }));
  EXPECT_EQ(Field(&MirrorControlBlock::y), -32768);
  RECT server = ServerRect(x, hwnd_);
  EXPECT_EQ(server.left, 32767);
  EXPECT_EQ(server.top, -32768);
  EXPECT_EQ(server.right - server.left, 65535);
  EXPECT_EQ(server.bottom - server.top, 3);

  // Each command: where X has the window afterwards. The block's width and
  // height hold the command's values, as Resize writes them.
  struct Case {
    MirrorCommand command;
    int32_t param1, param2;
    RECT expected;
  };
  const Case cases[] = {
      {MirrorCommand::Resize, 640, 480, {32767, -32768, 33407, -32288}},
      {MirrorCommand::Move, 40000, 40000, {32767, 32767, 33407, 33247}},
      {MirrorCommand::Move, 40000, 40000, {32767, 32767, 33407, 33247}},
      {MirrorCommand::Move, 65636, 65636, {32767, 32767, 33407, 33247}},
      {MirrorCommand::Move, -32769, 0, {-32768, 0, -32128, 480}},
      {MirrorCommand::Move, 100, 100, {100, 100, 740, 580}},
      {MirrorCommand::Resize, 70000, 2, {100, 100, 65635, 102}},
      {MirrorCommand::Resize, 65536, 65536, {100, 100, 65635, 65635}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.command) << " " << c.param1 << "," << c.param2);
    Send(c.command, c.param1, c.param2);
    server = ServerRect(x, hwnd_);
    EXPECT_EQ(server.left, c.expected.left);
    EXPECT_EQ(server.top, c.expected.top);
    EXPECT_EQ(server.right, c.expected.right);
    EXPECT_EQ(server.bottom, c.expected.bottom);
    RECT rect = WindowRect();
    EXPECT_TRUE(rect.left == server.left && rect.top == server.top && rect.right == server.right &&
                rect.bottom == server.bottom);
    EXPECT_EQ(Field(&MirrorControlBlock::x), server.left);
    EXPECT_EQ(Field(&MirrorControlBlock::y), server.top);
    if (c.command == MirrorCommand::Resize) {
      EXPECT_EQ(Field(&MirrorControlBlock::width), c.param1);
      EXPECT_EQ(Field(&MirrorControlBlock::height), c.param2);
    }
  }
}

// Another client grabs the server and holds it: the mirror's command comes
// back late (or its window calls fail), and when the controller goes, the
// mirror ends within about a second or two, the grab still held.
TEST_F(MirrorTest, EndsWithItsControllerWhileAnotherClientHoldsTheServer) {
  Start(11);
  Reveal();
  Send(MirrorCommand::Move, 60, 50);
  XClient x;
  XGrabServer(x.display());
  XSync(x.display(), False);
  std::string error;
  EXPECT_TRUE(controller_.Send(static_cast<int32_t>(MirrorCommand::Move), 90, 70, 20000, nullptr, &error)) << error;
  controller_.ReleaseSingleInstanceMutex();
  DWORD code = STILL_ACTIVE;
  bool ended = controller_.WaitForExit(20000, &code);
  XUngrabServer(x.display());
  XSync(x.display(), False);
  EXPECT_TRUE(ended) << "the mirror waited for the grab to end";
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(LogLines(), std::vector<std::string>{"Shutting down because of unexpected main module exit"});
}

}  // namespace

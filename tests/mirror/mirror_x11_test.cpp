// The mirror process as the X server and its other clients see it: mapped
// only once the controller gives the layering, passed through by clicks,
// dragged with the pointer, and moved or resized by other X clients.
#include <windows.h>

#include <chrono>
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

}  // namespace

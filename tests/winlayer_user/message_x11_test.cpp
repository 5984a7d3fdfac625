// Message queues over winlayer's own mechanics: input that the X server
// delivers, the wait over the X connection, a process without a display or
// whose server goes away, and the wake mask as the emulated Windows version
// has it.
#include "user_x11_fixture.h"
#include "xvfb.h"

using namespace testing_support;
using namespace user_testing;

namespace {

using MessageTest = XUserTest;

// Input wakes a wait whose mask holds its kind, and only such a wait.
TEST_F(MessageTest, PointerInputEndsTheWaitOnlyForItsKind) {
  HWND hwnd = MakeWindow(0, WS_POPUP, 900, 50, 100, 100);
  ShowWindow(hwnd, SW_SHOW);
  GdiFlush();  // a round trip: every event of the show has been read
  PumpPending();
  ValidateRect(hwnd, nullptr);
  struct Case {
    const char* name;
    std::function<void()> cause;
    DWORD mask;
    DWORD expected;  // WAIT_TIMEOUT when the wait must not end
  };
  const Case cases[] = {
      {"button, in the mask", [&] {
         x_->MoveTo(950, 100);
         x_->Button(1, true);
       }, QS_MOUSEBUTTON, WAIT_OBJECT_0},
      {"button, mask of moves and keys", [&] { x_->Button(1, false); }, QS_KEY | QS_MOUSEMOVE, WAIT_TIMEOUT},
      {"move, in the mask", [&] { x_->MoveTo(960, 110); }, QS_MOUSEMOVE, WAIT_OBJECT_0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.cause();
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, c.expected == WAIT_TIMEOUT ? 300 : 5000, c.mask),
              c.expected);
    PumpPending();
  }
}

// Input read from the server takes its place between the posted messages
// and the quit; moves merge.
TEST_F(MessageTest, InputComesAfterPostedMessagesAndBeforeTheQuit) {
  HWND hwnd = MakeWindow(0, WS_POPUP, 900, 300, 100, 100);
  ShowWindow(hwnd, SW_SHOW);
  GdiFlush();
  PumpPending();
  SetTimer(hwnd, 4, 10, nullptr);
  ASSERT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 5000, QS_TIMER), WAIT_OBJECT_0);
  InvalidateRect(hwnd, nullptr, FALSE);
  PostQuitMessage(0);
  x_->MoveTo(920, 320);
  x_->Button(1, true);
  x_->Button(1, false);
  GdiFlush();  // after this round trip the input has been read
  PostMessageW(hwnd, WM_USER + 1, 0, 0);
  PostMessageW(hwnd, WM_USER + 2, 0, 0);

  std::vector<UINT> order = TakeMessagesInOrder(hwnd, 4);
  std::vector<UINT> expected = {WM_USER + 1, WM_USER + 2, WM_MOUSEMOVE, WM_LBUTTONDOWN, WM_LBUTTONUP,
                                WM_QUIT,     WM_PAINT,    WM_TIMER};
  EXPECT_EQ(order, expected);
}

// Without a display (DISPLAY empty), window creation fails cleanly and the
// rest of the process goes on working.
TEST_F(MessageTest, WithoutADisplayWindowsFailAndTheRestWorks) {
  ScopedEnv display("DISPLAY", "");
  EXPECT_EQ(RunPeer({L"no-display"}), 0u);
}

}  // namespace

namespace {

// The wake mask's touch and pointer bits came with Windows 8; earlier
// systems refuse a mask that holds them, and take the mask they know.
TEST_F(MessageTest, WakeMaskBitsOfLaterWindowsAreRefused) {
  struct Case {
    const char* version;
    DWORD mask;
    bool refused;
  };
  const Case cases[] = {
      {"10.0", QS_ALLINPUT, false},        {"6.2", QS_ALLINPUT, false},       {"6.1", QS_ALLINPUT, true},
      {"6.1", QS_TOUCH, true},             {"6.0", QS_POINTER, true},         {"6.1", 0x04FF, false},
      {"6.0", 0x04FF | QS_ALLPOSTMESSAGE, false}, {"10.0", 0x2000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.version << " mask " << std::hex << c.mask);
    ScopedEnv version("WINLAYER_WINVER", c.version);
    SetLastError(0);
    DWORD result = MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, c.mask);
    if (c.refused) {
      EXPECT_EQ(result, WAIT_FAILED);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    } else {
      EXPECT_EQ(result, static_cast<DWORD>(WAIT_TIMEOUT));
    }
    SetLastError(0);
    result = MsgWaitForMultipleObjectsEx(0, nullptr, 0, c.mask, 0);
    EXPECT_EQ(result, c.refused ? WAIT_FAILED : static_cast<DWORD>(WAIT_TIMEOUT));
  }
}

// The X server goes away under a process with a window: the window hears
// that the session ends, and the process goes on without a display.
TEST_F(MessageTest, ALostServerEndsTheSessionOfTheWindows) {
  XvfbServer server;
  ASSERT_FALSE(server.display().empty()) << server.error();
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, L"DisplayLostReady");
  std::unique_ptr<Process> peer;
  {
    ScopedEnv display("DISPLAY", server.display());
    peer = std::make_unique<Process>(std::vector<std::wstring>{PeerPath(), L"display-lost", L"DisplayLostReady"});
  }
  ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
  server.Stop();
  EXPECT_EQ(peer->Wait(15000), 0u);
  CloseHandle(ready);
}

}  // namespace

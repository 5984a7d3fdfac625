// Windows as the X server and its other clients see them: the published
// X window, mapping and layering, clicks passing through, moves by other
// clients, stacking and the topmost band, and what X can carry.

#include "user_x11_fixture.h"

using namespace testing_support;
using namespace user_testing;

namespace {

constexpr DWORD kClickThroughExStyle = WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT | WS_EX_TOPMOST;

using WindowTest = XUserTest;

TEST_F(WindowTest, CreationPublishesAnUndecoratedXWindowWithClassTitleAndProcess) {
  HWND hwnd = MakeWindow(WS_EX_TOOLWINDOW, WS_POPUP, 31, 42, 153, 64, L"Créé");
  ASSERT_NE(hwnd, nullptr);
  // The handle is the X window, undecorated and not mapped before it is shown.
  Window xid = Xid(hwnd);
  EXPECT_TRUE(x_->OverrideRedirect(xid));
  EXPECT_FALSE(x_->IsMapped(xid));
  // Class, title and process for other X clients (ICCCM, EWMH).
  std::string wmClass = x_->StringProperty(xid, "WM_CLASS");
  EXPECT_EQ(wmClass, std::string("UserTestClass") + '\0' + "UserTestClass" + '\0');
  EXPECT_EQ(x_->StringProperty(xid, "_NET_WM_NAME"), "Créé");
  uint32_t pid = 0;
  ASSERT_TRUE(x_->CardinalProperty(xid, "_NET_WM_PID", &pid));
  EXPECT_EQ(pid, GetCurrentProcessId());
}

TEST_F(WindowTest, ADestroyedWindowLeavesTheServer) {
  for (bool byClose : {false, true}) {
    SCOPED_TRACE(byClose ? "WM_CLOSE to DefWindowProcW" : "DestroyWindow");
    HWND hwnd = MakeWindow(0, WS_POPUP, 0, 0, 50, 50);
    ShowWindow(hwnd, SW_SHOW);
    ASSERT_TRUE(x_->IsMapped(Xid(hwnd)));
    if (byClose) {
      SendMessageW(hwnd, WM_CLOSE, 0, 0);
    } else {
      ASSERT_TRUE(DestroyWindow(hwnd));
    }
    EXPECT_TRUE(WaitUntil([&] {
      std::vector<Window> stack = x_->Stack();
      return !x_->IsMapped(Xid(hwnd)) && std::find(stack.begin(), stack.end(), Xid(hwnd)) == stack.end();
    }));
  }
}

TEST_F(WindowTest, LayeredWindowIsMappedOnlyOnceAnotherProcessGivesItsLayering) {
  HWND hwnd = MakeWindow(WS_EX_LAYERED | WS_EX_TOPMOST, WS_POPUP, 100, 100, 80, 60);
  Window xid = Xid(hwnd);
  ShowWindow(hwnd, SW_SHOW);
  EXPECT_FALSE(x_->IsMapped(xid));

  ASSERT_EQ(RunPeer({L"layer", HandleText(hwnd), L"128"}), 0u);
  EXPECT_TRUE(x_->IsShown(xid));
  uint32_t opacity = 0;
  ASSERT_TRUE(x_->CardinalProperty(xid, "_NET_WM_WINDOW_OPACITY", &opacity));
  EXPECT_EQ(opacity, 0x80808080u);

  // Hidden and shown again, the layering holds.
  ShowWindow(hwnd, SW_HIDE);
  EXPECT_FALSE(x_->IsMapped(xid));
  ShowWindow(hwnd, SW_SHOW);
  EXPECT_TRUE(x_->IsShown(xid));
}

TEST_F(WindowTest, ShowingAndLayeringAtOnceFromTwoProcessesShowTheWindow) {
  HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, L"LayerRaceReady");
  HANDLE go = CreateEventW(nullptr, FALSE, FALSE, L"LayerRaceGo");
  ASSERT_TRUE(ready && go);
  for (int round = 0; round < 25; ++round) {
    HWND hwnd = MakeWindow(WS_EX_LAYERED | WS_EX_TOPMOST, WS_POPUP, 100, 100, 80, 60);
    testing_support::Process peer({PeerPath(), L"layer-on-go", HandleText(hwnd), L"255", L"LayerRaceReady",
                                   L"LayerRaceGo"});
    ASSERT_TRUE(peer.started());
    ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
    SetEvent(go);
    ShowWindow(hwnd, SW_SHOW);
    ASSERT_EQ(peer.Wait(), 0u);
    ASSERT_TRUE(x_->IsShown(Xid(hwnd))) << "round " << round;
    DestroyWindow(hwnd);
  }
  CloseHandle(ready);
  CloseHandle(go);
}

TEST_F(WindowTest, ShowDefaultFollowsTheStartingProcess) {
  struct Case {
    const char* given;  // the show command handed down, or null for none
    bool visible;
  };
  for (const Case& c : {Case{nullptr, true}, Case{"0", false}, Case{"5", true}}) {
    SCOPED_TRACE(c.given ? c.given : "none");
    std::unique_ptr<ScopedEnv> env;
    if (c.given) env = std::make_unique<ScopedEnv>("WINLAYER_SHOWWINDOW", c.given);
    HWND hwnd = MakeWindow(0, WS_POPUP, 0, 0, 20, 20);
    ShowWindow(hwnd, SW_SHOWDEFAULT);
    EXPECT_EQ(IsWindowVisible(hwnd) != FALSE, c.visible);
    EXPECT_EQ(x_->IsMapped(Xid(hwnd)), c.visible);
  }
}

TEST_F(WindowTest, ClickThroughEndsWhenAnotherProcessClearsTransparent) {
  // Another client's window below, the layered transparent one above it.
  Window below = x_->MakeWindow(300, 300, 200, 150, 0x336699, true);
  HWND hwnd = MakeWindow(kClickThroughExStyle, WS_POPUP, 300, 300, 200, 150);
  ShowWindow(hwnd, SW_SHOW);
  ASSERT_TRUE(SetLayeredWindowAttributes(hwnd, 0, 255, LWA_ALPHA));
  ASSERT_TRUE(x_->IsShown(Xid(hwnd)));
  std::vector<Window> stack = x_->Stack();
  ASSERT_GT(std::find(stack.begin(), stack.end(), Xid(hwnd)), std::find(stack.begin(), stack.end(), below));

  x_->MoveTo(340, 350);
  x_->Button(1, true);
  x_->Button(1, false);
  int x = -1, y = -1;
  ASSERT_TRUE(x_->WaitForButtonPress(below, &x, &y, std::chrono::milliseconds(5000)));
  EXPECT_EQ(x, 40);
  EXPECT_EQ(y, 50);
  PumpPending();
  EXPECT_TRUE(Logged(WM_LBUTTONDOWN).empty());

  ASSERT_EQ(RunPeer({L"exstyle", HandleText(hwnd), L"0", L"0x20"}), 0u);
  EXPECT_EQ(static_cast<DWORD>(GetWindowLongW(hwnd, GWL_EXSTYLE)), kClickThroughExStyle & ~WS_EX_TRANSPARENT);
  x_->MoveTo(361, 372);
  x_->Button(1, true);
  x_->Button(1, false);
  ASSERT_TRUE(PumpUntil([] { return !Logged(WM_LBUTTONUP).empty(); }));
  auto downs = Logged(WM_LBUTTONDOWN, hwnd);
  ASSERT_EQ(downs.size(), 1u);
  EXPECT_EQ(GET_X_LPARAM(downs[0].lParam), 61);
  EXPECT_EQ(GET_Y_LPARAM(downs[0].lParam), 72);
  EXPECT_EQ(downs[0].wParam, static_cast<WPARAM>(MK_LBUTTON));
  EXPECT_EQ(Logged(WM_LBUTTONUP, hwnd)[0].wParam, 0u);

  // Transparent again, from this process: clicks pass through once more.
  SetWindowLongW(hwnd, GWL_EXSTYLE, GetWindowLongW(hwnd, GWL_EXSTYLE) | WS_EX_TRANSPARENT);
  x_->Button(1, true);
  x_->Button(1, false);
  ASSERT_TRUE(x_->WaitForButtonPress(below, &x, &y, std::chrono::milliseconds(5000)));
  EXPECT_EQ(x, 61);
}

TEST_F(WindowTest, TransparentAloneDoesNotPassClicksThrough) {
  Window below = x_->MakeWindow(500, 100, 100, 100, 0x996633, true);
  HWND hwnd = MakeWindow(WS_EX_TRANSPARENT | WS_EX_TOPMOST, WS_POPUP, 500, 100, 100, 100);
  ShowWindow(hwnd, SW_SHOW);
  x_->MoveTo(520, 130);
  x_->Button(1, true);
  x_->Button(1, false);
  ASSERT_TRUE(PumpUntil([] { return !Logged(WM_LBUTTONUP).empty(); }));
  EXPECT_EQ(Logged(WM_LBUTTONDOWN, hwnd).size(), 1u);
  int x, y;
  EXPECT_FALSE(x_->WaitForButtonPress(below, &x, &y, std::chrono::milliseconds(0)));
}

TEST_F(WindowTest, MoveByAnotherClientArrivesThroughTheQueue) {
  HWND hwnd = MakeWindow(0, WS_POPUP, 10, 10, 100, 100);
  ShowWindow(hwnd, SW_SHOW);
  PumpPending();
  g_log.clear();
  XMoveResizeWindow(x_->display(), Xid(hwnd), 222, 111, 120, 90);
  XSync(x_->display(), False);
  EXPECT_TRUE(Logged(WM_WINDOWPOSCHANGED).empty());  // nothing before the queue is read
  DWORD woken = MsgWaitForMultipleObjects(0, nullptr, FALSE, 5000, QS_SENDMESSAGE);
  EXPECT_EQ(woken, WAIT_OBJECT_0);
  ASSERT_TRUE(PumpUntil([&] { return !Logged(WM_WINDOWPOSCHANGED, hwnd).empty(); }));
  ExpectLastChangeTo(hwnd, 222, 111, 120, 90);
}

TEST_F(WindowTest, TopmostWindowStaysAboveWindowsMappedLater) {
  HWND hwnd = MakeWindow(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, WS_POPUP, 700, 500, 100, 100);
  ShowWindow(hwnd, SW_SHOW);
  Window later = x_->MakeWindow(690, 490, 120, 120, 0xff0000, true);
  auto above = [&] {
    std::vector<Window> stack = x_->Stack();
    return std::find(stack.begin(), stack.end(), Xid(hwnd)) > std::find(stack.begin(), stack.end(), later);
  };
  EXPECT_TRUE(PumpUntil(above));
  // An ordinary window of this process brought to the top stays below it.
  HWND ordinary = MakeWindow(WS_EX_TOOLWINDOW, WS_POPUP, 700, 500, 50, 50);
  ShowWindow(ordinary, SW_SHOW);
  SetWindowPos(ordinary, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  std::vector<Window> stack = x_->Stack();
  EXPECT_GT(std::find(stack.begin(), stack.end(), Xid(hwnd)), std::find(stack.begin(), stack.end(), Xid(ordinary)));
  XDestroyWindow(x_->display(), later);
  XSync(x_->display(), False);
}

// The window's place and size as the X server has them.
RECT ServerRect(Display* display, Window window) {
  Window root;
  int x = 0, y = 0;
  unsigned int width = 0, height = 0, border, depth;
  XGetGeometry(display, window, &root, &x, &y, &width, &height, &border, &depth);
  return {x, y, x + static_cast<int>(width), y + static_cast<int>(height)};
}

bool SameRect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

TEST_F(WindowTest, PlacesBeyondWhatXCarriesAreClampedNeverWrapped) {
  // X carries positions as INT16 and sizes as CARD16: the window lands as
  // near as X allows, and what the program is told is where it really is.
  struct Case {
    int x, y, cx, cy;
    RECT expected;
  };
  const Case cases[] = {
      {40000, 40000, 10, 10, {32767, 32767, 32777, 32777}},
      {65636, 65636, 10, 10, {32767, 32767, 32777, 32777}},
      {-32769, 0, 10, 10, {-32768, 0, -32758, 10}},
      {-70000, -70000, 10, 10, {-32768, -32768, -32758, -32758}},
      {100, 100, 70000, 2, {100, 100, 65635, 102}},
      {100, 100, 65536, 65536, {100, 100, 65635, 65635}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.cx << "x" << c.cy);
    HWND created = MakeWindow(0, WS_POPUP, c.x, c.y, c.cx, c.cy);
    ASSERT_NE(created, nullptr);
    RECT rect = {};
    ASSERT_TRUE(GetWindowRect(created, &rect));
    EXPECT_TRUE(SameRect(ServerRect(x_->display(), Xid(created)), c.expected));
    EXPECT_TRUE(SameRect(rect, c.expected));

    HWND moved = MakeWindow(0, WS_POPUP, 0, 0, 10, 10);
    ShowWindow(moved, SW_SHOWNA);
    // Twice: the second call finds the window where the first left it, a
    // call that changes nothing, and tells the procedure nothing.
    for (int round = 0; round < 2; ++round) {
      g_log.clear();
      ASSERT_TRUE(SetWindowPos(moved, nullptr, c.x, c.y, c.cx, c.cy, SWP_NOZORDER | SWP_NOACTIVATE));
      RECT server = ServerRect(x_->display(), Xid(moved));
      EXPECT_TRUE(SameRect(server, c.expected));
      ASSERT_TRUE(GetWindowRect(moved, &rect));
      EXPECT_TRUE(SameRect(rect, c.expected));
      std::vector<Recorded> changed = Logged(WM_WINDOWPOSCHANGED, moved);
      if (round == 1) {
        EXPECT_TRUE(changed.empty());
        continue;
      }
      ASSERT_FALSE(changed.empty());
      const WINDOWPOS& pos = changed.back().pos;
      EXPECT_TRUE(SameRect({pos.x, pos.y, pos.x + pos.cx, pos.y + pos.cy}, c.expected));
    }
  }
}

TEST_F(WindowTest, TheTopmostBandHoldsAgainstRaisesAndTheLastRaisedTopmostWindowWins) {
  HWND first = MakeWindow(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, WS_POPUP, 600, 400, 100, 100);
  ShowWindow(first, SW_SHOWNA);
  Window ordinary = x_->MakeWindow(580, 380, 150, 150, 0x00ff00, true);
  auto index = [&](Window window) {
    std::vector<Window> stack = x_->Stack();
    return std::find(stack.begin(), stack.end(), window) - stack.begin();
  };
  EXPECT_TRUE(PumpUntil([&] { return index(Xid(first)) > index(ordinary); }));
  // Raised again later by its client (a restacking, not a mapping).
  XRaiseWindow(x_->display(), ordinary);
  XSync(x_->display(), False);
  EXPECT_TRUE(PumpUntil([&] { return index(Xid(first)) > index(ordinary); }));

  // A second topmost window shown later is above the first; the first,
  // raised again, is above it, and they stay so.
  HWND second = MakeWindow(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, WS_POPUP, 620, 420, 100, 100);
  ShowWindow(second, SW_SHOWNA);
  EXPECT_GT(index(Xid(second)), index(Xid(first)));
  ASSERT_TRUE(SetWindowPos(first, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE));
  PumpPending();
  EXPECT_EQ(x_->Stack().back(), Xid(first));
  EXPECT_GT(index(Xid(second)), index(ordinary));

  // Out of the band: below every topmost window, above the ordinary ones,
  // whether this process, which keeps the band, asks for it, or another one
  // that reads the stacking order from the server.
  ASSERT_TRUE(SetWindowPos(second, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE));
  PumpPending();
  EXPECT_LT(index(Xid(second)), index(Xid(first)));
  EXPECT_GT(index(Xid(second)), index(ordinary));
  EXPECT_EQ(GetWindowLongW(second, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
  ASSERT_TRUE(SetWindowPos(second, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE));
  ASSERT_EQ(x_->Stack().back(), Xid(second));
  ASSERT_EQ(RunPeer({L"not-topmost", HandleText(second)}), 0u);
  PumpPending();
  EXPECT_LT(index(Xid(second)), index(Xid(first)));
  EXPECT_GT(index(Xid(second)), index(ordinary));
  EXPECT_EQ(GetWindowLongW(second, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
  XDestroyWindow(x_->display(), ordinary);
  XSync(x_->display(), False);
}

}  // namespace

// What winlayer believes of the other clients of its X display: posted
// messages that arrive as raw ClientMessages, events that a client made up
// (SendEvent), a window that another client destroys, and a server that
// another client grabs.
#include <atomic>
#include <thread>

#include "user_x11_fixture.h"

using namespace testing_support;
using namespace user_testing;

namespace {

using XTrustTest = XUserTest;

// A posted message as winlayer carries it between processes, sent by the
// test's own client, which may put anything into it.
void SendRawMessage(Display* display, Window window, UINT message, uint64_t wParam, uint64_t lParam) {
  XEvent event = {};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "_WINLAYER_MESSAGE", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(message);
  event.xclient.data.l[1] = static_cast<long>(wParam & 0xFFFFFFFF);
  event.xclient.data.l[2] = static_cast<long>(wParam >> 32);
  event.xclient.data.l[3] = static_cast<long>(lParam & 0xFFFFFFFF);
  event.xclient.data.l[4] = static_cast<long>(lParam >> 32);
  XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
}

// A message of the application's range sent after everything else: once it
// has arrived, so has what the same client sent before it.
constexpr UINT kBarrier = WM_APP + 7;

bool BarrierArrived(HWND hwnd) { return !Logged(kBarrier, hwnd).empty(); }

uint64_t Address(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

TEST_F(XTrustTest, PostedMessagesFromOtherClientsNeverReachMemory) {
  HWND hwnd = MakeWindow(0, WS_POPUP, 10, 10, 40, 40, L"own title");
  Window xid = Xid(hwnd);
  PumpPending();
  g_log.clear();  // the creation's own messages
  wchar_t buffer[64] = L"untouched";
  const char secret[] = "never to be read by another client";
  struct Case {
    UINT message;
    uint64_t wParam;
    uint64_t lParam;
  };
  const Case kCases[] = {
      {WM_GETTEXT, 64, Address(buffer)},      // would write the title over this process's memory
      {WM_SETTEXT, 0, Address(secret)},       // would copy this process's memory into the title
      {WM_WINDOWPOSCHANGED, 0, 0x10},         // would read a structure at a wild address
      {WM_WINDOWPOSCHANGING, 0, 0x10},
      {WM_STYLECHANGED, 0, 0x10},
      {WM_NCCREATE, 0, 0x10},
      {WM_CREATE, 0, Address(buffer)},
  };
  for (const Case& c : kCases) SendRawMessage(x_->display(), xid, c.message, c.wParam, c.lParam);
  SendRawMessage(x_->display(), xid, kBarrier, 0xFEDCBA9876543210ULL, 0x0123456789ABCDEFULL);
  ASSERT_TRUE(PumpUntil([&] { return BarrierArrived(hwnd); }));

  for (const Case& c : kCases) EXPECT_TRUE(Logged(c.message, hwnd).empty()) << c.message;
  EXPECT_STREQ(buffer, L"untouched");
  EXPECT_EQ(x_->StringProperty(xid, "_NET_WM_NAME"), "own title");
  // The application's own messages come whole, parameters as sent.
  EXPECT_EQ(Logged(kBarrier, hwnd)[0].wParam, static_cast<WPARAM>(0xFEDCBA9876543210ULL));
  EXPECT_EQ(Logged(kBarrier, hwnd)[0].lParam, static_cast<LPARAM>(0x0123456789ABCDEFULL));
}

// Only the server's own events are believed: a client may send any event to
// any window (X protocol, SendEvent), and the server marks what it passes on.
TEST_F(XTrustTest, EventsThatAnotherClientMadeUpAreNotBelieved) {
  HWND hwnd = MakeWindow(0, WS_POPUP, 10, 10, 40, 40);
  Window xid = Xid(hwnd);
  PumpPending();
  size_t before = g_log.size();
  Display* display = x_->display();

  XEvent destroyed = {};
  destroyed.xdestroywindow.type = DestroyNotify;
  destroyed.xdestroywindow.event = xid;
  destroyed.xdestroywindow.window = xid;
  XSendEvent(display, xid, False, StructureNotifyMask, &destroyed);
  XEvent configured = {};
  configured.xconfigure.type = ConfigureNotify;
  configured.xconfigure.event = xid;
  configured.xconfigure.window = xid;
  configured.xconfigure.x = 300;
  configured.xconfigure.y = 200;
  configured.xconfigure.width = 5;
  configured.xconfigure.height = 5;
  XSendEvent(display, xid, False, StructureNotifyMask, &configured);
  XEvent exposed = {};
  exposed.xexpose.type = Expose;
  exposed.xexpose.window = xid;
  exposed.xexpose.width = 20;
  exposed.xexpose.height = 20;
  XSendEvent(display, xid, False, ExposureMask, &exposed);
  XEvent pressed = {};
  pressed.xbutton.type = ButtonPress;
  pressed.xbutton.window = xid;
  pressed.xbutton.root = x_->root();
  pressed.xbutton.button = Button1;
  pressed.xbutton.x = 5;
  pressed.xbutton.y = 5;
  pressed.xbutton.same_screen = True;
  XSendEvent(display, xid, False, ButtonPressMask, &pressed);
  SendRawMessage(display, xid, kBarrier, 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return BarrierArrived(hwnd); }));

  std::vector<UINT> heard;
  for (size_t i = before; i < g_log.size(); ++i) heard.push_back(g_log[i].message);
  EXPECT_EQ(heard, std::vector<UINT>{kBarrier});
  // The window is still this process's own, where the server says it is.
  SetLastError(0);
  EXPECT_EQ(SetWindowLongPtrW(hwnd, GWLP_USERDATA, 5), 0);
  EXPECT_EQ(GetLastError(), 0u);
  RECT rect = {};
  ASSERT_TRUE(GetWindowRect(hwnd, &rect));
  EXPECT_EQ(rect.left, 10);
  EXPECT_EQ(rect.right, 50);
}

// A window goes as it goes on Windows, whoever destroys it: its procedure
// hears WM_DESTROY and then WM_NCDESTROY on its own thread, and its timers
// and queued messages go with it.
TEST_F(XTrustTest, AWindowThatAnotherClientDestroysHearsItsDestruction) {
  HWND hwnd = MakeWindow(0, WS_POPUP, 10, 10, 40, 40);
  ShowWindow(hwnd, SW_SHOW);
  ASSERT_NE(SetTimer(hwnd, 3, 20, nullptr), 0u);
  ASSERT_TRUE(PostMessageW(hwnd, WM_USER + 3, 0, 0));
  XDestroyWindow(x_->display(), Xid(hwnd));
  XSync(x_->display(), False);

  ASSERT_TRUE(PumpUntil([&] { return !Logged(WM_NCDESTROY, hwnd).empty(); }));
  std::vector<UINT> last;
  for (const Recorded& entry : g_log) {
    if (entry.message == WM_DESTROY || entry.message == WM_NCDESTROY) last.push_back(entry.message);
  }
  EXPECT_EQ(last, (std::vector<UINT>{WM_DESTROY, WM_NCDESTROY}));
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_FALSE(KillTimer(hwnd, 3));
  // Nothing more comes for it.
  size_t after = g_log.size();
  PumpUntil([] { return false; }, std::chrono::milliseconds(100));
  for (size_t i = after; i < g_log.size(); ++i) EXPECT_NE(g_log[i].hwnd, hwnd) << g_log[i].message;
}

// Another client that grabs the server holds back every reply to this
// process. A window call then fails (or comes late), never hangs: the first
// wait ends at its bound, the next ones at once, until the server answers.
TEST_F(XTrustTest, AServerGrabByAnotherClientCostsFailedCallsNeverAHang) {
  HWND hwnd = MakeWindow(0, WS_POPUP, 10, 10, 40, 40);
  RECT rect = {};
  ASSERT_TRUE(GetWindowRect(hwnd, &rect));
  XGrabServer(x_->display());
  XSync(x_->display(), False);

  // Should the calls wait for the grab, another thread ends it after a
  // while, so that the test fails instead of hanging.
  std::atomic<bool> returned{false};
  std::atomic<bool> rescued{false};
  std::thread rescuer([&] {
    if (WaitUntil([&] { return returned.load(); }, std::chrono::milliseconds(20000))) return;
    rescued = true;
    XUngrabServer(x_->display());
    XSync(x_->display(), False);
  });
  BOOL moved = SetWindowPos(hwnd, nullptr, 30, 30, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  BOOL read = GetWindowRect(hwnd, &rect);
  returned = true;
  rescuer.join();
  if (!rescued) {
    XUngrabServer(x_->display());
    XSync(x_->display(), False);
  }
  EXPECT_FALSE(rescued) << "the calls waited for the grab to end";
  EXPECT_FALSE(moved);
  EXPECT_FALSE(read);

  // Once the server answers again, so do the calls; the move it carried out
  // late is where the window now is.
  EXPECT_TRUE(WaitUntil([&] { return GetWindowRect(hwnd, &rect) && rect.left == 30; }, std::chrono::milliseconds(10000)));
  EXPECT_TRUE(SetWindowPos(hwnd, nullptr, 50, 40, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE));
  ASSERT_TRUE(GetWindowRect(hwnd, &rect));
  EXPECT_EQ(rect.left, 50);
}

}  // namespace

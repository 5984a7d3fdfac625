// Message queues as a program sees them: the wait over events and the
// queue; retrieval order and filters; timers; sending and posting, also from
// another process.
#include <atomic>
#include <thread>

#include "user_fixture.h"

using namespace testing_support;
using namespace user_testing;

namespace {

using MessageTest = UserTest;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TEST_F(MessageTest, WaitEndsForTheEventsAndForQueuedKindsInTheMask) {
  HWND hwnd = MakeWindow(0, WS_POPUP, 900, 50, 100, 100);
  ShowWindow(hwnd, SW_SHOW);
  GdiFlush();  // a round trip: every event of the show has been read
  PumpPending();
  ValidateRect(hwnd, nullptr);
  HANDLE events[2] = {CreateEventW(nullptr, FALSE, FALSE, nullptr), CreateEventW(nullptr, FALSE, FALSE, nullptr)};

  struct Case {
    const char* name;
    std::function<void()> cause;  // makes something wait
    DWORD mask;
    DWORD expected;  // WAIT_TIMEOUT when the wait must not end
  };
  const Case cases[] = {
      {"first event", [&] { SetEvent(events[0]); }, QS_ALLINPUT, WAIT_OBJECT_0},
      {"second event", [&] { SetEvent(events[1]); }, QS_ALLINPUT, WAIT_OBJECT_0 + 1},
      {"posted message", [&] { PostMessageW(hwnd, WM_USER, 0, 0); }, QS_POSTMESSAGE, WAIT_OBJECT_0 + 2},
      {"posted message, not in the mask", [&] { PostMessageW(hwnd, WM_USER, 0, 0); }, QS_TIMER | QS_INPUT,
       WAIT_TIMEOUT},
      {"thread message", [&] { PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0); }, QS_POSTMESSAGE,
       WAIT_OBJECT_0 + 2},
      {"pending quit", [&] { PostQuitMessage(3); }, QS_POSTMESSAGE, WAIT_OBJECT_0 + 2},
      {"pending quit, not in the mask", [&] { PostQuitMessage(3); }, QS_PAINT, WAIT_TIMEOUT},
      {"paint", [&] { InvalidateRect(hwnd, nullptr, FALSE); }, QS_PAINT, WAIT_OBJECT_0 + 2},
      {"paint, not in the mask", [&] { InvalidateRect(hwnd, nullptr, FALSE); }, QS_POSTMESSAGE | QS_TIMER,
       WAIT_TIMEOUT},
      {"due timer", [&] { SetTimer(hwnd, 1, 30, nullptr); }, QS_TIMER, WAIT_OBJECT_0 + 2},
      {"due timer, not in the mask", [&] { SetTimer(hwnd, 1, 30, nullptr); }, QS_POSTMESSAGE, WAIT_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.cause();
    int64_t start = NowMs();
    DWORD timeout = c.expected == WAIT_TIMEOUT ? 300 : 5000;
    EXPECT_EQ(MsgWaitForMultipleObjects(2, events, FALSE, timeout, c.mask), c.expected);
    if (c.expected == WAIT_TIMEOUT) {
      EXPECT_GE(NowMs() - start, 290);
    }
    // Clean up for the next case: everything the case left.
    KillTimer(hwnd, 1);
    PumpPending();
    ValidateRect(hwnd, nullptr);
  }
  CloseHandle(events[0]);
  CloseHandle(events[1]);
}

TEST_F(MessageTest, PostFromAnotherThreadWakesAnInfiniteWait) {
  std::atomic<bool> waiting{false};
  DWORD self = GetCurrentThreadId();
  std::thread poster([&] {
    while (!waiting.load()) std::this_thread::yield();
    PostThreadMessageW(self, WM_APP, 9, 0);
  });
  waiting.store(true);
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_POSTMESSAGE), WAIT_OBJECT_0);
  poster.join();
  MSG message;
  ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(message.message, static_cast<UINT>(WM_APP));
  EXPECT_EQ(message.wParam, 9u);
}

TEST_F(MessageTest, MessagesComeInWindowsOrder) {
  HWND hwnd = MakeWindow(0, WS_POPUP, 900, 300, 100, 100);
  ShowWindow(hwnd, SW_SHOW);
  PumpPending();
  // A due timer, a paint, a quit and two posted messages all wait.
  SetTimer(hwnd, 4, 10, nullptr);
  ASSERT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 5000, QS_TIMER), WAIT_OBJECT_0);
  InvalidateRect(hwnd, nullptr, FALSE);
  PostQuitMessage(0);
  PostMessageW(hwnd, WM_USER + 1, 0, 0);
  PostMessageW(hwnd, WM_USER + 2, 0, 0);

  std::vector<UINT> order = TakeMessagesInOrder(hwnd, 4);
  // The posted ones first, the quit once they are gone, then paint, then
  // the timer.
  std::vector<UINT> expected = {WM_USER + 1, WM_USER + 2, WM_QUIT, WM_PAINT, WM_TIMER};
  EXPECT_EQ(order, expected);
}

TEST_F(MessageTest, PeekHonoursWindowRangeAndRemoveOptions) {
  HWND first = MakeWindow(0, WS_POPUP, 0, 0, 10, 10);
  HWND second = MakeWindow(0, WS_POPUP, 0, 0, 10, 10);
  struct Case {
    const char* name;
    HWND filter;
    UINT low, high;
    std::vector<UINT> expected;  // messages taken, in order
  };
  const Case cases[] = {
      {"everything", nullptr, 0, 0, {WM_USER, WM_USER + 1, WM_USER + 2, WM_APP}},
      {"one window", first, 0, 0, {WM_USER, WM_USER + 2}},
      {"thread messages", reinterpret_cast<HWND>(-1), 0, 0, {WM_APP}},
      {"a range", nullptr, WM_USER + 1, WM_USER + 2, {WM_USER + 1, WM_USER + 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PostMessageW(first, WM_USER, 0, 0);
    PostMessageW(second, WM_USER + 1, 0, 0);
    PostMessageW(first, WM_USER + 2, 0, 0);
    PostThreadMessageW(GetCurrentThreadId(), WM_APP, 0, 0);
    MSG message;
    // PM_NOREMOVE leaves the message for the next look.
    if (!c.expected.empty()) {
      ASSERT_TRUE(PeekMessageW(&message, c.filter, c.low, c.high, PM_NOREMOVE));
      EXPECT_EQ(message.message, c.expected[0]);
    }
    std::vector<UINT> taken;
    while (PeekMessageW(&message, c.filter, c.low, c.high, PM_REMOVE)) taken.push_back(message.message);
    EXPECT_EQ(taken, c.expected);
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    }
  }
  MSG message;
  SetLastError(0);
  EXPECT_FALSE(PeekMessageW(&message, reinterpret_cast<HWND>(0x1fffff1), 0, 0, PM_REMOVE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(MessageTest, QuitComesOnceAfterThePostedMessages) {
  PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0);
  PostQuitMessage(42);
  PostThreadMessageW(GetCurrentThreadId(), WM_USER + 1, 0, 0);
  MSG message;
  ASSERT_TRUE(GetMessageW(&message, nullptr, 0, 0));
  EXPECT_EQ(message.message, static_cast<UINT>(WM_USER));
  ASSERT_TRUE(GetMessageW(&message, nullptr, 0, 0));
  EXPECT_EQ(message.message, static_cast<UINT>(WM_USER + 1));
  EXPECT_FALSE(GetMessageW(&message, nullptr, 0, 0));
  EXPECT_EQ(message.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(message.wParam, 42u);
  EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST_F(MessageTest, TimersFireWhenDueOneAtATime) {
  HWND hwnd = MakeWindow(0, WS_POPUP, 0, 0, 10, 10);
  MSG message;
  // Replacing a timer of the same window and id starts it again.
  ASSERT_EQ(SetTimer(hwnd, 7, 100000, nullptr), 7u);
  ASSERT_EQ(SetTimer(hwnd, 7, 40, nullptr), 7u);
  int64_t start = NowMs();
  ASSERT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 5000, QS_TIMER), WAIT_OBJECT_0);
  EXPECT_GE(NowMs() - start, 35);
  EXPECT_LT(NowMs() - start, 2000);
  // Several periods overdue still make one WM_TIMER.
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  WaitForSingleObject(never, 150);  // lets three more periods pass
  CloseHandle(never);
  ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(message.message, static_cast<UINT>(WM_TIMER));
  EXPECT_EQ(message.hwnd, hwnd);
  EXPECT_EQ(message.wParam, 7u);
  EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
  EXPECT_TRUE(KillTimer(hwnd, 7));
  EXPECT_FALSE(KillTimer(hwnd, 7));
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_TIMER), static_cast<DWORD>(WAIT_TIMEOUT));

  // A thread timer: its own id, and no window.
  UINT_PTR id = SetTimer(nullptr, 0, 10, nullptr);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 5000, QS_TIMER), WAIT_OBJECT_0);
  ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(message.hwnd, nullptr);
  EXPECT_EQ(message.wParam, id);
  EXPECT_TRUE(KillTimer(nullptr, id));
}

std::vector<UINT_PTR> g_timerCalls;
void CALLBACK OnTimer(HWND, UINT message, UINT_PTR id, DWORD) {
  if (message == WM_TIMER) g_timerCalls.push_back(id);
}

TEST_F(MessageTest, DispatchCallsTheTimerProcedure) {
  HWND hwnd = MakeWindow(0, WS_POPUP, 0, 0, 10, 10);
  g_timerCalls.clear();
  ASSERT_EQ(SetTimer(hwnd, 3, 10, OnTimer), 3u);
  ASSERT_TRUE(PumpUntil([] { return !g_timerCalls.empty(); }));
  EXPECT_EQ(g_timerCalls[0], 3u);
  EXPECT_TRUE(Logged(WM_TIMER).empty());  // the procedure, not the window, got it
  KillTimer(hwnd, 3);
}

TEST_F(MessageTest, IdleWaitWithATimerDoesNotSpin) {
  UINT_PTR id = SetTimer(nullptr, 0, 100, nullptr);
  int returns = 0;
  int64_t end = NowMs() + 600;
  while (NowMs() < end) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(end - NowMs()), QS_ALLINPUT);
    ++returns;
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    }
  }
  KillTimer(nullptr, id);
  EXPECT_LE(returns, 8);  // six periods, and the end of the time
  EXPECT_GE(returns, 2);  // the timer did end waits
}

TEST_F(MessageTest, SendCallsTheProcedureOnItsOwnThread) {
  HWND hwnd = MakeWindow(0, WS_POPUP, 0, 0, 10, 10);
  EXPECT_EQ(SendMessageW(hwnd, WM_USER + 5, 1, 2), 0);
  ASSERT_EQ(Logged(WM_USER + 5).size(), 1u);  // called at once, no queue
  LRESULT fromThread = -1;
  size_t loggedBefore = g_log.size();
  std::atomic<bool> done{false};
  std::thread sender([&] {
    fromThread = SendMessageW(hwnd, WM_GETTEXTLENGTH, 0, 0);
    done.store(true);
  });
  // The window's thread answers while it pumps.
  ASSERT_TRUE(PumpUntil([&] { return done.load(); }));
  sender.join();
  EXPECT_EQ(fromThread, 11);  // "test window"
  EXPECT_EQ(g_log.size(), loggedBefore + 1);
}

TEST_F(MessageTest, PostFromAnotherProcessArrivesAsTheSameMessage) {
  HWND hwnd = MakeWindow(0, WS_POPUP, 0, 0, 10, 10);
  ASSERT_EQ(RunPeer({L"post", HandleText(hwnd), L"0x8123", L"0x123456789a", L"-7"}), 0u);
  ASSERT_TRUE(PumpUntil([] { return !Logged(0x8123).empty(); }));
  const Recorded got = Logged(0x8123)[0];
  EXPECT_EQ(got.hwnd, hwnd);
  EXPECT_EQ(got.wParam, static_cast<WPARAM>(0x123456789aULL));
  EXPECT_EQ(got.lParam, -7);
}

// A message below WM_USER whose parameters point at memory cannot be
// posted, to a window of this thread or of another process: the receiver
// would read the sender's memory after the call had returned, or addresses
// that mean nothing in its own process. Such messages take SendMessage.
TEST_F(MessageTest, MessagesThatCarryPointersAreNotPosted) {
  HWND hwnd = MakeWindow(0, WS_POPUP, 0, 0, 10, 10, L"kept");
  PumpPending();
  g_log.clear();  // the creation's own messages
  wchar_t buffer[16] = L"untouched";
  const UINT kPointerMessages[] = {WM_CREATE,           WM_SETTEXT,       WM_GETTEXT,      WM_GETMINMAXINFO,
                                   WM_WINDOWPOSCHANGING, WM_WINDOWPOSCHANGED, WM_COPYDATA, WM_STYLECHANGING,
                                   WM_STYLECHANGED,     WM_NCCREATE,      WM_NCCALCSIZE};
  for (UINT message : kPointerMessages) {
    SCOPED_TRACE(message);
    SetLastError(0);
    EXPECT_FALSE(PostMessageW(hwnd, message, 16, reinterpret_cast<LPARAM>(buffer)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MESSAGE_SYNC_ONLY));
  }
  std::wstring address = std::to_wstring(reinterpret_cast<uintptr_t>(buffer));
  EXPECT_EQ(RunPeer({L"post-refused", HandleText(hwnd), L"0x000D", L"16", address}), 0u);
  EXPECT_EQ(RunPeer({L"post-refused", HandleText(hwnd), L"0x0047", L"0", L"16"}), 0u);

  // The same numbers without pointers, and the application's own range, go.
  ASSERT_TRUE(PostMessageW(hwnd, WM_GETTEXTLENGTH, 0, 0));
  ASSERT_TRUE(PostMessageW(hwnd, WM_USER + 1, 16, reinterpret_cast<LPARAM>(buffer)));
  ASSERT_TRUE(PumpUntil([] { return !Logged(WM_USER + 1).empty(); }));
  for (UINT message : kPointerMessages) EXPECT_TRUE(Logged(message, hwnd).empty()) << message;
  EXPECT_EQ(Logged(WM_GETTEXTLENGTH, hwnd).size(), 1u);
  EXPECT_STREQ(buffer, L"untouched");
}

}  // namespace

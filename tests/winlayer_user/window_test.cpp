// Classes and windows: registration, creation and destruction, styles and
// layering as other processes see and change them, click-through, position
// changes and the topmost band, against a real X server.

#include <fstream>
#include <map>
#include <sstream>

#include "user_fixture.h"

using namespace testing_support;
using namespace user_testing;

namespace {

constexpr DWORD kClickThroughExStyle = WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT | WS_EX_TOPMOST;

Window Xid(HWND hwnd) { return static_cast<Window>(reinterpret_cast<uintptr_t>(hwnd)); }

// key=value lines of a file.
std::map<std::string, std::string> ReadPairs(const std::string& path) {
  std::map<std::string, std::string> pairs;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t equals = line.find('=');
    if (equals != std::string::npos) pairs[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return pairs;
}

using WindowTest = UserTest;

TEST_F(WindowTest, ClassRegistrationFollowsWindowsRules) {
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof wc - 1;
  wc.lpfnWndProc = RecordingProc;
  wc.lpszClassName = L"RegistrationClass";
  SetLastError(0);
  EXPECT_EQ(RegisterClassExW(&wc), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  wc.cbSize = sizeof wc;
  ATOM atom = RegisterClassExW(&wc);
  EXPECT_NE(atom, 0);
  wc.lpszClassName = L"REGISTRATIONCLASS";  // class names compare without case
  EXPECT_EQ(RegisterClassExW(&wc), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));

  SetLastError(0);
  EXPECT_EQ(CreateWindowExW(0, L"NoSuchClass", L"x", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));

  HWND byAtom = CreateWindowExW(0, MAKEINTATOM(atom), L"by atom", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                                nullptr);
  ASSERT_NE(byAtom, nullptr);
  WCHAR name[64];
  EXPECT_EQ(GetClassNameW(byAtom, name, 64), 17);
  EXPECT_STREQ(name, L"RegistrationClass");
  EXPECT_TRUE(DestroyWindow(byAtom));
}

TEST_F(WindowTest, CreationSendsNcCreateThenCreateAndPublishesTheWindow) {
  int parameter = 0;
  HWND hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, kClassName, L"Créé", WS_POPUP, 31, 42, 153, 64, nullptr, nullptr,
                              GetModuleHandleW(nullptr), &parameter);
  ASSERT_NE(hwnd, nullptr);
  windows_.push_back(hwnd);
  ASSERT_GE(g_log.size(), 2u);
  EXPECT_EQ(g_log[0].message, static_cast<UINT>(WM_NCCREATE));
  EXPECT_EQ(g_log[1].message, static_cast<UINT>(WM_CREATE));
  const CREATESTRUCTW& create = g_log[1].create;
  EXPECT_EQ(create.lpCreateParams, &parameter);
  EXPECT_EQ(create.x, 31);
  EXPECT_EQ(create.y, 42);
  EXPECT_EQ(create.cx, 153);
  EXPECT_EQ(create.cy, 64);
  EXPECT_EQ(static_cast<DWORD>(create.style), static_cast<DWORD>(WS_POPUP));
  EXPECT_EQ(create.dwExStyle, static_cast<DWORD>(WS_EX_TOOLWINDOW));
  EXPECT_STREQ(create.lpszClass, kClassName);

  // The handle is the X window, undecorated and placed as asked.
  Window xid = Xid(hwnd);
  EXPECT_TRUE(x_->OverrideRedirect(xid));
  EXPECT_FALSE(x_->IsMapped(xid));
  RECT rect;
  ASSERT_TRUE(GetWindowRect(hwnd, &rect));
  EXPECT_EQ(rect.left, 31);
  EXPECT_EQ(rect.top, 42);
  EXPECT_EQ(rect.right, 31 + 153);
  EXPECT_EQ(rect.bottom, 42 + 64);
  ASSERT_TRUE(GetClientRect(hwnd, &rect));
  EXPECT_EQ(rect.right, 153);
  EXPECT_EQ(rect.bottom, 64);

  // Class, title and process for other X clients (ICCCM, EWMH).
  std::string wmClass = x_->StringProperty(xid, "WM_CLASS");
  EXPECT_EQ(wmClass, std::string("UserTestClass") + '\0' + "UserTestClass" + '\0');
  EXPECT_EQ(x_->StringProperty(xid, "_NET_WM_NAME"), "Créé");
  uint32_t pid = 0;
  ASSERT_TRUE(x_->CardinalProperty(xid, "_NET_WM_PID", &pid));
  EXPECT_EQ(pid, GetCurrentProcessId());
  WCHAR title[16];
  EXPECT_EQ(GetWindowTextW(hwnd, title, 16), 4);
  EXPECT_STREQ(title, L"Créé");
  EXPECT_EQ(GetWindowTextW(hwnd, title, 3), 2);  // cut to the buffer
  EXPECT_STREQ(title, L"Cr");
}

TEST_F(WindowTest, CreateFailingInWmCreateDestroysTheWindow) {
  g_behaviour.createResult = -1;
  SetLastError(0);
  HWND hwnd = CreateWindowExW(0, kClassName, L"x", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(hwnd, nullptr);
  ASSERT_EQ(Logged(WM_CREATE).size(), 1u);
  HWND made = Logged(WM_CREATE)[0].hwnd;
  EXPECT_EQ(Logged(WM_DESTROY, made).size(), 1u);
  EXPECT_EQ(Logged(WM_NCDESTROY, made).size(), 1u);
  EXPECT_FALSE(IsWindow(made));
}

TEST_F(WindowTest, DestroyingSendsDestroyMessagesAndEndsTheWindowAndItsTimers) {
  struct Case {
    const char* name;
    bool byClose;
  };
  for (const Case& c : {Case{"DestroyWindow", false}, Case{"WM_CLOSE to DefWindowProcW", true}}) {
    SCOPED_TRACE(c.name);
    g_log.clear();
    HWND hwnd = MakeWindow(0, WS_POPUP, 0, 0, 50, 50);
    ASSERT_EQ(SetTimer(hwnd, 5, 10, nullptr), 5u);
    if (c.byClose) {
      EXPECT_EQ(SendMessageW(hwnd, WM_CLOSE, 0, 0), 0);
    } else {
      EXPECT_TRUE(DestroyWindow(hwnd));
    }
    std::vector<UINT> tail;
    for (const Recorded& entry : g_log) {
      if (entry.message == WM_DESTROY || entry.message == WM_NCDESTROY) tail.push_back(entry.message);
    }
    EXPECT_EQ(tail, (std::vector<UINT>{WM_DESTROY, WM_NCDESTROY}));
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_FALSE(KillTimer(hwnd, 5));
    EXPECT_TRUE(WaitUntil([&] { return !x_->IsMapped(Xid(hwnd)) && x_->Stack().end() == std::find(x_->Stack().begin(), x_->Stack().end(), Xid(hwnd)); }));
  }
}

TEST_F(WindowTest, CallsOnWhatIsNotAWindowFailWithInvalidWindowHandle) {
  // A window id that the server never gave out, and one that it did but
  // that has gone.
  HWND gone = MakeWindow(0, WS_POPUP, 0, 0, 10, 10);
  ASSERT_TRUE(DestroyWindow(gone));
  for (HWND hwnd : {reinterpret_cast<HWND>(0x1fffff3), gone}) {
    struct Call {
      const char* name;
      std::function<bool()> fails;
    };
    RECT rect;
    WCHAR text[8];
    DWORD pid;
    const Call calls[] = {
        {"IsWindow", [&] { return !IsWindow(hwnd); }},
        {"IsWindowVisible", [&] { return !IsWindowVisible(hwnd); }},
        {"GetWindowLongW", [&] { return GetWindowLongW(hwnd, GWL_EXSTYLE) == 0; }},
        {"SetWindowLongW", [&] { return SetWindowLongW(hwnd, GWL_EXSTYLE, 0) == 0; }},
        {"GetWindowRect", [&] { return !GetWindowRect(hwnd, &rect); }},
        {"SetWindowPos", [&] { return !SetWindowPos(hwnd, nullptr, 1, 1, 0, 0, SWP_NOSIZE | SWP_NOZORDER); }},
        {"ShowWindow", [&] { return !ShowWindow(hwnd, SW_SHOW); }},
        {"SetLayeredWindowAttributes", [&] { return !SetLayeredWindowAttributes(hwnd, 0, 255, LWA_ALPHA); }},
        {"PostMessageW", [&] { return !PostMessageW(hwnd, WM_USER, 0, 0); }},
        {"GetWindowTextW", [&] { return GetWindowTextW(hwnd, text, 8) == 0; }},
        {"GetWindowThreadProcessId", [&] { return GetWindowThreadProcessId(hwnd, &pid) == 0; }},
        {"DestroyWindow", [&] { return !DestroyWindow(hwnd); }},
    };
    for (const Call& call : calls) {
      SCOPED_TRACE(call.name);
      SetLastError(0);
      EXPECT_TRUE(call.fails());
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    }
  }
}

TEST_F(WindowTest, AnotherProcessReadsTheWindowAsWindowsWouldShowIt) {
  HWND hwnd = MakeWindow(WS_EX_TOOLWINDOW | WS_EX_TOPMOST, WS_POPUP, 64, 48, 200, 100, L"Described");
  ShowWindow(hwnd, SW_SHOW);
  TempDir dir;
  std::string file = dir.Child("describe.txt");
  ASSERT_EQ(RunPeer({L"describe", HandleText(hwnd), Widen(file)}), 0u);
  auto pairs = ReadPairs(file);
  char expected[32];
  snprintf(expected, sizeof expected, "%#x", static_cast<unsigned>(WS_POPUP | WS_VISIBLE));
  EXPECT_EQ(pairs["style"], expected);
  snprintf(expected, sizeof expected, "%#x", static_cast<unsigned>(WS_EX_TOOLWINDOW | WS_EX_TOPMOST));
  EXPECT_EQ(pairs["exstyle"], expected);
  EXPECT_EQ(pairs["visible"], "1");
  EXPECT_EQ(pairs["window"], "1");
  EXPECT_EQ(pairs["rect"], "64,48,264,148");
  EXPECT_EQ(pairs["title"], "Described");
  EXPECT_EQ(pairs["class"], "UserTestClass");
  EXPECT_EQ(pairs["thread"], std::to_string(GetCurrentThreadId()));
  EXPECT_EQ(pairs["pid"], std::to_string(GetCurrentProcessId()));
  EXPECT_EQ(pairs["found"], "1");
}

TEST_F(WindowTest, WindowOfAnotherProcessIsUsableUntilThatProcessDies) {
  TempDir dir;
  std::string file = dir.Child("hwnd.txt");
  Process peer({PeerPath(), L"own-window", Widen(file)});
  ASSERT_TRUE(peer.started());
  ASSERT_TRUE(WaitUntil([&] { return !ReadFileBytes(file).empty(); }, std::chrono::milliseconds(10000)));
  HWND hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(std::stoull(ReadFileBytes(file))));

  EXPECT_TRUE(IsWindow(hwnd));
  EXPECT_EQ(FindWindowW(L"peerwindowclass", L"Peer window"), hwnd);
  EXPECT_EQ(FindWindowW(nullptr, L"Peer window"), hwnd);
  EXPECT_EQ(FindWindowW(L"PeerWindowClass", L"Other title"), nullptr);
  WCHAR title[32];
  EXPECT_EQ(GetWindowTextW(hwnd, title, 32), 11);
  EXPECT_STREQ(title, L"Peer window");
  DWORD pid = 0;
  EXPECT_NE(GetWindowThreadProcessId(hwnd, &pid), 0u);
  EXPECT_EQ(pid, peer.pid());
  EXPECT_EQ(GetWindowLongW(hwnd, GWL_EXSTYLE), WS_EX_TOOLWINDOW);
  EXPECT_TRUE(PostMessageW(hwnd, WM_USER, 1, 2));

  peer.Kill();
  // The server destroys a client's windows when its connection closes.
  EXPECT_TRUE(WaitUntil([&] { return !IsWindow(hwnd); }));
  SetLastError(0);
  EXPECT_EQ(GetWindowLongW(hwnd, GWL_EXSTYLE), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_FALSE(PostMessageW(hwnd, WM_USER, 1, 2));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_EQ(FindWindowW(L"PeerWindowClass", nullptr), nullptr);
}

TEST_F(WindowTest, LayeredWindowIsShownOnlyOnceAnotherProcessGivesItsLayering) {
  HWND hwnd = MakeWindow(WS_EX_LAYERED | WS_EX_TOPMOST, WS_POPUP, 100, 100, 80, 60);
  Window xid = Xid(hwnd);
  EXPECT_FALSE(ShowWindow(hwnd, SW_SHOW));
  EXPECT_TRUE(IsWindowVisible(hwnd));
  EXPECT_FALSE(x_->IsMapped(xid));

  // Layering is only for layered windows.
  HWND plain = MakeWindow(0, WS_POPUP, 0, 0, 10, 10);
  SetLastError(0);
  EXPECT_FALSE(SetLayeredWindowAttributes(plain, 0, 128, LWA_ALPHA));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  ASSERT_EQ(RunPeer({L"layer", HandleText(hwnd), L"128"}), 0u);
  EXPECT_TRUE(x_->IsShown(xid));
  uint32_t opacity = 0;
  ASSERT_TRUE(x_->CardinalProperty(xid, "_NET_WM_WINDOW_OPACITY", &opacity));
  EXPECT_EQ(opacity, 0x80808080u);
  COLORREF key;
  BYTE alpha = 0;
  DWORD flags = 0;
  ASSERT_TRUE(GetLayeredWindowAttributes(hwnd, &key, &alpha, &flags));
  EXPECT_EQ(alpha, 128);
  EXPECT_EQ(flags, static_cast<DWORD>(LWA_ALPHA));

  // Hidden and shown again, the layering holds.
  ShowWindow(hwnd, SW_HIDE);
  EXPECT_FALSE(x_->IsMapped(xid));
  ShowWindow(hwnd, SW_SHOW);
  EXPECT_TRUE(x_->IsShown(xid));
}

// The owner shows the window while another process gives it its layering,
// both at once: whichever decides last must see both changes, every time.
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

TEST_F(WindowTest, PositionChangesReachTheProcedureBeforeTheCallReturns) {
  HWND hwnd = MakeWindow(WS_EX_TOOLWINDOW, WS_POPUP, 10, 20, 300, 200);
  struct Case {
    const char* name;
    std::function<void()> act;
    bool expectMessage;
    RECT expected;  // final left, top, right, bottom
  };
  const Case cases[] = {
      {"show", [&] { ShowWindow(hwnd, SW_SHOW); }, true, {10, 20, 310, 220}},
      {"show again", [&] { ShowWindow(hwnd, SW_SHOW); }, false, {10, 20, 310, 220}},
      {"move", [&] { SetWindowPos(hwnd, nullptr, 100, -50, 0, 0, SWP_NOSIZE | SWP_NOZORDER); }, true,
       {100, -50, 400, 150}},
      {"size only", [&] { SetWindowPos(hwnd, nullptr, 0, 0, 640, 480, SWP_NOMOVE | SWP_NOZORDER); }, true,
       {100, -50, 740, 430}},
      {"same place", [&] { SetWindowPos(hwnd, nullptr, 100, -50, 0, 0, SWP_NOSIZE | SWP_NOZORDER); }, false,
       {100, -50, 740, 430}},
      {"move and size", [&] { SetWindowPos(hwnd, HWND_TOP, 5, 6, 70, 80, 0); }, true, {5, 6, 75, 86}},
      {"hide", [&] { ShowWindow(hwnd, SW_HIDE); }, true, {5, 6, 75, 86}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_log.clear();
    c.act();
    auto changes = Logged(WM_WINDOWPOSCHANGED, hwnd);
    ASSERT_EQ(changes.size(), c.expectMessage ? 1u : 0u);
    if (c.expectMessage) {
      const WINDOWPOS& pos = changes[0].pos;
      EXPECT_EQ(pos.hwnd, hwnd);
      EXPECT_EQ(pos.x, c.expected.left);
      EXPECT_EQ(pos.y, c.expected.top);
      EXPECT_EQ(pos.cx, c.expected.right - c.expected.left);
      EXPECT_EQ(pos.cy, c.expected.bottom - c.expected.top);
    }
    RECT rect;
    ASSERT_TRUE(GetWindowRect(hwnd, &rect));
    EXPECT_EQ(rect.left, c.expected.left);
    EXPECT_EQ(rect.top, c.expected.top);
    EXPECT_EQ(rect.right, c.expected.right);
    EXPECT_EQ(rect.bottom, c.expected.bottom);
  }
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
  const WINDOWPOS pos = Logged(WM_WINDOWPOSCHANGED, hwnd).back().pos;
  EXPECT_EQ(pos.x, 222);
  EXPECT_EQ(pos.y, 111);
  EXPECT_EQ(pos.cx, 120);
  EXPECT_EQ(pos.cy, 90);
  // The default handling turns it into WM_MOVE and WM_SIZE.
  ASSERT_FALSE(Logged(WM_MOVE, hwnd).empty());
  EXPECT_EQ(Logged(WM_MOVE, hwnd).back().lParam, MAKELPARAM(222, 111));
  ASSERT_FALSE(Logged(WM_SIZE, hwnd).empty());
  EXPECT_EQ(Logged(WM_SIZE, hwnd).back().lParam, MAKELPARAM(120, 90));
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

}  // namespace

namespace {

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
    // Twice: the second call finds the window where the first left it, and
    // still tells the procedure where that is.
    for (int round = 0; round < 2; ++round) {
      g_log.clear();
      ASSERT_TRUE(SetWindowPos(moved, nullptr, c.x, c.y, c.cx, c.cy, SWP_NOZORDER | SWP_NOACTIVATE));
      RECT server = ServerRect(x_->display(), Xid(moved));
      EXPECT_TRUE(SameRect(server, c.expected));
      ASSERT_TRUE(GetWindowRect(moved, &rect));
      EXPECT_TRUE(SameRect(rect, c.expected));
      std::vector<Recorded> changed = Logged(WM_WINDOWPOSCHANGED, moved);
      ASSERT_FALSE(changed.empty()) << "round " << round;
      const WINDOWPOS& pos = changed.back().pos;
      EXPECT_TRUE(SameRect({pos.x, pos.y, pos.x + pos.cx, pos.y + pos.cy}, c.expected)) << "round " << round;
    }
  }
}

}  // namespace

namespace {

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

  // Out of the band: below every topmost window, above the ordinary ones.
  ASSERT_TRUE(SetWindowPos(second, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE));
  PumpPending();
  EXPECT_LT(index(Xid(second)), index(Xid(first)));
  EXPECT_GT(index(Xid(second)), index(ordinary));
  EXPECT_EQ(GetWindowLongW(second, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
  XDestroyWindow(x_->display(), ordinary);
  XSync(x_->display(), False);
}

}  // namespace

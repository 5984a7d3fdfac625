// Classes and windows as a program and its peers see them: registration,
// creation and destruction, errors on what is not a window, styles and
// layering read and changed by other processes, position changes and the
// topmost style.

#include <fstream>
#include <map>
#include <sstream>

#include "user_fixture.h"

using namespace testing_support;
using namespace user_testing;

namespace {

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

// The colour of the screen at a point.
COLORREF ScreenPixel(int x, int y) {
  HDC screen = GetDC(nullptr);
  COLORREF color = GetPixel(screen, x, y);
  ReleaseDC(nullptr, screen);
  return color;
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

  // A class that is not registered: no window, and an error to read (which
  // one, CreateWindowExW does not say).
  SetLastError(0);
  EXPECT_EQ(CreateWindowExW(0, L"NoSuchClass", L"x", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_NE(GetLastError(), 0u);

  HWND byAtom = CreateWindowExW(0, MAKEINTATOM(atom), L"by atom", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                                nullptr);
  ASSERT_NE(byAtom, nullptr);
  WCHAR name[64];
  EXPECT_EQ(GetClassNameW(byAtom, name, 64), 17);
  EXPECT_STREQ(name, L"RegistrationClass");
  EXPECT_TRUE(DestroyWindow(byAtom));
}

TEST_F(WindowTest, CreationSendsNcCreateThenCreateAndPlacesTheWindow) {
  int parameter = 0;
  HWND hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, kClassName, L"Créé", WS_POPUP, 31, 42, 153, 64, nullptr, nullptr,
                              GetModuleHandleW(nullptr), &parameter);
  ASSERT_NE(hwnd, nullptr);
  windows_.push_back(hwnd);
  // WM_NCCREATE comes before WM_CREATE, each once; the system may send
  // others around them (the size of the client area, say).
  auto at = [](UINT message) {
    return std::find_if(g_log.begin(), g_log.end(), [&](const Recorded& e) { return e.message == message; });
  };
  ASSERT_EQ(Logged(WM_NCCREATE).size(), 1u);
  ASSERT_EQ(Logged(WM_CREATE).size(), 1u);
  EXPECT_LT(at(WM_NCCREATE), at(WM_CREATE));
  EXPECT_EQ(at(WM_NCCREATE)->create.lpCreateParams, &parameter);
  const CREATESTRUCTW& create = at(WM_CREATE)->create;
  EXPECT_EQ(create.lpCreateParams, &parameter);
  EXPECT_EQ(create.x, 31);
  EXPECT_EQ(create.y, 42);
  EXPECT_EQ(create.cx, 153);
  EXPECT_EQ(create.cy, 64);
  EXPECT_EQ(static_cast<DWORD>(create.style), static_cast<DWORD>(WS_POPUP));
  EXPECT_EQ(create.dwExStyle, static_cast<DWORD>(WS_EX_TOOLWINDOW));
  EXPECT_EQ(at(WM_CREATE)->createClass, kClassName);

  EXPECT_FALSE(IsWindowVisible(hwnd));
  RECT rect;
  ASSERT_TRUE(GetWindowRect(hwnd, &rect));
  EXPECT_EQ(rect.left, 31);
  EXPECT_EQ(rect.top, 42);
  EXPECT_EQ(rect.right, 31 + 153);
  EXPECT_EQ(rect.bottom, 42 + 64);
  ASSERT_TRUE(GetClientRect(hwnd, &rect));
  EXPECT_EQ(rect.right, 153);
  EXPECT_EQ(rect.bottom, 64);

  WCHAR title[16];
  EXPECT_EQ(GetWindowTextW(hwnd, title, 16), 4);
  EXPECT_STREQ(title, L"Créé");
  EXPECT_EQ(GetWindowTextW(hwnd, title, 3), 2);  // cut to the buffer
  EXPECT_STREQ(title, L"Cr");
  DWORD pid = 0;
  EXPECT_EQ(GetWindowThreadProcessId(hwnd, &pid), GetCurrentThreadId());
  EXPECT_EQ(pid, GetCurrentProcessId());
}

TEST_F(WindowTest, CreateFailingInWmCreateDestroysTheWindow) {
  g_behaviour.createResult = -1;
  SetLastError(0);
  HWND hwnd = CreateWindowExW(0, kClassName, L"x", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(hwnd, nullptr);
  ASSERT_EQ(Logged(WM_CREATE).size(), 1u);
  HWND made = Logged(WM_CREATE)[0].hwnd;
  // The window is destroyed: it hears the last message of a window, and the
  // handle is gone.
  ASSERT_EQ(Logged(WM_NCDESTROY, made).size(), 1u);
  EXPECT_EQ(g_log.back().message, static_cast<UINT>(WM_NCDESTROY));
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
  }
}

TEST_F(WindowTest, CallsOnWhatIsNotAWindowFail) {
  // A handle that was never given out, and one that was but has gone.
  HWND gone = MakeWindow(0, WS_POPUP, 0, 0, 10, 10);
  ASSERT_TRUE(DestroyWindow(gone));
  for (HWND hwnd : {reinterpret_cast<HWND>(0x1fffff3), gone}) {
    SCOPED_TRACE(testing::Message() << "handle " << hwnd);
    struct Call {
      const char* name;
      std::function<bool()> fails;
      bool setsError;  // documented to leave the reason for GetLastError
    };
    RECT rect;
    WCHAR text[8];
    DWORD pid;
    const Call calls[] = {
        {"IsWindow", [&] { return !IsWindow(hwnd); }, false},
        {"IsWindowVisible", [&] { return !IsWindowVisible(hwnd); }, false},
        {"GetWindowLongW", [&] { return GetWindowLongW(hwnd, GWL_EXSTYLE) == 0; }, true},
        {"SetWindowLongW", [&] { return SetWindowLongW(hwnd, GWL_EXSTYLE, 0) == 0; }, true},
        {"GetWindowRect", [&] { return !GetWindowRect(hwnd, &rect); }, true},
        {"SetWindowPos", [&] { return !SetWindowPos(hwnd, nullptr, 1, 1, 0, 0, SWP_NOSIZE | SWP_NOZORDER); }, true},
        {"ShowWindow", [&] { return !ShowWindow(hwnd, SW_SHOW); }, false},
        {"SetLayeredWindowAttributes", [&] { return !SetLayeredWindowAttributes(hwnd, 0, 255, LWA_ALPHA); }, true},
        {"PostMessageW", [&] { return !PostMessageW(hwnd, WM_USER, 0, 0); }, true},
        // Zero also stands for an empty title, which is no error.
        {"GetWindowTextW", [&] { return GetWindowTextW(hwnd, text, 8) == 0; }, false},
        {"GetWindowThreadProcessId", [&] { return GetWindowThreadProcessId(hwnd, &pid) == 0; }, false},
        {"DestroyWindow", [&] { return !DestroyWindow(hwnd); }, true},
    };
    // Which error, the calls do not say; that there is one, those that
    // point to GetLastError do.
    for (const Call& call : calls) {
      SCOPED_TRACE(call.name);
      SetLastError(0);
      EXPECT_TRUE(call.fails());
      if (call.setsError) {
        EXPECT_NE(GetLastError(), 0u);
      }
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
  // A top-level window clips its siblings, whether asked to or not.
  snprintf(expected, sizeof expected, "%#x", static_cast<unsigned>(WS_POPUP | WS_VISIBLE | WS_CLIPSIBLINGS));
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

TEST_F(WindowTest, LayeredWindowTakesItsLayeringFromAnotherProcess) {
  HWND hwnd = MakeWindow(WS_EX_LAYERED | WS_EX_TOPMOST, WS_POPUP, 100, 100, 80, 60);
  EXPECT_FALSE(ShowWindow(hwnd, SW_SHOW));  // it was hidden before
  EXPECT_TRUE(IsWindowVisible(hwnd));

  // Layering is only for layered windows.
  HWND plain = MakeWindow(0, WS_POPUP, 0, 0, 10, 10);
  SetLastError(0);
  EXPECT_FALSE(SetLayeredWindowAttributes(plain, 0, 128, LWA_ALPHA));
  EXPECT_NE(GetLastError(), 0u);

  ASSERT_EQ(RunPeer({L"layer", HandleText(hwnd), L"128"}), 0u);
  COLORREF key;
  BYTE alpha = 0;
  DWORD flags = 0;
  ASSERT_TRUE(GetLayeredWindowAttributes(hwnd, &key, &alpha, &flags));
  EXPECT_EQ(alpha, 128);
  EXPECT_EQ(flags, static_cast<DWORD>(LWA_ALPHA));

  // Hidden and shown again, the layering holds.
  EXPECT_TRUE(ShowWindow(hwnd, SW_HIDE));
  EXPECT_FALSE(IsWindowVisible(hwnd));
  EXPECT_FALSE(ShowWindow(hwnd, SW_SHOW));
  EXPECT_TRUE(IsWindowVisible(hwnd));
  ASSERT_TRUE(GetLayeredWindowAttributes(hwnd, &key, &alpha, &flags));
  EXPECT_EQ(alpha, 128);
}

// SW_SHOWDEFAULT takes the show command that the starting process gave in
// its STARTUPINFO, and shows the window when none was given.
TEST_F(WindowTest, ShowDefaultFollowsTheStartingProcess) {
  struct Case {
    const char* name;
    bool given;
    WORD show;
    DWORD exitCode;  // 0: the peer's window was visible, 3: it was not
  };
  const Case cases[] = {
      {"none given", false, 0, 0},
      {"SW_SHOW", true, SW_SHOW, 0},
      {"SW_HIDE", true, SW_HIDE, 3},  // last: skipped under Wine
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.given && c.show == SW_HIDE) SKIP_UNDER_WINE("show_default_from_startup_info.cpp");
    std::wstring line = JoinArguments({PeerPath(), L"show-default"});
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    if (c.given) {
      startup.dwFlags = STARTF_USESHOWWINDOW;
      startup.wShowWindow = c.show;
    }
    PROCESS_INFORMATION peer = {};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &peer))
        << GetLastError();
    EXPECT_EQ(WaitForSingleObject(peer.hProcess, 10000), WAIT_OBJECT_0);
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(peer.hProcess, &code);
    EXPECT_EQ(code, c.exitCode);
    CloseHandle(peer.hProcess);
    CloseHandle(peer.hThread);
  }
}

// A layered window stays off the screen until it has its layering; given
// by another process, as a controlling process does, it appears.
TEST_F(WindowTest, LayeredWindowAppearsOnceAnotherProcessGivesItsLayering) {
  constexpr COLORREF kBand = RGB(0x21, 0x9c, 0x5a);
  constexpr int kLeft = 140, kTop = 120;
  g_behaviour.paintBand = true;
  g_behaviour.bandColor = kBand;
  HWND hwnd = MakeWindow(WS_EX_LAYERED | WS_EX_TOPMOST | WS_EX_TOOLWINDOW, WS_POPUP, kLeft, kTop, 80, 60);
  ShowWindow(hwnd, SW_SHOW);
  UpdateWindow(hwnd);
  PumpPending();
  EXPECT_NE(ScreenPixel(kLeft + 40, kTop + 30), kBand);

  SKIP_UNDER_WINE("layering_from_another_process.cpp");
  ASSERT_EQ(RunPeer({L"layer", HandleText(hwnd), L"255"}), 0u);
  EXPECT_TRUE(PumpUntil([&] { return ScreenPixel(kLeft + 40, kTop + 30) == kBand; }));
}

TEST_F(WindowTest, AnotherProcessChangesTheExtendedStyle) {
  constexpr DWORD kClickThrough = WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT | WS_EX_TOPMOST;
  HWND hwnd = MakeWindow(kClickThrough, WS_POPUP, 300, 300, 200, 150);
  ShowWindow(hwnd, SW_SHOW);
  ASSERT_TRUE(SetLayeredWindowAttributes(hwnd, 0, 255, LWA_ALPHA));
  PumpPending();
  g_log.clear();
  ASSERT_EQ(RunPeer({L"exstyle", HandleText(hwnd), L"0", L"0x20"}), 0u);
  EXPECT_EQ(static_cast<DWORD>(GetWindowLongW(hwnd, GWL_EXSTYLE)), kClickThrough & ~WS_EX_TRANSPARENT);
  // The window's procedure hears of the change.
  ASSERT_TRUE(PumpUntil([&] { return !Logged(WM_STYLECHANGED, hwnd).empty(); }));
  Recorded changed = Logged(WM_STYLECHANGED, hwnd)[0];
  EXPECT_EQ(static_cast<int>(changed.wParam), GWL_EXSTYLE);
  EXPECT_EQ(changed.styles.styleOld, kClickThrough);
  EXPECT_EQ(changed.styles.styleNew, kClickThrough & ~WS_EX_TRANSPARENT);

  // And this process sets it again: told once, with the change undone.
  g_log.clear();
  SetWindowLongW(hwnd, GWL_EXSTYLE, GetWindowLongW(hwnd, GWL_EXSTYLE) | WS_EX_TRANSPARENT);
  EXPECT_EQ(static_cast<DWORD>(GetWindowLongW(hwnd, GWL_EXSTYLE)), kClickThrough);
  GdiFlush();
  PumpPending();
  std::vector<Recorded> again = Logged(WM_STYLECHANGED, hwnd);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].styles.styleOld, kClickThrough & ~WS_EX_TRANSPARENT);
  EXPECT_EQ(again[0].styles.styleNew, kClickThrough);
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

// A place beyond the coordinates the system carries is cut to the nearest
// one it carries. Asked for again, it leaves the window where it stands:
// nothing changed, and the procedure hears nothing.
TEST_F(WindowTest, APlaceCutToWhereTheWindowStandsChangesNothing) {
  HWND hwnd = MakeWindow(WS_EX_TOOLWINDOW, WS_POPUP, 10, 20, 300, 200);
  ShowWindow(hwnd, SW_SHOWNA);
  for (int x : {40000, -40000}) {
    SCOPED_TRACE(x);
    ASSERT_TRUE(SetWindowPos(hwnd, nullptr, x, 20, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE));
    RECT first;
    ASSERT_TRUE(GetWindowRect(hwnd, &first));
    g_log.clear();
    ASSERT_TRUE(SetWindowPos(hwnd, nullptr, x, 20, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE));
    EXPECT_TRUE(Logged(WM_WINDOWPOSCHANGED, hwnd).empty());
    RECT again;
    ASSERT_TRUE(GetWindowRect(hwnd, &again));
    EXPECT_EQ(again.left, first.left);
    EXPECT_EQ(again.top, 20);
  }
}

// SetWindowLongW on a style tells the procedure: WM_STYLECHANGING with
// the proposed styles, which it may still change, then WM_STYLECHANGED
// with the old and the new.
TEST_F(WindowTest, StyleChangesAreToldToTheProcedure) {
  HWND hwnd = MakeWindow(WS_EX_TOOLWINDOW, WS_POPUP, 0, 0, 10, 10);
  const DWORD style = static_cast<DWORD>(GetWindowLongW(hwnd, GWL_STYLE));
  struct Case {
    const char* name;
    int index;
    DWORD before, asked;
    DWORD refused;  // taken out by the procedure in WM_STYLECHANGING
  };
  const Case cases[] = {
      {"extended style", GWL_EXSTYLE, WS_EX_TOOLWINDOW, WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT, 0},
      {"extended style, part refused", GWL_EXSTYLE, WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT,
       WS_EX_TRANSPARENT | WS_EX_APPWINDOW, WS_EX_APPWINDOW},
      {"style", GWL_STYLE, style, style | static_cast<DWORD>(WS_DISABLED), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_log.clear();
    g_behaviour.refusedStyles = c.refused;
    EXPECT_EQ(static_cast<DWORD>(SetWindowLongW(hwnd, c.index, static_cast<LONG>(c.asked))), c.before);
    const DWORD now = c.asked & ~c.refused;
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongW(hwnd, c.index)), now);
    std::vector<Recorded> told;
    for (const Recorded& entry : g_log) {
      if (entry.message == WM_STYLECHANGING || entry.message == WM_STYLECHANGED) told.push_back(entry);
    }
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0].message, static_cast<UINT>(WM_STYLECHANGING));
    EXPECT_EQ(static_cast<int>(told[0].wParam), c.index);
    EXPECT_EQ(told[0].styles.styleOld, c.before);
    EXPECT_EQ(told[0].styles.styleNew, c.asked);
    EXPECT_EQ(told[1].message, static_cast<UINT>(WM_STYLECHANGED));
    EXPECT_EQ(static_cast<int>(told[1].wParam), c.index);
    EXPECT_EQ(told[1].styles.styleOld, c.before);
    EXPECT_EQ(told[1].styles.styleNew, now);
  }
}

// Another process moves and sizes the window: its procedure hears where
// it is now, and the default handling makes WM_MOVE and WM_SIZE of it.
TEST_F(WindowTest, MoveByAnotherProcessReachesTheProcedure) {
  HWND hwnd = MakeWindow(0, WS_POPUP, 10, 10, 100, 100);
  ShowWindow(hwnd, SW_SHOW);
  PumpPending();
  g_log.clear();
  ASSERT_EQ(RunPeer({L"move", HandleText(hwnd), L"222", L"111", L"120", L"90"}), 0u);
  ASSERT_TRUE(PumpUntil([&] {
    auto changes = Logged(WM_WINDOWPOSCHANGED, hwnd);
    return !changes.empty() && changes.back().pos.x == 222;
  }));
  ExpectLastChangeTo(hwnd, 222, 111, 120, 90);
  RECT rect;
  ASSERT_TRUE(GetWindowRect(hwnd, &rect));
  EXPECT_EQ(rect.left, 222);
  EXPECT_EQ(rect.top, 111);
  EXPECT_EQ(rect.right, 342);
  EXPECT_EQ(rect.bottom, 201);
}

TEST_F(WindowTest, TheTopmostStyleFollowsTheBandTheWindowIsPutIn) {
  HWND hwnd = MakeWindow(WS_EX_TOOLWINDOW, WS_POPUP, 600, 400, 100, 100);
  ShowWindow(hwnd, SW_SHOWNA);
  ASSERT_TRUE(SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE));
  EXPECT_NE(GetWindowLongW(hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
  ASSERT_TRUE(SetWindowPos(hwnd, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE));
  EXPECT_EQ(GetWindowLongW(hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
  RECT rect;
  ASSERT_TRUE(GetWindowRect(hwnd, &rect));
  EXPECT_EQ(rect.left, 600);
  EXPECT_EQ(rect.top, 400);
}

}  // namespace

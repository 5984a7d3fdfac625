// The whole mirror process, driven as its controlling process drives it,
// with the window read back through Win32 calls: the window, the commands
// and their acknowledgements, the watchdog, painting and shutdown.
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "channel/object_names.h"
#include "mirror_fixture.h"
#include "test_support.h"

using namespace testing_support;
using namespace mirror_testing;

namespace {

TEST_F(MirrorTest, WindowAtTheBlocksRectangle) {
  struct Case {
    int id;
    RECT expected;
    std::wstring title;
  };
  ControllerSetup setup;
  setup.x = 50;
  setup.y = 60;
  setup.width = 320;
  setup.height = 240;
  const Case cases[] = {{0, {300, 300, 940, 780}, L"CorvalightSkyglassWindowClass"},
                        {3, {50, 60, 370, 300}, L"CorvalightSkyglassWindowClass3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    PrivateNamespace own;
    MirrorController controller;
    setup.instanceId = c.id;
    std::string error;
    ASSERT_TRUE(controller.CreateObjects(setup, &error)) << error;
    ASSERT_TRUE(controller.StartMirror(Widen(ProgramPath("skyglass")), false, &error)) << error;
    ASSERT_TRUE(controller.AttachBlock(kAck, &error)) << error;
    uint32_t handle = 0;
    ASSERT_TRUE(controller.WaitForWindowHandle(kAck, &handle));
    HWND hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(handle));

    RECT rect = {};
    ASSERT_TRUE(GetWindowRect(hwnd, &rect));
    EXPECT_EQ(rect.left, c.expected.left);
    EXPECT_EQ(rect.top, c.expected.top);
    EXPECT_EQ(rect.right, c.expected.right);
    EXPECT_EQ(rect.bottom, c.expected.bottom);
    wchar_t text[128] = {};
    GetWindowTextW(hwnd, text, 128);
    EXPECT_EQ(std::wstring(text), c.title);
    GetClassNameW(hwnd, text, 128);
    EXPECT_EQ(std::wstring(text), L"CorvalightSkyglassWindowClass");
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongW(hwnd, GWL_EXSTYLE)), kMirrorExStyle);
    // A popup without border or caption; the system may add styles of its
    // own (Windows gives every top-level window WS_CLIPSIBLINGS).
    DWORD style = static_cast<DWORD>(GetWindowLongW(hwnd, GWL_STYLE));
    EXPECT_TRUE(style & WS_POPUP);
    EXPECT_FALSE(style & (WS_CHILD | WS_CAPTION | WS_BORDER | WS_THICKFRAME | WS_DLGFRAME));
    EXPECT_EQ(FindWindowW(L"CorvalightSkyglassWindowClass", c.title.c_str()), hwnd);

    // Shown just after the handle is published.
    EXPECT_TRUE(WaitUntil([&] { return IsWindowVisible(hwnd) != FALSE; }));

    ASSERT_TRUE(controller.Send(static_cast<int32_t>(MirrorCommand::Quit), 0, 0, kAck, nullptr, &error)) << error;
    DWORD code = STILL_ACTIVE;
    EXPECT_TRUE(controller.WaitForExit(kAck, &code));
    EXPECT_EQ(code, 0u);
  }
}

TEST_F(MirrorTest, Commands) {
  Start(2);
  Reveal();

  Send(MirrorCommand::Move, 100, -50);
  RECT rect = WindowRect();
  EXPECT_EQ(rect.left, 100);
  EXPECT_EQ(rect.top, -50);
  EXPECT_EQ(rect.right - rect.left, 640);  // the size stays
  EXPECT_EQ(Field(&MirrorControlBlock::x), 100);
  EXPECT_EQ(Field(&MirrorControlBlock::y), -50);

  // Resize keeps the position and rewrites x and y with it; width and
  // height come from the command alone.
  WriteField(controller_.block(), &MirrorControlBlock::x, 7777);
  WriteField(controller_.block(), &MirrorControlBlock::y, 7777);
  Send(MirrorCommand::Resize, 800, 600);
  rect = WindowRect();
  EXPECT_EQ(rect.left, 100);
  EXPECT_EQ(rect.top, -50);
  EXPECT_EQ(rect.right - rect.left, 800);
  EXPECT_EQ(rect.bottom - rect.top, 600);
  EXPECT_EQ(Field(&MirrorControlBlock::x), 100);
  EXPECT_EQ(Field(&MirrorControlBlock::y), -50);
  EXPECT_EQ(Field(&MirrorControlBlock::width), 800);
  EXPECT_EQ(Field(&MirrorControlBlock::height), 600);

  // A size change by another process moves nothing in the block but x and y.
  ASSERT_TRUE(SetWindowPos(hwnd_, nullptr, 0, 0, 500, 400, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE));
  EXPECT_TRUE(WaitUntil([&] { return WindowRect().right - WindowRect().left == 500; }));
  SendCode(0);  // a round trip: the mirror has taken what came before
  EXPECT_EQ(Field(&MirrorControlBlock::width), 800);
  EXPECT_EQ(Field(&MirrorControlBlock::height), 600);

  // Show looks at the first byte of param1 only.
  struct ShowCase {
    int32_t param1;
    bool visible;
  };
  for (const ShowCase& c : {ShowCase{1, true}, ShowCase{256, false}, ShowCase{0x101, true}, ShowCase{0, false},
                            ShowCase{-1, true}}) {
    Send(MirrorCommand::Show, c.param1);
    EXPECT_EQ(IsWindowVisible(hwnd_) != FALSE, c.visible) << c.param1;
  }

  // Codes that name no command change nothing and are acknowledged.
  rect = WindowRect();
  for (int32_t code : {0, 5, -1, 1000}) {
    SendCode(code, 123, 456);
    RECT now = WindowRect();
    EXPECT_EQ(now.left, rect.left) << code;
    EXPECT_EQ(now.right, rect.right) << code;
    EXPECT_TRUE(IsWindowVisible(hwnd_)) << code;
    EXPECT_EQ(Field(&MirrorControlBlock::x), rect.left) << code;
  }

  // The same command signalled twice is carried out twice, also after
  // another process moved the window.
  Send(MirrorCommand::Move, 40, 30);
  ASSERT_TRUE(SetWindowPos(hwnd_, nullptr, 400, 300, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE));
  EXPECT_TRUE(WaitUntil([&] { return WindowRect().left == 400; }));
  EXPECT_TRUE(WaitUntil([&] { return Field(&MirrorControlBlock::x) == 400; }));
  Send(MirrorCommand::Move, 40, 30);
  EXPECT_EQ(WindowRect().left, 40);
  EXPECT_EQ(Field(&MirrorControlBlock::x), 40);

  // Quit is acknowledged, then the process ends with 0.
  Send(MirrorCommand::Quit);
  EXPECT_EQ(ExitCode(), 0u);
  EXPECT_TRUE(LogLines().empty());
}

// A place beyond the coordinates the window system carries is cut to the
// nearest one it carries. The second move below brings the window to where it
// already stands, which is no change of position: the block still says where
// the window is.
TEST_F(MirrorTest, MovesBeyondTheSystemsCoordinatesLeaveTheRealPlaceInTheBlock) {
  Start(3);
  for (int32_t x : {40000, 50000, -40000, -50000}) {
    SCOPED_TRACE(x);
    Send(MirrorCommand::Move, x, 10);
    RECT rect = WindowRect();
    EXPECT_EQ(Field(&MirrorControlBlock::x), rect.left);
    EXPECT_EQ(Field(&MirrorControlBlock::y), rect.top);
    EXPECT_EQ(rect.top, 10);
  }
  Send(MirrorCommand::Quit);
  EXPECT_EQ(ExitCode(), 0u);
}

TEST_F(MirrorTest, WithoutTheReadyEventEveryCommandIsCarriedOutAndReported) {
  ControllerSetup setup;
  setup.readyForCommandEvent = false;
  Start(4, setup);
  std::string error;
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(controller_.Post(static_cast<int32_t>(MirrorCommand::Move), 10 * i, 20, &error)) << error;
    EXPECT_TRUE(WaitUntil([&] { return WindowRect().left == 10 * i; }));
    EXPECT_TRUE(WaitUntil([&] { return LogLines().size() == static_cast<size_t>(1 + i); }));
  }
  ASSERT_TRUE(controller_.Post(static_cast<int32_t>(MirrorCommand::Quit), 0, 0, &error)) << error;
  EXPECT_EQ(ExitCode(), 0u);
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], " <ERR> [MIRROR] Failed OpenEvent ready command : 2");
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i], " <ERR> [MIRROR] Failed SetEvent : 6");
}

TEST_F(MirrorTest, WithoutTheNewCommandEventOnlyTheWatchdogEndsIt) {
  ControllerSetup setup;
  setup.newCommandEvent = false;
  Start(5, setup);
  // The window works as usual; commands are not taken.
  HANDLE stray = CreateEventW(nullptr, FALSE, FALSE, L"CorvalightSkyglassNewCommandEvent5");
  SetEvent(stray);
  controller_.ReleaseSingleInstanceMutex();
  EXPECT_EQ(ExitCode(), 0u);
  CloseHandle(stray);
  EXPECT_EQ(LogLines(), (std::vector<std::string>{" <ERR> [MIRROR] Failed OpenEvent new command : 2",
                                                  "Shutting down because of unexpected main module exit"}));
}

TEST_F(MirrorTest, WatchdogEndsTheMirrorWhenTheMutexIsGone) {
  Start(6);
  // With the mutex present the watchdog ticks without a word.
  SendCode(0);
  EXPECT_EQ(WaitForSingleObject(controller_.mirrorProcess(), 2500), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(LogLines().empty());

  auto released = std::chrono::steady_clock::now();
  controller_.ReleaseSingleInstanceMutex();
  EXPECT_EQ(ExitCode(3000), 0u);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - released);
  EXPECT_LT(took.count(), 2000);  // about a second: the next watchdog tick
  EXPECT_EQ(LogLines(), std::vector<std::string>{"Shutting down because of unexpected main module exit"});
}

// A window of this process, painted with one colour by its class brush; its
// thread serves its messages, as the owner of a window must on Windows.
class Backdrop {
 public:
  Backdrop(int x, int y, int width, int height, COLORREF color) : rect_{x, y, width, height}, color_(color) {
    ready_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread(Run, this);
    WaitForSingleObject(ready_, kAck);
  }
  ~Backdrop() {
    PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    thread_.join();
    CloseHandle(ready_);
  }
  HWND hwnd() const { return hwnd_; }

 private:
  static void Run(Backdrop* backdrop) {
    backdrop->threadId_ = GetCurrentThreadId();
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.hbrBackground = CreateSolidBrush(backdrop->color_);
    windowClass.lpszClassName = L"SkyglassTestBackdrop";
    RegisterClassExW(&windowClass);
    const RECT& r = backdrop->rect_;
    backdrop->hwnd_ = CreateWindowExW(0, L"SkyglassTestBackdrop", L"", WS_POPUP | WS_VISIBLE, r.left, r.top, r.right,
                                      r.bottom, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    UpdateWindow(backdrop->hwnd_);
    SetEvent(backdrop->ready_);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    DestroyWindow(backdrop->hwnd_);
    UnregisterClassW(L"SkyglassTestBackdrop", GetModuleHandleW(nullptr));
    DeleteObject(windowClass.hbrBackground);
  }

  RECT rect_;  // left, top, width, height
  COLORREF color_;
  HWND hwnd_ = nullptr;
  HANDLE ready_;
  DWORD threadId_ = 0;
  std::thread thread_;
};

// The screen's colour at a point, read through a device context of the
// whole screen.
COLORREF ScreenPixel(int x, int y) {
  HDC screen = GetDC(nullptr);
  COLORREF color = GetPixel(screen, x, y);
  ReleaseDC(nullptr, screen);
  return color;
}

TEST_F(MirrorTest, TheBandIsPaintedFromTheTopWithoutABackground) {
  // The window reaches the screen once its controller, another process,
  // gives it the layering.
  SKIP_UNDER_WINE("layering_from_another_process.cpp");
  // A dark window lies where the mirror will be.
  const COLORREF dark = RGB(0x10, 0x20, 0x30);
  Backdrop backdrop(300, 300, 640, 480, dark);
  ASSERT_NE(backdrop.hwnd(), nullptr);
  ASSERT_TRUE(WaitUntil([&] { return ScreenPixel(300 + 639, 300 + 479) == dark; }));
  Start(0);
  Reveal();
  ASSERT_TRUE(WaitUntil([&] { return ScreenPixel(300 + 639, 300 + 199) == RGB(255, 255, 255); }));
  for (int row : {0, 100, 199}) {
    for (int column : {0, 320, 639}) {
      EXPECT_EQ(ScreenPixel(300 + column, 300 + row), RGB(255, 255, 255)) << column << "," << row;
    }
  }
  for (int row : {200, 300, 479}) {
    for (int column : {0, 320, 639}) EXPECT_EQ(ScreenPixel(300 + column, 300 + row), dark) << column << "," << row;
  }
  Send(MirrorCommand::Quit);
  EXPECT_EQ(ExitCode(), 0u);
}

// Closed from outside, the mirror takes commands without a window, and its
// watchdog still ends it within about a second of the controller's end.
TEST_F(MirrorTest, ClosedFromOutsideTheMirrorTakesCommandsAndEndsWithItsController) {
  Start(8);
  ASSERT_TRUE(PostMessageW(hwnd_, WM_CLOSE, 0, 0));
  EXPECT_TRUE(WaitUntil([&] { return !IsWindow(hwnd_); }));
  // No window any more: commands still write the block and are acknowledged.
  Send(MirrorCommand::Move, 11, 22);
  EXPECT_EQ(Field(&MirrorControlBlock::x), 11);
  Send(MirrorCommand::Resize, 33, 44);
  EXPECT_EQ(Field(&MirrorControlBlock::width), 33);
  Send(MirrorCommand::Show, 1);
  EXPECT_EQ(WaitForSingleObject(controller_.mirrorProcess(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  controller_.ReleaseSingleInstanceMutex();
  EXPECT_EQ(ExitCode(1500), 0u);
  EXPECT_EQ(LogLines(), std::vector<std::string>{"Shutting down because of unexpected main module exit"});
}

// A second mirror of a running instance (started past the controller
// library, which refuses it) says so in the log and starts all the same.
TEST_F(MirrorTest, ASecondMirrorOfAnInstanceSaysSo) {
  Start(10);
  char window[16];
  snprintf(window, sizeof window, "%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(hwnd_)));
  Process second({Widen(ProgramPath("skyglass")), L"/id", L"10"});
  ASSERT_TRUE(second.started());
  // The second publishes its own window once it has written its line.
  ASSERT_TRUE(WaitUntil([&] {
    uint32_t published = ReadField(controller_.block(), &MirrorControlBlock::hwnd);
    return published != 0 && published != static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hwnd_));
  }));
  EXPECT_EQ(LogLines(), std::vector<std::string>{std::string(" <ERR> [MIRROR] Another mirror serves this instance, "
                                                            "with window ") + window});
  controller_.ReleaseSingleInstanceMutex();
  EXPECT_EQ(ExitCode(3000), 0u);
  EXPECT_EQ(second.Wait(3000), 0u);
}

// The log's bytes of one scenario, the same on every implementation of the
// calls: a mirror without any of its objects, one whose control block has
// neither event, and the watchdog's end of the second. Only the digits of
// the time may differ; everything else is compared byte for byte with the
// record below, written as UTF-16LE lines ending in CR LF.
TEST_F(MirrorTest, ScenarioLogBytesAreTheRecordedOnes) {
  Process withoutObjects({Widen(ProgramPath("skyglass")), L"/id", L"9"});
  ASSERT_TRUE(withoutObjects.started());
  ASSERT_EQ(withoutObjects.Wait(kAck), 0u);

  ControllerSetup setup;
  setup.newCommandEvent = false;
  setup.readyForCommandEvent = false;
  Start(7, setup);
  controller_.ReleaseSingleInstanceMutex();
  ASSERT_EQ(ExitCode(3000), 0u);

  const std::string block9 = "[" + std::string(13, ' ') + "Skyglaze_9]";
  const std::string block7 = "[" + std::string(13, ' ') + "Skyglaze_7]";
  const std::string recorded[] = {
      "##:##:##.### " + block9 + " <ERR> Cannot open file mapping \"CorvalightSkyglassData_9\" : 2",
      "##:##:##.### " + block9 + " <ERR> [MIRROR] Failed OpenEvent new command : 2",
      "##:##:##.### " + block9 + " <ERR> [MIRROR] Failed OpenEvent ready command : 2",
      "##:##:##.### " + block7 + " <ERR> [MIRROR] Failed OpenEvent new command : 2",
      "##:##:##.### " + block7 + " <ERR> [MIRROR] Failed OpenEvent ready command : 2",
      "##:##:##.### " + block7 + "Shutting down because of unexpected main module exit",
  };
  std::string expected;
  for (const std::string& line : recorded) {
    for (char c : line + "\r\n") expected += {c, '\0'};
  }

  // Each line begins with its time, "HH:mm:ss.mmm": its digits are masked.
  std::string bytes = ReadWholeFile(LogFilePath());
  const std::string timeShape = "00:00:00.000";
  for (size_t line = 0; line < bytes.size();) {
    for (size_t i = 0; i < timeShape.size() && line + 2 * i + 1 < bytes.size(); ++i) {
      char& low = bytes[line + 2 * i];
      if (timeShape[i] == '0' && bytes[line + 2 * i + 1] == '\0' && low >= '0' && low <= '9') low = '#';
    }
    size_t end = bytes.find(std::string("\r\0\n\0", 4), line);
    line = end == std::string::npos ? bytes.size() : end + 4;
  }
  EXPECT_EQ(bytes, expected) << "the log as text:\n"
                             << Utf16LeToUtf8(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

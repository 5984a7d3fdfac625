// The whole mirror process under a private X server, driven as its
// controlling process drives it: the window, the commands and their
// acknowledgements, the watchdog, dragging, painting and shutdown.
#include <windows.h>

#include <sys/stat.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "../log/log_test_util.h"
#include "channel/object_names.h"
#include "mirror_controller.h"
#include "test_support.h"
#include "x_client.h"

using namespace testing_support;
using user_testing::XClient;

namespace {

constexpr DWORD kAck = 5000;
constexpr DWORD kMirrorExStyle = WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT | WS_EX_TOPMOST;

class MirrorTest : public ::testing::Test {
 protected:
  MirrorTest() : home_env_("HOME", home_.path()), config_env_("XDG_CONFIG_HOME", home_.Child("config")) {
    mkdir(home_.Child("Documents").c_str(), 0700);
  }

  // Creates the instance's objects, starts the mirror and waits for its
  // window handle.
  void Start(int id, ControllerSetup setup = {}) {
    setup.instanceId = id;
    std::string error;
    ASSERT_TRUE(controller_.CreateObjects(setup, &error)) << error;
    ASSERT_TRUE(controller_.StartMirror(Widen(BinaryDirectory() + "/skyglass"), false, &error)) << error;
    ASSERT_TRUE(controller_.AttachBlock(kAck, &error)) << error;
    uint32_t handle = 0;
    ASSERT_TRUE(controller_.WaitForWindowHandle(kAck, &handle));
    hwnd_ = reinterpret_cast<HWND>(static_cast<uintptr_t>(handle));
  }

  void Send(MirrorCommand command, int32_t param1 = 0, int32_t param2 = 0) {
    SendCode(static_cast<int32_t>(command), param1, param2);
  }

  void SendCode(int32_t code, int32_t param1 = 0, int32_t param2 = 0) {
    std::string error;
    ASSERT_TRUE(controller_.Send(code, param1, param2, kAck, nullptr, &error)) << error;
  }

  // What the product's controller does to make the window visible.
  void Reveal() { ASSERT_TRUE(SetLayeredWindowAttributes(hwnd_, 0, 255, LWA_ALPHA)); }

  RECT WindowRect() {
    RECT rect = {};
    GetWindowRect(hwnd_, &rect);
    return rect;
  }

  int32_t Field(int32_t MirrorControlBlock::*field) { return ReadField(controller_.block(), field); }

  DWORD ExitCode(DWORD timeoutMs = kAck) {
    DWORD code = STILL_ACTIVE;
    controller_.WaitForExit(timeoutMs, &code);
    return code;
  }

  // The log's lines, each after its time and tag block.
  std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    for (const std::string& line : log_test::FileLines(home_.Child("Documents/Corvalight.txt"))) {
      std::string body = log_test::AfterTime(line);
      lines.push_back(body.substr(body.find(']') + 1));
    }
    return lines;
  }

  PrivateNamespace objects_;
  TempDir home_;
  ScopedEnv home_env_;
  ScopedEnv config_env_;
  MirrorController controller_;
  HWND hwnd_ = nullptr;
};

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
    ASSERT_TRUE(controller.StartMirror(Widen(BinaryDirectory() + "/skyglass"), false, &error)) << error;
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
    DWORD style = static_cast<DWORD>(GetWindowLongW(hwnd, GWL_STYLE));
    EXPECT_EQ(style & ~static_cast<DWORD>(WS_VISIBLE), static_cast<DWORD>(WS_POPUP));
    EXPECT_EQ(FindWindowW(L"CorvalightSkyglassWindowClass", c.title.c_str()), hwnd);

    // Shown (just after the handle is published), but not on the screen
    // until the controller gives the layering.
    XClient x;
    Window window = static_cast<Window>(handle);
    EXPECT_TRUE(WaitUntil([&] { return IsWindowVisible(hwnd) != FALSE; }));
    EXPECT_FALSE(x.IsMapped(window));
    ASSERT_TRUE(SetLayeredWindowAttributes(hwnd, 0, 255, LWA_ALPHA));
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

  // A size change from outside moves nothing in the block but x and y.
  XClient x;
  XResizeWindow(x.display(), reinterpret_cast<uintptr_t>(hwnd_), 500, 400);
  XSync(x.display(), False);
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

  // The same command signalled twice is carried out twice.
  Send(MirrorCommand::Move, 40, 30);
  XMoveWindow(x.display(), reinterpret_cast<uintptr_t>(hwnd_), 400, 300);
  XSync(x.display(), False);
  EXPECT_TRUE(WaitUntil([&] { return WindowRect().left == 400; }));
  Send(MirrorCommand::Move, 40, 30);
  EXPECT_EQ(WindowRect().left, 40);
  EXPECT_EQ(Field(&MirrorControlBlock::x), 40);

  // Quit is acknowledged, then the process ends with 0.
  Send(MirrorCommand::Quit);
  EXPECT_EQ(ExitCode(), 0u);
  EXPECT_TRUE(LogLines().empty());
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

TEST_F(MirrorTest, TheBandIsPaintedFromTheTopWithoutABackground) {
  XClient x;
  // A dark window of another client lies where the mirror will be.
  x.MakeWindow(300, 300, 640, 480, 0x102030, true);
  Start(0);
  Reveal();
  Window window = static_cast<Window>(reinterpret_cast<uintptr_t>(hwnd_));
  ASSERT_TRUE(WaitUntil([&] { return x.IsShown(window); }));
  std::vector<uint32_t> pixels;
  auto at = [&](int column, int row) { return pixels[static_cast<size_t>(row) * 640 + column] & 0xFFFFFF; };
  ASSERT_TRUE(WaitUntil([&] {
    pixels = x.Capture(300, 300, 640, 480);
    return at(639, 199) == 0xFFFFFF;
  }));
  for (int row : {0, 100, 199}) {
    for (int column : {0, 320, 639}) EXPECT_EQ(at(column, row), 0xFFFFFFu) << column << "," << row;
  }
  for (int row : {200, 300, 479}) {
    for (int column : {0, 320, 639}) EXPECT_EQ(at(column, row), 0x102030u) << column << "," << row;
  }
  Send(MirrorCommand::Quit);
  EXPECT_EQ(ExitCode(), 0u);
}

TEST_F(MirrorTest, ClosedFromOutsideTheMirrorTakesCommandsUntilQuit) {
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
  Send(MirrorCommand::Quit);
  EXPECT_EQ(ExitCode(), 0u);
}

}  // namespace

namespace {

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

}  // namespace

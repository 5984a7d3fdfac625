// The mirror on a real desktop: under a window manager it stays above the
// managed windows, takes no focus and is listed nowhere; under a compositor
// its layering alpha shows; on two monitors it is placed where it is asked
// to be, and the metrics and monitor calls describe the layout.
#include <windows.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_session.h"
#include "mirror_controller.h"
#include "test_support.h"
#include "x_client.h"

#include <X11/Xatom.h>

using namespace desktop_testing;
using namespace testing_support;
using user_testing::XClient;

namespace {

constexpr DWORD kAck = 5000;
constexpr auto kSettle = std::chrono::milliseconds(5000);

Window ToWindow(HWND hwnd) { return static_cast<Window>(reinterpret_cast<uintptr_t>(hwnd)); }

bool Contains(const std::vector<unsigned long>& values, unsigned long value) {
  for (unsigned long v : values) {
    if (v == value) return true;
  }
  return false;
}

class DesktopTest : public ::testing::Test {
 protected:
  // One desktop for all cases: starting a window manager and a compositor
  // is the slow part.
  static void SetUpTestSuite() { session_ = new DesktopSession; }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }

  DesktopTest() : home_env_("HOME", home_.path()), config_env_("XDG_CONFIG_HOME", home_.Child("config")) {
    mkdir(home_.Child("Documents").c_str(), 0700);
  }

  void SetUp() override {
    ASSERT_TRUE(session_->error().empty()) << session_->error();
    x_ = std::make_unique<XClient>();
  }

  void TearDown() override {
    for (auto& controller : controllers_) {
      std::string error;
      if (controller->Send(static_cast<int32_t>(MirrorCommand::Quit), 0, 0, kAck, nullptr, &error)) {
        DWORD code = STILL_ACTIVE;
        controller->WaitForExit(kAck, &code);
      }
    }
  }

  Display* display() const { return x_->display(); }

  // Starts mirror instance `id` at a rectangle and gives it its layering,
  // as the product's controller does to show it.
  void StartMirror(int id, int x, int y, int width, int height, HWND* hwnd) {
    ControllerSetup setup;
    setup.instanceId = id;
    setup.x = x;
    setup.y = y;
    setup.width = width;
    setup.height = height;
    auto controller = std::make_unique<MirrorController>();
    std::string error;
    ASSERT_TRUE(controller->CreateObjects(setup, &error)) << error;
    ASSERT_TRUE(controller->StartMirror(Widen(BinaryDirectory() + "/skyglass"), false, &error)) << error;
    ASSERT_TRUE(controller->AttachBlock(kAck, &error)) << error;
    uint32_t handle = 0;
    ASSERT_TRUE(controller->WaitForWindowHandle(kAck, &handle));
    *hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(handle));
    controllers_.push_back(std::move(controller));
    ASSERT_TRUE(WaitUntil([&] { return IsWindowVisible(*hwnd) != FALSE; }));
    ASSERT_TRUE(SetLayeredWindowAttributes(*hwnd, 0, 255, LWA_ALPHA));
    ASSERT_TRUE(WaitUntil([&] { return x_->IsShown(ToWindow(*hwnd)); }));
  }

  void Send(size_t mirror, MirrorCommand command, int32_t param1 = 0, int32_t param2 = 0) {
    std::string error;
    ASSERT_TRUE(controllers_[mirror]->Send(static_cast<int32_t>(command), param1, param2, kAck, nullptr, &error))
        << error;
  }

  // A round trip with every mirror: each has handled what the server had
  // told it before.
  void Settle() {
    for (auto& controller : controllers_) {
      std::string error;
      ASSERT_TRUE(controller->Send(0, 0, 0, kAck, nullptr, &error)) << error;
    }
  }

  // Asks the window manager to activate (focus and raise) a window, and
  // waits until it has.
  void Activate(Window window) {
    RunResult result = RunAndCapture({"wmctrl", "-i", "-a", Hex(window)});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    ASSERT_TRUE(WaitUntil([&] { return ActiveWindow(display()) == window; }, kSettle));
  }

  // The mirror is above the window now and stays there once the mirrors
  // have answered every event that came before.
  void ExpectAbove(Window upper, Window lower, int line) {
    SCOPED_TRACE("checked at line " + std::to_string(line));
    EXPECT_TRUE(WaitUntil([&] { return StackedAbove(display(), upper, lower); }, kSettle));
    Settle();
    EXPECT_TRUE(StackedAbove(display(), upper, lower));
  }

  static DesktopSession* session_;
  PrivateNamespace objects_;
  TempDir home_;
  ScopedEnv home_env_;
  ScopedEnv config_env_;
  std::unique_ptr<XClient> x_;
  std::vector<std::unique_ptr<MirrorController>> controllers_;
};

DesktopSession* DesktopTest::session_ = nullptr;

TEST_F(DesktopTest, MirrorStaysAboveManagedWindows) {
  HWND first = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartMirror(1, 100, 100, 400, 300, &first));
  // Mapped after the mirror: the window manager puts it on top of its stack.
  Window managed = MakeManagedWindow(display(), "managed", 600, 400, 0x3060a0);
  XWindowAttributes attributes = {};
  XGetWindowAttributes(display(), managed, &attributes);
  ASSERT_NE(TopLevelOf(display(), managed), managed)
      << "openbox did not frame the window; map state " << attributes.map_state << ", in the client list: "
      << Contains(LongsProperty(display(), DefaultRootWindow(display()), "_NET_CLIENT_LIST"), managed);
  ExpectAbove(ToWindow(first), managed, __LINE__);

  // Raised and activated after the mirror.
  ASSERT_NO_FATAL_FAILURE(Activate(managed));
  ExpectAbove(ToWindow(first), managed, __LINE__);

  // Full screen: the window manager gives it the whole monitor in the layer
  // above its ordinary windows.
  RunResult result = RunAndCapture({"wmctrl", "-i", "-r", Hex(managed), "-b", "add,fullscreen"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  Atom fullscreen = XInternAtom(display(), "_NET_WM_STATE_FULLSCREEN", False);
  ASSERT_TRUE(WaitUntil([&] {
    XWindowAttributes attributes;
    return Contains(LongsProperty(display(), managed, "_NET_WM_STATE"), fullscreen) &&
           XGetWindowAttributes(display(), managed, &attributes) && attributes.width == kMonitorWidth &&
           attributes.height == kMonitorHeight;
  }, kSettle));
  ExpectAbove(ToWindow(first), managed, __LINE__);

  // A second mirror raised later is above the first; the first, raised
  // again, is above the second; both stay above the window activated again.
  HWND second = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartMirror(2, 200, 150, 400, 300, &second));
  ExpectAbove(ToWindow(second), ToWindow(first), __LINE__);
  ExpectAbove(ToWindow(second), managed, __LINE__);
  ASSERT_TRUE(SetWindowPos(first, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE));
  ExpectAbove(ToWindow(first), ToWindow(second), __LINE__);
  ASSERT_NO_FATAL_FAILURE(Activate(managed));
  ExpectAbove(ToWindow(second), managed, __LINE__);
  ExpectAbove(ToWindow(first), ToWindow(second), __LINE__);

  // The window manager stacks its frames below a window of its own that it
  // keeps above them, so the mirrors' own restacking shows with a window
  // that another client raises to the top of the whole stack, past the
  // window manager (a menu or a notification does that).
  Window popup = x_->MakeWindow(150, 150, 200, 200, 0x808080, true);
  XRaiseWindow(display(), popup);
  XSync(display(), False);
  ExpectAbove(ToWindow(first), popup, __LINE__);
  ExpectAbove(ToWindow(second), popup, __LINE__);
}

TEST_F(DesktopTest, MirrorIsAToolWindowThatTakesNoFocus) {
  HWND mirror = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartMirror(3, 300, 200, 400, 300, &mirror));
  Window managed = MakeManagedWindow(display(), "managed", 600, 400, 0x3060a0);
  Window window = ToWindow(mirror);

  // Listed nowhere: not by wmctrl, not in the window manager's client list.
  RunResult listing = RunAndCapture({"wmctrl", "-l"});
  ASSERT_EQ(listing.exitCode, 0) << listing.err;
  EXPECT_NE(listing.out.find(Hex(managed)), std::string::npos) << listing.out;
  EXPECT_EQ(listing.out.find(Hex(window)), std::string::npos) << listing.out;
  EXPECT_EQ(listing.out.find("CorvalightSkyglass"), std::string::npos) << listing.out;
  Window root = DefaultRootWindow(display());
  EXPECT_FALSE(Contains(LongsProperty(display(), root, "_NET_CLIENT_LIST"), window));
  EXPECT_FALSE(Contains(LongsProperty(display(), root, "_NET_CLIENT_LIST_STACKING"), window));
  // And it says so to task bars and pagers that look at every window.
  std::vector<unsigned long> state = LongsProperty(display(), window, "_NET_WM_STATE");
  EXPECT_TRUE(Contains(state, XInternAtom(display(), "_NET_WM_STATE_SKIP_TASKBAR", False)));
  EXPECT_TRUE(Contains(state, XInternAtom(display(), "_NET_WM_STATE_SKIP_PAGER", False)));

  // Neither asking the window manager to activate it nor a click on it
  // gives it the focus. Each step ends with an activation of the managed
  // window, which the window manager handles after what came before.
  auto expectNoFocus = [&] {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display(), &focus, &revert);
    EXPECT_NE(focus, window);
    EXPECT_NE(ActiveWindow(display()), window);
  };
  RunAndCapture({"wmctrl", "-i", "-a", Hex(window)});
  ASSERT_NO_FATAL_FAILURE(Activate(managed));
  expectNoFocus();
  x_->MoveTo(350, 250);
  x_->Button(1, true);
  x_->Button(1, false);
  ASSERT_NO_FATAL_FAILURE(Activate(managed));
  expectNoFocus();
}

TEST_F(DesktopTest, LayeredAlphaShowsUnderTheCompositor) {
  Window black = MakeManagedWindow(display(), "black", 500, 400, 0x000000);
  int bx = 0, by = 0;
  Window child;
  XTranslateCoordinates(display(), black, DefaultRootWindow(display()), 0, 0, &bx, &by, &child);
  HWND mirror = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartMirror(4, bx + 50, by + 50, 300, 150, &mirror));

  // A point of the band (the mirror's top rows) over the black window, and
  // a point of the black window beside the mirror.
  auto pixel = [&](int x, int y) {
    std::vector<uint32_t> pixels = x_->Capture(x, y, 1, 1);
    return pixels.empty() ? 0xDEADBEEFu : pixels[0];
  };
  const int bandX = bx + 100, bandY = by + 80;
  EXPECT_TRUE(WaitUntil([&] { return pixel(bandX, bandY) == 0xFFFFFF; }, kSettle))
      << std::hex << pixel(bandX, bandY);

  // What the controller's `layer 128` does.
  ASSERT_TRUE(SetLayeredWindowAttributes(mirror, 0, 128, LWA_ALPHA));
  auto halfGrey = [](uint32_t value) {
    for (int shift : {0, 8, 16}) {
      int channel = static_cast<int>((value >> shift) & 0xFF);
      if (channel < 0x70 || channel > 0x90) return false;
    }
    return true;
  };
  EXPECT_TRUE(WaitUntil([&] { return halfGrey(pixel(bandX, bandY)); }, kSettle))
      << std::hex << pixel(bandX, bandY);
  EXPECT_EQ(pixel(bx + 10, by + 10), 0x000000u);

  // Opaque again with alpha 255.
  ASSERT_TRUE(SetLayeredWindowAttributes(mirror, 0, 255, LWA_ALPHA));
  EXPECT_TRUE(WaitUntil([&] { return pixel(bandX, bandY) == 0xFFFFFF; }, kSettle))
      << std::hex << pixel(bandX, bandY);
}

TEST_F(DesktopTest, TwoMonitors) {
  const RECT primary = {0, 0, kMonitorWidth, kMonitorHeight};
  const RECT right = {kMonitorWidth, 0, 2 * kMonitorWidth, kMonitorHeight};
  auto same = [](const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
  };
  auto show = [](const RECT& r) {
    return "{" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom) + "}";
  };

  // The screen metrics are the primary monitor's, the virtual screen's
  // those of all monitors together.
  struct Metric {
    int index;
    int expected;
  };
  for (const Metric& m : {Metric{SM_CXSCREEN, kMonitorWidth}, Metric{SM_CYSCREEN, kMonitorHeight},
                          Metric{SM_XVIRTUALSCREEN, 0}, Metric{SM_YVIRTUALSCREEN, 0},
                          Metric{SM_CXVIRTUALSCREEN, 2 * kMonitorWidth}, Metric{SM_CYVIRTUALSCREEN, kMonitorHeight},
                          Metric{SM_CMONITORS, 2}}) {
    EXPECT_EQ(GetSystemMetrics(m.index), m.expected) << "metric " << m.index;
  }
  RECT desktop = {};
  ASSERT_TRUE(GetWindowRect(GetDesktopWindow(), &desktop));
  EXPECT_TRUE(same(desktop, primary)) << show(desktop);

  // Points: the monitor that holds them, else what the flag says.
  HMONITOR first = MonitorFromPoint({0, 0}, MONITOR_DEFAULTTONULL);
  HMONITOR second = MonitorFromPoint({kMonitorWidth, 0}, MONITOR_DEFAULTTONULL);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(first, second);
  struct PointCase {
    POINT point;
    DWORD flags;
    HMONITOR expected;
  };
  for (const PointCase& c : {PointCase{{kMonitorWidth - 1, kMonitorHeight - 1}, MONITOR_DEFAULTTONULL, first},
                             PointCase{{2 * kMonitorWidth - 1, 500}, MONITOR_DEFAULTTONULL, second},
                             PointCase{{-1, 0}, MONITOR_DEFAULTTONULL, nullptr},
                             PointCase{{-1, 0}, MONITOR_DEFAULTTOPRIMARY, first},
                             PointCase{{-50, 10}, MONITOR_DEFAULTTONEAREST, first},
                             PointCase{{3000, 2000}, MONITOR_DEFAULTTONEAREST, second},
                             PointCase{{3000, 2000}, MONITOR_DEFAULTTOPRIMARY, first}}) {
    EXPECT_EQ(MonitorFromPoint(c.point, c.flags), c.expected) << c.point.x << "," << c.point.y;
  }
  MONITORINFO info = {};
  info.cbSize = sizeof info;
  ASSERT_TRUE(GetMonitorInfoW(first, &info));
  EXPECT_TRUE(same(info.rcMonitor, primary)) << show(info.rcMonitor);
  EXPECT_EQ(info.dwFlags, static_cast<DWORD>(MONITORINFOF_PRIMARY));
  MONITORINFOEXW named = {};
  named.cbSize = sizeof named;
  ASSERT_TRUE(GetMonitorInfoW(second, reinterpret_cast<LPMONITORINFO>(&named)));
  EXPECT_TRUE(same(named.rcMonitor, right)) << show(named.rcMonitor);
  EXPECT_EQ(named.dwFlags, 0u);
  EXPECT_EQ(std::wstring(named.szDevice), L"\\\\.\\DISPLAY2");
  info.cbSize = sizeof info - 1;
  EXPECT_FALSE(GetMonitorInfoW(first, &info));
  info.cbSize = sizeof info;
  EXPECT_FALSE(GetMonitorInfoW(reinterpret_cast<HMONITOR>(static_cast<uintptr_t>(99)), &info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_MONITOR_HANDLE));

  // The work area leaves out a panel that the window manager knows of: a
  // dock along the top of the primary monitor (EWMH strut).
  Display* d = display();
  Window dock = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, kMonitorWidth, 32, 0, 0, 0x404040);
  Atom dockType = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False);
  XChangeProperty(d, dock, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&dockType), 1);
  long strut[12] = {0, 0, 32, 0, 0, 0, 0, 0, 0, kMonitorWidth - 1, 0, 0};
  XChangeProperty(d, dock, XInternAtom(d, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(strut), 12);
  XMapWindow(d, dock);
  XSync(d, False);
  RECT work = {};
  EXPECT_TRUE(WaitUntil([&] {
    return SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0) && same(work, RECT{0, 32, kMonitorWidth, kMonitorHeight});
  }, kSettle)) << show(work);
  ASSERT_TRUE(GetMonitorInfoW(first, &info));
  EXPECT_TRUE(same(info.rcWork, work)) << show(info.rcWork);
  XDestroyWindow(d, dock);
  XSync(d, False);
  EXPECT_TRUE(WaitUntil([&] { return SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0) && same(work, primary); },
                        kSettle)) << show(work);

  // A mirror moved onto the second monitor, and one left of the primary
  // monitor at negative coordinates, are exactly where they were asked to be.
  HWND mirror = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartMirror(5, 100, 100, 400, 300, &mirror));
  struct MoveCase {
    int x, y;
    HMONITOR monitor;  // by the largest overlap, or none
  };
  for (const MoveCase& c : {MoveCase{1600, 300, second}, MoveCase{kMonitorWidth - 100, 50, second},
                            MoveCase{-300, 100, first}, MoveCase{-450, -20, nullptr}}) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    Send(0, MirrorCommand::Move, c.x, c.y);
    RECT rect = {};
    ASSERT_TRUE(GetWindowRect(mirror, &rect));
    EXPECT_TRUE(same(rect, RECT{c.x, c.y, c.x + 400, c.y + 300})) << show(rect);
    Window rootReturn;
    int gx = 0, gy = 0;
    unsigned int gw = 0, gh = 0, border = 0, depth = 0;
    ASSERT_TRUE(XGetGeometry(d, ToWindow(mirror), &rootReturn, &gx, &gy, &gw, &gh, &border, &depth));
    EXPECT_EQ(gx, c.x);
    EXPECT_EQ(gy, c.y);
    EXPECT_EQ(gw, 400u);
    EXPECT_EQ(gh, 300u);
    EXPECT_EQ(MonitorFromWindow(mirror, MONITOR_DEFAULTTONULL), c.monitor);
  }
  EXPECT_EQ(MonitorFromWindow(mirror, MONITOR_DEFAULTTONEAREST), first);
}

}  // namespace

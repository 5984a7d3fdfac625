// The topmost band on desktops of their own (a bare server, openbox,
// openbox with picom): mirrors in processes of their own
// keep their order among themselves when another client's window comes
// above them, one process keeps the band and another takes over when it is
// killed, and a client that raises itself whenever it is covered gets a
// bounded number of restacks. The test process makes no window of its own
// (it gives the mirrors their layering through skyglass-ctl), so that it
// may look at one server after another.
#include <windows.h>

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>  // before Xlib's macros

#include "desktop_session.h"
#include "mirror_controller.h"
#include "test_support.h"
#include "x_client.h"

using namespace desktop_testing;
using namespace testing_support;
using user_testing::XClient;

namespace {

constexpr DWORD kAck = 5000;
constexpr auto kSettle = std::chrono::milliseconds(5000);
// Each way of covering the band, repeated: the order of three topmost
// windows raised by three processes at once came out wrong in some of the
// rounds, never in all.
constexpr int kRounds = 10;

struct Mirror {
  int id = 0;
  Window window = None;
  std::unique_ptr<MirrorController> controller;
};

class BandTest : public ::testing::TestWithParam<Desktop> {
 protected:
  BandTest() : homeEnv_("HOME", home_.path()), configEnv_("XDG_CONFIG_HOME", home_.Child("config")) {}

  void SetUp() override {
    session_ = std::make_unique<DesktopSession>(GetParam());
    ASSERT_TRUE(session_->error().empty()) << session_->error();
    x_ = std::make_unique<XClient>();
  }

  void TearDown() override {
    for (Mirror& mirror : mirrors_) {
      std::string error;
      if (mirror.controller->Send(static_cast<int32_t>(MirrorCommand::Quit), 0, 0, kAck, nullptr, &error)) {
        DWORD code = STILL_ACTIVE;
        mirror.controller->WaitForExit(kAck, &code);
      }
    }
    x_.reset();
    session_.reset();
  }

  Display* display() const { return x_->display(); }

  // Starts mirror instance `id` and gives it its layering, as the product's
  // controller does to show it; the mirror is then on the screen.
  void StartMirror(int id, int x, int y) {
    ControllerSetup setup;
    setup.instanceId = id;
    setup.x = x;
    setup.y = y;
    setup.width = 300;
    setup.height = 200;
    Mirror mirror;
    mirror.id = id;
    mirror.controller = std::make_unique<MirrorController>();
    std::string error;
    ASSERT_TRUE(mirror.controller->CreateObjects(setup, &error)) << error;
    ASSERT_TRUE(mirror.controller->StartMirror(Widen(ProgramPath("skyglass")), false, &error)) << error;
    ASSERT_TRUE(mirror.controller->AttachBlock(kAck, &error)) << error;
    uint32_t handle = 0;
    ASSERT_TRUE(mirror.controller->WaitForWindowHandle(kAck, &handle));
    mirror.window = handle;
    ASSERT_TRUE(WaitUntil([&] {
      uint32_t style = 0;
      return x_->CardinalProperty(mirror.window, "_WINLAYER_STYLE", &style) && (style & WS_VISIBLE);
    }));
    RunResult layered =
        RunAndCapture({ProgramPath("skyglass-ctl"), "--id", std::to_string(id), "--no-start", "layer", "255"});
    ASSERT_EQ(layered.exitCode, 0) << layered.err;
    ASSERT_TRUE(WaitUntil([&] { return x_->IsShown(mirror.window); }));
    mirrors_.push_back(std::move(mirror));
  }

  // A round trip with every mirror.
  void Settle() {
    for (Mirror& mirror : mirrors_) {
      std::string error;
      ASSERT_TRUE(mirror.controller->Send(0, 0, 0, kAck, nullptr, &error)) << error;
    }
  }

  // Where each window stands among the root's children, taken with its
  // frame; -1 when it is not there.
  std::vector<long> Places(const std::vector<Window>& windows) {
    std::vector<Window> stack = x_->Stack();
    std::vector<long> places;
    for (Window window : windows) {
      auto at = std::find(stack.begin(), stack.end(), TopLevelOf(display(), window));
      places.push_back(at == stack.end() ? -1 : at - stack.begin());
    }
    return places;
  }

  std::vector<Window> MirrorWindows() const {
    std::vector<Window> windows;
    for (const Mirror& mirror : mirrors_) windows.push_back(mirror.window);
    return windows;
  }

  // Every mirror stands above `cover`.
  bool BandAbove(Window cover) {
    std::vector<Window> windows = MirrorWindows();
    windows.push_back(cover);
    std::vector<long> places = Places(windows);
    for (size_t i = 0; i + 1 < places.size(); ++i) {
      if (places[i] < places.back()) return false;
    }
    return true;
  }

  // The mirrors stand in the order they were started, the latest highest.
  bool InStartOrder() {
    std::vector<long> places = Places(MirrorWindows());
    return std::is_sorted(places.begin(), places.end()) &&
           std::adjacent_find(places.begin(), places.end()) == places.end();
  }

  std::string Describe(Window cover) {
    std::string text = "cover " + Hex(cover) + " at " + std::to_string(Places({cover})[0]) + "; mirrors at";
    for (long place : Places(MirrorWindows())) text += " " + std::to_string(place);
    return text;
  }

  // Covers the band in one way, once per round: the band comes back above
  // the covering window, in the order it had.
  template <typename Cover>
  void ExpectBandComesBack(const char* what, Cover cover) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(what) + ", round " + std::to_string(round));
      Window covering = cover();
      ASSERT_TRUE(WaitUntil([&] { return BandAbove(covering); }, kSettle)) << Describe(covering);
      EXPECT_TRUE(InStartOrder()) << Describe(covering);
      // And so it stays once every mirror has handled what came before.
      Settle();
      EXPECT_TRUE(BandAbove(covering)) << Describe(covering);
      EXPECT_TRUE(InStartOrder()) << Describe(covering);
    }
  }

  // The process that keeps the band: the owner of its selection names
  // itself in _NET_WM_PID; 0 when there is none.
  DWORD KeeperProcess() {
    Window owner = XGetSelectionOwner(display(), XInternAtom(display(), "_WINLAYER_TOPMOST_S0", False));
    uint32_t pid = 0;
    if (owner == None || !x_->CardinalProperty(owner, "_NET_WM_PID", &pid)) return 0;
    return pid;
  }

  // A window that another client maps on top of everything, over the
  // mirrors (a menu, a notification).
  Window Popup() {
    if (popup_ != None) XDestroyWindow(display(), popup_);
    popup_ = x_->MakeWindow(80, 80, 700, 400, 0x808080, true);
    XRaiseWindow(display(), popup_);
    XSync(display(), False);
    return popup_;
  }

  // A window that is raised over the mirrors and given the focus: through
  // the window manager where one runs, else by its own client.
  Window Activated() {
    if (ordinary_ == None) {
      ordinary_ = GetParam() == Desktop::WindowManager || GetParam() == Desktop::WindowManagerAndCompositor
                      ? MakeManagedWindow(display(), "ordinary", 700, 400, 0x3060a0)
                      : x_->MakeWindow(60, 60, 700, 400, 0x3060a0, false);
    }
    if (GetParam() == Desktop::WindowManager || GetParam() == Desktop::WindowManagerAndCompositor) {
      RunResult result = RunAndCapture({"wmctrl", "-i", "-a", Hex(ordinary_)});
      EXPECT_EQ(result.exitCode, 0) << result.err;
    } else {
      XRaiseWindow(display(), ordinary_);
      XSetInputFocus(display(), ordinary_, RevertToPointerRoot, CurrentTime);
      XSync(display(), False);
    }
    return ordinary_;
  }

  std::unique_ptr<DesktopSession> session_;
  PrivateNamespace objects_;
  TempDir home_;
  ScopedEnv homeEnv_;
  ScopedEnv configEnv_;
  std::unique_ptr<XClient> x_;
  std::vector<Mirror> mirrors_;
  Window popup_ = None;
  Window ordinary_ = None;
};

TEST_P(BandTest, TopmostMirrorsKeepTheirOrderAboveWhatCoversThem) {
  // Each one shown later is above the ones before.
  for (int i = 0; i < 3; ++i) {
    ASSERT_NO_FATAL_FAILURE(StartMirror(1 + i, 100 + 60 * i, 100 + 40 * i));
    EXPECT_TRUE(InStartOrder()) << "mirror " << i + 1;
  }
  DWORD keeper = KeeperProcess();
  EXPECT_TRUE(std::any_of(mirrors_.begin(), mirrors_.end(),
                          [&](const Mirror& m) { return m.controller->mirrorProcessId() == keeper; }))
      << "the band's keeper is process " << keeper;
  ExpectBandComesBack("a popup", [&] { return Popup(); });
  ExpectBandComesBack("an ordinary window activated", [&] { return Activated(); });
}

TEST_P(BandTest, WhenTheKeeperGoesAnotherKeepsTheBand) {
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(StartMirror(11 + i, 100 + 60 * i, 100 + 40 * i));
  Atom selection = XInternAtom(display(), "_WINLAYER_TOPMOST_S0", False);
  auto isMirror = [&](DWORD pid) {
    return std::any_of(mirrors_.begin(), mirrors_.end(),
                       [&](const Mirror& m) { return m.controller->mirrorProcessId() == pid; });
  };

  // Another client destroys the windows through which the mirrors take
  // part (input-only windows that name a mirror's process), the one that
  // holds the selection among them.
  Window owner = XGetSelectionOwner(display(), selection);
  ASSERT_NE(owner, None);
  int destroyed = 0;
  for (Window child : x_->Stack()) {
    XWindowAttributes attributes;
    uint32_t pid = 0;
    if (XGetWindowAttributes(display(), child, &attributes) && attributes.c_class == InputOnly &&
        x_->CardinalProperty(child, "_NET_WM_PID", &pid) && isMirror(pid)) {
      XDestroyWindow(display(), child);
      ++destroyed;
    }
  }
  XSync(display(), False);
  EXPECT_EQ(destroyed, 3);
  EXPECT_TRUE(WaitUntil([&] {
    Window next = XGetSelectionOwner(display(), selection);
    return next != None && next != owner && isMirror(KeeperProcess());
  }, kSettle)) << "no process took the band over";
  ExpectBandComesBack("a popup after the keeper's window went", [&] { return Popup(); });

  // The keeper is killed.
  DWORD keeper = KeeperProcess();
  auto killed = std::find_if(mirrors_.begin(), mirrors_.end(),
                             [&](const Mirror& m) { return m.controller->mirrorProcessId() == keeper; });
  ASSERT_NE(killed, mirrors_.end()) << "the band's keeper is process " << keeper;
  ASSERT_EQ(kill(static_cast<pid_t>(keeper), SIGKILL), 0);
  DWORD code = 0;
  ASSERT_TRUE(killed->controller->WaitForExit(kAck, &code));
  mirrors_.erase(killed);
  EXPECT_TRUE(WaitUntil([&] { return isMirror(KeeperProcess()); }, kSettle)) << "no process took the band over";
  ExpectBandComesBack("a popup after the keeper's end", [&] { return Popup(); });
}

// A client that raises its window whenever another window covers it or
// moves (the way some always-on-top programs keep their place): the band
// comes back above it, but the keeper's restacks against it are few.
TEST_P(BandTest, AClientThatRaisesItselfGetsFewRestacks) {
  for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(StartMirror(21 + i, 100 + 60 * i, 100 + 40 * i));
  Display* rival = XOpenDisplay(nullptr);
  ASSERT_NE(rival, nullptr);
  Window root = DefaultRootWindow(rival);
  XSetWindowAttributes attributes = {};
  attributes.override_redirect = True;
  attributes.background_pixel = 0x40a040;
  attributes.event_mask = VisibilityChangeMask;
  Window window = XCreateWindow(rival, root, 50, 50, 600, 400, 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
  XSelectInput(rival, root, SubstructureNotifyMask);
  XMapRaised(rival, window);
  XSync(rival, False);

  // Every move of a mirror's window in the stack is a ConfigureNotify on
  // the root; one restack of the band moves each mirror once.
  std::vector<Window> mirrorWindows = MirrorWindows();
  long mirrorMoves = 0, raises = 0;
  const auto span = std::chrono::seconds(3);  // the span counted over, not a synchronisation
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    pollfd entry = {ConnectionNumber(rival), POLLIN, 0};
    poll(&entry, 1, 20);
    XEventsQueued(rival, QueuedAfterReading);
    while (XPending(rival)) {
      XEvent event;
      XNextEvent(rival, &event);
      bool covered = event.type == VisibilityNotify && event.xvisibility.state != VisibilityUnobscured;
      bool other = event.type == ConfigureNotify && event.xconfigure.window != window;
      if (other && std::count(mirrorWindows.begin(), mirrorWindows.end(), event.xconfigure.window)) ++mirrorMoves;
      if (covered || other) {
        XRaiseWindow(rival, window);
        ++raises;
      }
    }
    XFlush(rival);
  }
  long restacks = mirrorMoves / static_cast<long>(mirrorWindows.size());
  printf("over %lld s: %ld raises of the rival, %ld restacks of the band\n",
         static_cast<long long>(span.count()), raises, restacks);
  // The band came back more than once, and far less often than the rival
  // asked for it: the waits between restacks grow to half a second.
  EXPECT_GE(restacks, 2);
  EXPECT_LE(restacks, 40);

  // Once the rival is still, the band comes back above it and stays.
  ASSERT_TRUE(WaitUntil([&] { return BandAbove(window); }, kSettle)) << Describe(window);
  XDestroyWindow(rival, window);
  XCloseDisplay(rival);
}

INSTANTIATE_TEST_SUITE_P(Desktops, BandTest,
                         ::testing::Values(Desktop::BareServer, Desktop::WindowManager,
                                           Desktop::WindowManagerAndCompositor),
                         [](const ::testing::TestParamInfo<Desktop>& info) { return DesktopName(info.param); });

}  // namespace

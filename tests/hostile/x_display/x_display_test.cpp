// The X display as a trust boundary. Any client of the display, of any
// user who can reach it, may send the mirror's window any event, change its
// properties, destroy it, grab the server or raise windows above it. A chaos
// client does all of that at random against a live mirror while the
// controller keeps sending commands. The mirror must not crash, must
// acknowledge every command, must end within about a second of its
// controller's mutex going, and must leave nothing behind.
#include <X11/Xatom.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mirror_fixture.h"  // GoogleTest before Xlib's macros
#include "x_client.h"

using namespace testing_support;
using namespace mirror_testing;
using user_testing::XClient;

namespace {

constexpr int kSteps = 1500;
constexpr auto kMostTime = std::chrono::seconds(40);
constexpr DWORD kCommandAck = 10000;

// The other side: one client of the display doing one random thing at a
// time to the mirror's window, with a few windows of its own.
class ChaosClient {
 public:
  ChaosClient(Window mirror, uint64_t seed) : mirror_(mirror), random_(seed) {}

  ~ChaosClient() {
    for (Window window : windows_) XDestroyWindow(display(), window);
    XSync(display(), False);
  }

  Display* display() const { return x_.display(); }
  std::mt19937_64& random() { return random_; }
  uint64_t Pick(uint64_t bound) { return bound ? random_() % bound : 0; }

  void Act() {
    switch (Pick(6)) {
      case 0:
      case 1:
        PostMessage();
        break;
      case 2:
        OtherClientMessage();
        break;
      case 3:
        ChangeProperty();
        break;
      case 4:
        MadeUpEvent();
        break;
      default:
        Restack();
        break;
    }
    XSync(display(), False);
  }

  void Grab() {
    XGrabServer(display());
    XSync(display(), False);
  }

  void Ungrab() {
    XUngrabServer(display());
    XSync(display(), False);
  }

  void DestroyMirrorWindow() {
    XDestroyWindow(display(), mirror_);
    XSync(display(), False);
  }

 private:
  // A message number: mostly the system's range, where the pointers are.
  // A posted WM_QUIT or WM_ENDSESSION ends the mirror and WM_CLOSE closes
  // its window, as they do on Windows; those are left out.
  UINT MessageNumber() {
    for (;;) {
      uint64_t kind = Pick(10);
      UINT message = static_cast<UINT>(kind < 7 ? Pick(WM_USER) : kind < 9 ? Pick(0x10000) : random_());
      if (message != WM_QUIT && message != WM_ENDSESSION && message != WM_CLOSE) return message;
    }
  }

  // A parameter: numbers, small addresses, addresses of this process
  // (which mean nothing in the mirror), and everything else.
  uint64_t Parameter() {
    switch (Pick(6)) {
      case 0:
        return 0;
      case 1:
        return Pick(16);
      case 2:
        return 0x10;
      case 3:
        return reinterpret_cast<uintptr_t>(&random_);
      case 4:
        return ~0ULL;
      default:
        return random_();
    }
  }

  void PostMessage() {
    uint64_t wParam = Parameter(), lParam = Parameter();
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = mirror_;
    event.xclient.message_type = Intern("_WINLAYER_MESSAGE");
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(MessageNumber());
    event.xclient.data.l[1] = static_cast<long>(wParam & 0xFFFFFFFF);
    event.xclient.data.l[2] = static_cast<long>(wParam >> 32);
    event.xclient.data.l[3] = static_cast<long>(lParam & 0xFFFFFFFF);
    event.xclient.data.l[4] = static_cast<long>(lParam >> 32);
    XSendEvent(display(), mirror_, False, NoEventMask, &event);
  }

  // A ClientMessage of another type, or of the mirror's type in another format.
  void OtherClientMessage() {
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = mirror_;
    const char* types[] = {"_WINLAYER_MESSAGE", "WM_PROTOCOLS", "_NET_WM_STATE", "_WINLAYER_STYLE"};
    event.xclient.message_type = Intern(types[Pick(4)]);
    const int formats[] = {8, 16, 32};
    event.xclient.format = formats[Pick(3)];
    for (long& value : event.xclient.data.l) value = static_cast<long>(random_());
    if (event.xclient.format == 32) {
      for (long& value : event.xclient.data.l) value &= 0xFFFFFFFF;
    }
    XSendEvent(display(), mirror_, False, Pick(2) ? NoEventMask : StructureNotifyMask, &event);
  }

  // One of the properties that carry the window's state, rewritten with
  // any type, format and length, or deleted.
  void ChangeProperty() {
    const char* names[] = {"_WINLAYER_STYLE", "_WINLAYER_EXSTYLE", "_WINLAYER_LAYERED", "_WINLAYER_CLASS",
                           "_WINLAYER_THREAD", "_NET_WM_NAME",      "WM_NAME",           "_NET_WM_WINDOW_OPACITY"};
    Atom property = Intern(names[Pick(8)]);
    if (Pick(8) == 0) {
      XDeleteProperty(display(), mirror_, property);
      return;
    }
    const Atom types[] = {XA_CARDINAL, XA_STRING, XA_ATOM, XA_INTEGER, Intern("UTF8_STRING"), Intern("_CHAOS")};
    Atom type = types[Pick(6)];
    const int formats[] = {8, 16, 32};
    int format = formats[Pick(3)];
    int count = static_cast<int>(Pick(4) ? Pick(8) : Pick(4096));
    // Xlib takes format 32 as longs, 16 as shorts, 8 as bytes.
    std::vector<long> longs(static_cast<size_t>(count) + 1);
    for (long& value : longs) value = static_cast<long>(random_() & 0xFFFFFFFF);
    if (format == 32 && Pick(2)) longs[0] = static_cast<long>(random_() & 0x90CF0000);  // style-like bits
    std::vector<short> shorts(longs.begin(), longs.end());
    std::vector<unsigned char> bytes(longs.begin(), longs.end());
    const unsigned char* data = format == 32   ? reinterpret_cast<const unsigned char*>(longs.data())
                                : format == 16 ? reinterpret_cast<const unsigned char*>(shorts.data())
                                               : bytes.data();
    const int modes[] = {PropModeReplace, PropModeReplace, PropModeAppend, PropModePrepend};
    XChangeProperty(display(), mirror_, property, type, format, modes[Pick(4)], data, count);
  }

  // An event that the server did not generate (SendEvent), to the mirror's
  // window or to the root, where the mirror watches the stacking order.
  void MadeUpEvent() {
    const int types[] = {DestroyNotify, ConfigureNotify, Expose,        ButtonPress, ButtonRelease, MotionNotify,
                         PropertyNotify, MapNotify,       UnmapNotify,   CreateNotify, ReparentNotify,
                         CirculateNotify};
    const long masks[] = {NoEventMask,     StructureNotifyMask, SubstructureNotifyMask, ExposureMask,
                          ButtonPressMask, PropertyChangeMask,  0xFFFFFF};
    bool toRoot = Pick(3) == 0;
    Window target = toRoot ? x_.root() : mirror_;
    XEvent event = {};
    auto* words = reinterpret_cast<long*>(&event);
    for (size_t i = 0; i < sizeof event / sizeof(long); ++i) words[i] = static_cast<long>(random_() & 0x7FFF7FFF);
    event.type = types[Pick(12)];
    event.xany.display = display();
    event.xany.window = Pick(2) ? mirror_ : target;
    if (event.type == ConfigureNotify || event.type == DestroyNotify || event.type == MapNotify) {
      // The window the event is about: the mirror, or another one.
      event.xconfigure.window = Pick(2) ? mirror_ : (windows_.empty() ? x_.root() : windows_[0]);
    }
    XSendEvent(display(), target, Pick(2) ? True : False, masks[Pick(7)], &event);
  }

  // Windows of this client raised above the mirror, moved, destroyed; the
  // mirror's own window moved, restacked, unmapped and mapped.
  void Restack() {
    switch (Pick(6)) {
      case 0:
        if (windows_.size() < 4) {
          windows_.push_back(x_.MakeWindow(static_cast<int>(Pick(900)), static_cast<int>(Pick(700)), 200, 200,
                                           0x336699, Pick(2) == 0));
        }
        break;
      case 1:
        if (!windows_.empty()) XRaiseWindow(display(), windows_[Pick(windows_.size())]);
        break;
      case 2:
        if (!windows_.empty()) {
          size_t i = Pick(windows_.size());
          XDestroyWindow(display(), windows_[i]);
          windows_.erase(windows_.begin() + static_cast<long>(i));
        }
        break;
      case 3:
        XMoveResizeWindow(display(), mirror_, static_cast<int>(Pick(1200)) - 100, static_cast<int>(Pick(900)) - 100,
                          static_cast<unsigned>(Pick(800) + 1), static_cast<unsigned>(Pick(600) + 1));
        break;
      case 4:
        if (Pick(2)) {
          XLowerWindow(display(), mirror_);
        } else {
          XRaiseWindow(display(), mirror_);
        }
        break;
      default:
        if (Pick(2)) {
          XUnmapWindow(display(), mirror_);
        } else {
          XMapWindow(display(), mirror_);
        }
        break;
    }
  }

  Atom Intern(const char* name) { return XInternAtom(display(), name, False); }

  XClient x_;
  Window mirror_;
  std::mt19937_64 random_;
  std::vector<Window> windows_;
};

// One command of the controller's, chosen at random, acknowledged in time.
void SendRandomCommand(MirrorController& controller, ChaosClient& chaos, int step) {
  std::mt19937_64& random = chaos.random();
  int32_t code, param1, param2;
  switch (random() % 5) {
    case 0:
      code = static_cast<int32_t>(MirrorCommand::Move);
      param1 = static_cast<int32_t>(random() % 1200) - 100;
      param2 = random() % 8 ? static_cast<int32_t>(random() % 900) - 100 : static_cast<int32_t>(random());
      break;
    case 1:
      code = static_cast<int32_t>(MirrorCommand::Resize);
      param1 = static_cast<int32_t>(random() % 900) - 5;
      param2 = random() % 8 ? static_cast<int32_t>(random() % 700) - 5 : static_cast<int32_t>(random() % 70000);
      break;
    case 2:
    case 3:
      code = static_cast<int32_t>(MirrorCommand::Show);
      param1 = static_cast<int32_t>(random() % 2);
      param2 = 0;
      break;
    default:
      code = static_cast<int32_t>(random() % 100) + 5;  // names no command
      param1 = static_cast<int32_t>(random());
      param2 = static_cast<int32_t>(random());
      break;
  }
  std::string error;
  EXPECT_TRUE(controller.Send(code, param1, param2, kCommandAck, nullptr, &error))
      << "step " << step << ", command " << code << ": " << error;
}

// The top-level windows that a process still has on the server.
size_t WindowsOfProcess(XClient& x, DWORD pid) {
  size_t count = 0;
  for (Window window : x.Stack()) {
    uint32_t owner = 0;
    if (x.CardinalProperty(window, "_NET_WM_PID", &owner) && owner == pid) ++count;
  }
  return count;
}

// The named objects left in a namespace directory (each one a directory of
// its own, "<name>~obj", at any depth).
std::vector<std::string> NamedObjects(const std::string& path) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path, error)) {
    std::string name = entry.path().filename().string();
    if (name.size() > 4 && name.ends_with("~obj")) names.push_back(entry.path().string());
  }
  return names;
}

TEST(XDisplayHostileTest, AChaosClientNeitherCrashesNorHoldsTheMirror) {
  uint64_t seed = HostileSeed("x_display", 18);
  PrivateNamespace objects;
  TempDir home;
  ScopedEnv homeEnv("HOME", home.path());
  ScopedEnv configEnv("XDG_CONFIG_HOME", home.Child("config"));
  DeleteFileW(LogFilePath().c_str());

  std::optional<MirrorController> controller(std::in_place);
  ControllerSetup setup;
  setup.instanceId = 18;
  std::string error;
  ASSERT_TRUE(controller->CreateObjects(setup, &error)) << error;
  ASSERT_TRUE(controller->StartMirror(Widen(ProgramPath("skyglass")), false, &error)) << error;
  ASSERT_TRUE(controller->AttachBlock(kAck, &error)) << error;
  uint32_t handle = 0;
  ASSERT_TRUE(controller->WaitForWindowHandle(kAck, &handle));
  ASSERT_TRUE(SetLayeredWindowAttributes(reinterpret_cast<HWND>(static_cast<uintptr_t>(handle)), 0, 255, LWA_ALPHA));
  DWORD pid = controller->mirrorProcessId();

  {
    ChaosClient chaos(handle, seed);
    const int destroyAt = kSteps * 3 / 4 + static_cast<int>(chaos.Pick(kSteps / 4));
    auto start = std::chrono::steady_clock::now();
    int step = 0;
    for (; step < kSteps && std::chrono::steady_clock::now() - start < kMostTime; ++step) {
      if (step == destroyAt) chaos.DestroyMirrorWindow();
      uint64_t roll = chaos.Pick(1000);
      if (roll < 250) {
        SendRandomCommand(*controller, chaos, step);
      } else if (roll < 256) {
        // A grab held for a while, sometimes with a command sent meanwhile.
        chaos.Grab();
        if (chaos.Pick(2)) SendRandomCommand(*controller, chaos, step);
        std::this_thread::sleep_for(std::chrono::milliseconds(chaos.Pick(800)));
        chaos.Ungrab();
      } else {
        chaos.Act();
      }
      ASSERT_EQ(WaitForSingleObject(controller->mirrorProcess(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
          << "the mirror ended at step " << step;
      if (::testing::Test::HasFailure()) break;
    }
    std::printf("x_display: %d steps in %lld ms\n", step,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count()));
    if (step <= destroyAt) chaos.DestroyMirrorWindow();
    SendRandomCommand(*controller, chaos, step);
  }

  // The controller goes: the mirror follows within about a second.
  auto released = std::chrono::steady_clock::now();
  controller->ReleaseSingleInstanceMutex();
  DWORD code = STILL_ACTIVE;
  bool ended = controller->WaitForExit(5000, &code);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - released);
  std::printf("x_display: the mirror ended %lld ms after the mutex went\n", static_cast<long long>(took.count()));
  if (!ended) {
    ADD_FAILURE() << "the mirror still runs 5 s after its controller's mutex went";
    TerminateProcess(controller->mirrorProcess(), 1);
  }
  EXPECT_EQ(code, 0u);
  std::vector<std::string> lines = LogFileLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Shutting down because of unexpected main module exit");

  // Nothing is left: no window on the server, no object in the namespace.
  XClient x;
  EXPECT_TRUE(WaitUntil([&] { return WindowsOfProcess(x, pid) == 0; }));
  EXPECT_FALSE(NamedObjects(objects.path()).empty()) << "the controller's own objects are seen";
  controller.reset();
  EXPECT_EQ(NamedObjects(objects.path()), std::vector<std::string>{});
}

}  // namespace

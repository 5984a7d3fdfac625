// A matrix of resource limits and full file systems, each case with values
// drawn at random, played against a mirror session: a tight descriptor
// limit, a file-size limit, a tight address-space or data limit at which the
// mirror can still start, the object namespace on a full tmpfs (full of
// bytes or of files, from before the controller, between the controller and
// the mirror, or under the running mirror), and the Documents folder on a
// full tmpfs. Whatever the case, no process ends by a signal, every command
// is acknowledged or cleanly refused (the controller refuses, or the mirror
// has ended), the mirror ends within about a second of its controller's
// mutex going when it runs that long, and nothing is left in the namespace.
#include <windows.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../log/log_test_util.h"
#include "mirror_session.h"
#include "root_powers.h"
#include "test_support.h"

using namespace testing_support;
using hostile::MirrorSession;

namespace {

constexpr char kPrlimit[] = "/usr/bin/prlimit";
constexpr int kDrawsEach = 2;

enum class Moment { kBeforeController, kBeforeMirror, kWhileRunning };

const char* MomentName(Moment moment) {
  return moment == Moment::kBeforeController ? "before the controller"
         : moment == Moment::kBeforeMirror   ? "before the mirror"
                                             : "while the mirror runs";
}

// One case of the matrix as drawn: the limits put in front of the mirror,
// and a full tmpfs as namespace or Documents, filled at a moment.
struct Draw {
  std::string what;
  std::vector<std::wstring> limits;  // prlimit options
  bool namespaceOnTmpfs = false;
  bool documentsOnTmpfs = false;
  size_t inodes = 0;  // of the tmpfs, 0 for its default
  Moment fillAt = Moment::kWhileRunning;
};

// A value of /proc/PID/status in kB ("VmPeak:  123 kB").
long StatusKilobytes(DWORD pid, const std::string& field) {
  std::istringstream status(ReadFileBytes("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

class HostileLimitsTest : public ::testing::Test {
 protected:
  // Plays one drawn case in a namespace and home of its own.
  void Play(const Draw& draw) {
    SCOPED_TRACE(draw.what);
    std::optional<TmpfsMount> disk;
    TempDir home;
    std::string objects = home.Child("objects");
    if (draw.namespaceOnTmpfs || draw.documentsOnTmpfs) {
      disk.emplace(256 * 1024, draw.inodes);
      ASSERT_TRUE(disk->mounted()) << disk->why();
      if (draw.namespaceOnTmpfs) objects = disk->Child("objects");
      if (draw.documentsOnTmpfs) {
        ASSERT_EQ(symlink(disk->path().c_str(), home.Child("Documents").c_str()), 0);
      }
    }
    mkdir(home.Child("Documents").c_str(), 0700);
    ScopedEnv homeEnv("HOME", home.path());
    ScopedEnv configEnv("XDG_CONFIG_HOME", home.Child("config"));
    ScopedEnv objectsEnv("WINLAYER_OBJECTS", objects);
    auto fillAt = [&](Moment moment) {
      if (disk && draw.fillAt == moment) {
        EXPECT_TRUE(disk->Fill()) << "the tmpfs did not fill";
      }
    };

    auto console = std::make_unique<OutputReader>(std::vector<std::string>{ProgramPath("log-console")});
    ASSERT_TRUE(log_test::WaitForLogConsole());
    // A line read back: the console is in its loop, past the set-up of its
    // end on SIGTERM.
    log_test::SendToConsole(L"ready");
    std::string line;
    ASSERT_TRUE(console->NextLine(&line));
    auto session = std::make_unique<MirrorSession>();
    fillAt(Moment::kBeforeController);
    std::string error;
    if (session->Create(1, &error)) {
      fillAt(Moment::kBeforeMirror);
      std::vector<std::wstring> wrapper;
      if (!draw.limits.empty()) {
        wrapper = {Widen(kPrlimit)};
        wrapper.insert(wrapper.end(), draw.limits.begin(), draw.limits.end());
        wrapper.push_back(L"--");
      }
      session->StartMirror(wrapper);
      session->WaitForWindow();
      fillAt(Moment::kWhileRunning);
      for (int i = 0; i < 3; ++i) session->Command(2, 20 * i, 10 * i);
      DWORD code = session->Running() ? session->End() : session->ExitCode();
      EXPECT_NE(code, static_cast<DWORD>(STILL_ACTIVE))
          << "the mirror did not end within " << hostile::kEndWithinMs << " ms of its controller's mutex";
      EXPECT_FALSE(hostile::EndedBySignal(code)) << "the mirror ended by signal " << code - 128;
    } else {
      // Refused cleanly: only where the namespace was full before.
      EXPECT_TRUE(draw.namespaceOnTmpfs && draw.fillAt == Moment::kBeforeController) << error;
    }
    session.reset();
    EXPECT_EQ(console->Stop(SIGTERM), 0) << "the log console did not end cleanly";
    console.reset();
    if (disk) disk->Unfill();
    EXPECT_EQ(Process({Widen(ProgramPath("winlayer_peer")), L"churn", L"Last", L"1"}).Wait(20000), 0u);
    std::vector<std::string> left = hostile::NamespaceLeftovers(objects);
    EXPECT_TRUE(left.empty()) << left.size() << " left, first " << left.front();
  }
};

TEST_F(HostileLimitsTest, LimitsAndFullFileSystems) {
  if (access(kPrlimit, X_OK) != 0) GTEST_SKIP() << "no " << kPrlimit;
  std::mt19937_64 random(HostileSeed("hostile limits", 20261220));
  auto pick = [&](uint64_t low, uint64_t high) { return low + random() % (high - low + 1); };

  // What a mirror takes with no limit, for limits at which it still starts.
  long peak = 0, data = 0;
  {
    TempDir home;
    ScopedEnv homeEnv("HOME", home.path());
    ScopedEnv objectsEnv("WINLAYER_OBJECTS", home.Child("objects"));
    MirrorSession session;
    std::string error;
    ASSERT_TRUE(session.Create(1, &error)) << error;
    session.StartMirror();
    ASSERT_TRUE(session.WaitForWindow());
    ASSERT_TRUE(session.Command(2, 5, 5));
    peak = StatusKilobytes(session.ProcessId(), "VmPeak");
    data = StatusKilobytes(session.ProcessId(), "VmData");
    EXPECT_EQ(session.End(), 0u);
  }
  ASSERT_GT(peak, 0);
  ASSERT_GT(data, 0);
  // A limit between 1.25 and 2 times what the mirror took.
  auto above = [&](long kilobytes) { return static_cast<uint64_t>(kilobytes) * 1024 * pick(125, 200) / 100; };

  std::vector<std::function<Draw()>> kinds = {
      [&] {
        uint64_t count = pick(8, 40);
        return Draw{"descriptors " + std::to_string(count), {L"--nofile=" + std::to_wstring(count)}};
      },
      [&] {
        static const uint64_t kSizes[] = {0, 1, 100, 4096, 8192, 12000, 65536};
        uint64_t size = kSizes[random() % std::size(kSizes)];
        return Draw{"file size " + std::to_string(size), {L"--fsize=" + std::to_wstring(size)}};
      },
      [&] {
        uint64_t bytes = above(peak);
        return Draw{"address space " + std::to_string(bytes), {L"--as=" + std::to_wstring(bytes)}};
      },
      [&] {
        uint64_t bytes = above(data);
        return Draw{"data " + std::to_string(bytes), {L"--data=" + std::to_wstring(bytes)}};
      },
      [&] {
        Draw draw;
        draw.namespaceOnTmpfs = true;
        draw.inodes = random() % 2 ? 0 : 64;
        draw.fillAt = static_cast<Moment>(random() % 3);
        draw.what =
            std::string("full namespace ") + (draw.inodes ? "of files " : "of bytes ") + MomentName(draw.fillAt);
        return draw;
      },
      [&] {
        Draw draw;
        draw.documentsOnTmpfs = true;
        draw.fillAt = random() % 2 ? Moment::kBeforeMirror : Moment::kWhileRunning;
        draw.what = std::string("full Documents ") + MomentName(draw.fillAt);
        return draw;
      },
  };
  // The sanitizers' runtime needs descriptors of its own at the limit.
  if (kSanitizedBuild) kinds.erase(kinds.begin());
  for (const auto& kind : kinds) {
    for (int i = 0; i < kDrawsEach; ++i) Play(kind());
  }
}

}  // namespace

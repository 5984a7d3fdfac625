// Odd things at the log path, played at random while a mirror session runs
// and other processes of the product write the log: a FIFO (with a reader
// and without), a socket, a directory, a read-only file, a file that another
// writer makes grow, symbolic links (to elsewhere, to /dev/full, dangling,
// and another user's, to a file of that user's, as when root logs with the
// user's HOME), and the Documents folder itself as another user's link. No
// writer is ever held up or ended, nothing reaches a place another user's
// link leads to, commands are acknowledged, every line reaches the console,
// and the mirror ends within about a second of its controller's mutex going.
#include <windows.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../log/log_test_util.h"
#include "mirror_session.h"
#include "root_powers.h"
#include "test_support.h"

using namespace testing_support;
using hostile::MirrorSession;

namespace {

constexpr auto kPlayFor = std::chrono::seconds(10);
constexpr int kLinesEach = 5;

enum class Kind {
  kFile,
  kFifo,
  kFifoWithReader,
  kSocket,
  kDirectory,
  kReadOnly,
  kGrowing,
  kOwnLink,
  kLinkToDevice,
  kDanglingLink,
  kForeignLink,
  kForeignDanglingLink,
  kForeignDocuments,
  kCount
};

const char* KindName(Kind kind) {
  static const char* const kNames[] = {"file",        "FIFO",          "FIFO with a reader", "socket",
                                       "directory",   "read-only file", "growing file",      "own link",
                                       "link to /dev/full", "dangling link", "another user's link",
                                       "another user's dangling link", "another user's Documents link"};
  return kNames[static_cast<int>(kind)];
}

// The log path and what stands there, one kind at a time; and the places
// that nothing may reach.
class LogPathPlay {
 public:
  explicit LogPathPlay(const std::string& home) : home_(home), documents_(home + "/Documents") {
    mkdir(home_.c_str(), 0700);
    mkdir(elsewhere_.path().c_str(), 0755);
    std::ofstream(Victim()) << "another user's";
    EXPECT_EQ(chown(Victim().c_str(), kStrangerUid, kStrangerUid), 0);
    EXPECT_EQ(chown(ForeignDirectory().c_str(), kStrangerUid, kStrangerUid), 0);
  }
  ~LogPathPlay() { Clear(); }

  std::string LogPath() const { return documents_ + "/Corvalight.txt"; }
  std::string Victim() const { return elsewhere_.Child("victim"); }
  std::string ForeignDirectory() const { return elsewhere_.path(); }

  // Puts `kind` at the log path, in place of what stood there.
  void Install(Kind kind) {
    Clear();
    mkdir(documents_.c_str(), 0700);
    const std::string path = LogPath();
    switch (kind) {
      case Kind::kFile:
        std::ofstream(path) << "";
        break;
      case Kind::kFifo:
        mkfifo(path.c_str(), 0600);
        break;
      case Kind::kFifoWithReader:
        mkfifo(path.c_str(), 0600);
        reader_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        break;
      case Kind::kSocket: {
        socket_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(socket_, 4);
        break;
      }
      case Kind::kDirectory:
        mkdir(path.c_str(), 0700);
        break;
      case Kind::kReadOnly:
        std::ofstream(path) << "";
        chmod(path.c_str(), 0444);
        break;
      case Kind::kGrowing:
        std::ofstream(path) << "";
        growing_ = true;
        grower_ = std::thread([this, path] {
          // Another writer, who takes no log mutex.
          int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
          while (growing_.load() && fd >= 0) {
            if (write(fd, "g\0r\0o\0w\0", 8) < 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          if (fd >= 0) close(fd);
        });
        break;
      case Kind::kOwnLink:
        symlink(elsewhere_.Child("own target").c_str(), path.c_str());
        break;
      case Kind::kLinkToDevice:
        symlink("/dev/full", path.c_str());
        break;
      case Kind::kDanglingLink:
        symlink(elsewhere_.Child("missing/target").c_str(), path.c_str());
        break;
      case Kind::kForeignLink:
        ForeignLink(Victim(), path);
        break;
      case Kind::kForeignDanglingLink:
        ForeignLink(elsewhere_.Child("foreign target"), path);
        break;
      case Kind::kForeignDocuments:
        std::filesystem::remove_all(documents_);
        ForeignLink(ForeignDirectory(), documents_);
        break;
      case Kind::kCount:
        break;
    }
  }

  // Nothing reached a FIFO's reader, another user's file, or the place of
  // another user's links.
  void ExpectNothingLeaked() {
    char byte;
    if (reader_ >= 0) {
      EXPECT_LE(read(reader_, &byte, 1), 0) << "a line reached the FIFO's reader";
    }
    EXPECT_EQ(ReadFileBytes(Victim()), "another user's");
    EXPECT_FALSE(std::filesystem::exists(elsewhere_.Child("foreign target")));
    EXPECT_FALSE(std::filesystem::exists(elsewhere_.Child("Corvalight.txt")));
  }

  void Clear() {
    growing_ = false;
    if (grower_.joinable()) grower_.join();
    if (reader_ >= 0) close(reader_);
    if (socket_ >= 0) close(socket_);
    reader_ = socket_ = -1;
    std::error_code ignored;
    std::filesystem::remove(documents_, ignored);  // a link in place of the folder
    std::filesystem::remove_all(documents_, ignored);
    std::filesystem::remove(elsewhere_.Child("own target"), ignored);
  }

 private:
  static void ForeignLink(const std::string& target, const std::string& path) {
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    ASSERT_EQ(lchown(path.c_str(), kStrangerUid, kStrangerUid), 0);
  }

  std::string home_;
  std::string documents_;
  TempDir elsewhere_;
  int reader_ = -1;
  int socket_ = -1;
  std::atomic<bool> growing_{false};
  std::thread grower_;
};

class HostileLogPathTest : public ::testing::Test {
 protected:
  HostileLogPathTest() : homeEnv_("HOME", home_.path()), configEnv_("XDG_CONFIG_HOME", home_.Child("config")) {}

  PrivateNamespace objects_;
  TempDir home_;
  ScopedEnv homeEnv_;
  ScopedEnv configEnv_;
};

TEST_F(HostileLogPathTest, OddThingsAtTheLogPathHoldUpNobody) {
  if (!WhyNotRoot().empty()) GTEST_SKIP() << WhyNotRoot() << " (another user's links)";
  std::mt19937_64 random(HostileSeed("hostile log path", 20261219));
  LogPathPlay play(home_.path());
  OutputReader console({ProgramPath("log-console")});
  ASSERT_TRUE(log_test::WaitForLogConsole());
  auto session = std::make_unique<MirrorSession>();
  std::string error;
  ASSERT_TRUE(session->Create(1, &error)) << error;
  session->StartMirror();
  ASSERT_TRUE(session->WaitForWindow());

  int rounds = 0;
  auto stop = std::chrono::steady_clock::now() + kPlayFor;
  while (std::chrono::steady_clock::now() < stop) {
    Kind kind = static_cast<Kind>(random() % static_cast<int>(Kind::kCount));
    SCOPED_TRACE(KindName(kind));
    play.Install(kind);
    ++rounds;
    // Two writers of the product at once, as its processes log.
    std::vector<std::unique_ptr<Process>> writers;
    for (int i = 0; i < 2; ++i) {
      writers.push_back(std::make_unique<Process>(
          std::vector<std::wstring>{Widen(ProgramPath("log_peer")), Widen(play.LogPath()),
                                    L"Round" + std::to_wstring(rounds) + L"_" + std::to_wstring(i),
                                    std::to_wstring(kLinesEach)}));
    }
    ASSERT_TRUE(session->Command(2, static_cast<int32_t>(random() % 400), static_cast<int32_t>(random() % 400)));
    for (auto& writer : writers) ASSERT_EQ(writer->Wait(20000), 0u) << "a writer was held up or ended";
    // Every line reached the console, wherever the file went.
    for (int i = 0; i < 2 * kLinesEach; ++i) {
      std::string line;
      ASSERT_TRUE(console.NextLine(&line)) << "a line never reached the console";
    }
    play.ExpectNothingLeaked();
  }
  EXPECT_GT(rounds, 1);
  // The mirror's own last line meets the last kind.
  EXPECT_EQ(session->End(), 0u) << "the mirror did not end within " << hostile::kEndWithinMs
                                 << " ms of its controller's mutex";
  std::string line;
  EXPECT_TRUE(console.NextLine(&line));
  EXPECT_NE(line.find("Shutting down"), std::string::npos) << line;
  play.ExpectNothingLeaked();
  EXPECT_EQ(console.Stop(SIGTERM), 0);

  // Nothing of the session is left once a process has swept.
  session.reset();
  EXPECT_EQ(Process({Widen(ProgramPath("winlayer_peer")), L"churn", L"Last", L"1"}).Wait(20000), 0u);
  std::vector<std::string> left = hostile::NamespaceLeftovers(objects_.path() + "/objects");
  EXPECT_TRUE(left.empty()) << left.size() << " left, first " << left.front();
}

}  // namespace

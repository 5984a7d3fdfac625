// Hostile entries in the object namespace, played at random while a mirror
// session runs: junk of every kind (files, directories, symbolic links,
// FIFOs, sockets) under the names of entries and under private names,
// entries with torn headers or the wrong magic, entries of another owner or
// without access, entries held by somebody else, half-made entries, and
// processes killed inside their object calls. The session goes on (every
// command acknowledged), every other process's object calls end cleanly, the
// mirror ends within about a second of its controller's mutex going, and
// nothing of the product's is left in the namespace afterwards.
#include <windows.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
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
constexpr int kSessionId = 1;

// Plants junk in a namespace and takes away what it planted.
class Vandal {
 public:
  Vandal(std::string objects, std::mt19937_64& random) : objects_(std::move(objects)), random_(random) {}
  ~Vandal() { Clear(); }

  // The names junk goes under: the session's own entries (live, so that
  // nothing can take their place), those of the processes that come and go
  // meanwhile, and private names of entries being made or buried.
  std::string PickPath() {
    static const char* const kNames[] = {
        "CorvalightSkyglassData_1~obj",          "CorvalightSkyglassNewCommandEvent1~obj",
        "CorvalightMultirunMutex~obj",           "CorvalightLogMutex~obj",
        "CorvalightSkyglassData_2~obj",          "CorvalightSkyglassReadyForCommandEvent2~obj",
        "Churn-event~obj",                       "Churn-mutex~obj",
        "Killed-event~obj",                      "Killed-mutex~obj",
        "Junk~obj",                              "Junk"};
    std::string directory = objects_ + "/Sessions/1/BaseNamedObjects/";
    switch (Pick(6)) {
      case 0:
        return objects_ + "/mailslot/" + (Pick(2) ? "churn~obj" : "ludotapconsolemailslot~obj");
      case 1:
        return directory + ".new-" + std::to_string(Pick(100000)) + "-0-1";
      case 2:
        return directory + ".dead-" + std::to_string(Pick(100000)) + "-0-1";
      default:
        return directory + kNames[Pick(std::size(kNames))];
    }
  }

  // One piece of junk at a random name that nothing holds.
  void PlantOne() {
    std::string path = PickPath();
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) return;
    switch (Pick(9)) {
      case 0:
        WriteJunkFile(path, Pick(2) ? Pick(5000) : 4096 + Pick(8192));
        break;
      case 1:
        mkdir(path.c_str(), 0700);
        break;
      case 2:  // an entry whose member is too short for a header
        if (mkdir(path.c_str(), 0700) == 0) WriteJunkFile(path + "/object", Pick(4096));
        break;
      case 3:  // a header of the right size with the wrong magic, or the right magic and the rest wrong
        if (mkdir(path.c_str(), 0700) == 0) {
          WriteJunkFile(path + "/object", 8192, Pick(2) == 0);
          PlantMember(path + "/bell");
        }
        break;
      case 4:
        symlink(Pick(2) ? "/etc/passwd" : Pick(2) ? "/nonexistent/target" : objects_.c_str(), path.c_str());
        break;
      case 5:
        mkfifo(path.c_str(), 0600);
        break;
      case 6:
        BindSocket(path);
        break;
      case 7:  // an entry that somebody holds, with members of the wrong kinds
        if (mkdir(path.c_str(), 0700) == 0) {
          WriteJunkFile(path + "/object", 4096 + Pick(4096), true);
          PlantMember(path + "/bell");
          int held = open((path + "/object").c_str(), O_RDWR | O_CLOEXEC);
          if (held >= 0 && flock(held, LOCK_SH | LOCK_NB) == 0) {
            held_.push_back(held);
          } else if (held >= 0) {
            close(held);
          }
        }
        break;
      default:  // a FIFO or a socket in place of the member file
        if (mkdir(path.c_str(), 0700) == 0) {
          if (Pick(2)) {
            mkfifo((path + "/object").c_str(), 0600);
          } else {
            BindSocket(path + "/object");
          }
        }
        break;
    }
    if (lstat(path.c_str(), &st) != 0) return;
    // Another owner, or no access at all (root opens it anyway).
    if (geteuid() == 0 && Pick(3) == 0) {
      EXPECT_EQ(lchown(path.c_str(), kStrangerUid, kStrangerUid), 0);
    }
    if (!S_ISLNK(st.st_mode) && Pick(4) == 0) chmod(path.c_str(), 0);
    planted_.push_back(path);
  }

  // Takes away what it planted, as far as it is still there.
  void Clear() {
    for (int fd : held_) close(fd);
    held_.clear();
    for (const std::string& path : planted_) {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
    planted_.clear();
    for (int fd : sockets_) close(fd);
    sockets_.clear();
  }

 private:
  size_t Pick(size_t count) { return static_cast<size_t>(random_() % count); }

  // A file of `size` bytes: random, or a header whose magic is right.
  void WriteJunkFile(const std::string& path, size_t size, bool withMagic = false) {
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random_());
    if (withMagic && size >= 8) {
      const uint32_t magic = 0x424F4C57;
      memcpy(bytes.data(), &magic, sizeof magic);
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (write(fd, bytes.data(), bytes.size()) < 0) {
      // a full or refused write leaves a shorter file: junk all the same
    }
    close(fd);
  }

  // A member of a random kind other than the one that belongs there.
  void PlantMember(const std::string& path) {
    switch (Pick(4)) {
      case 0:
        WriteJunkFile(path, Pick(64));
        break;
      case 1:
        mkdir(path.c_str(), 0700);
        break;
      case 2:
        BindSocket(path);
        break;
      default:
        mkfifo(path.c_str(), 0600);
        break;
    }
  }

  void BindSocket(const std::string& path) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 4) == 0) {
      sockets_.push_back(fd);
    } else {
      close(fd);
    }
  }

  std::string objects_;
  std::mt19937_64& random_;
  std::vector<std::string> planted_;
  std::vector<int> held_;
  std::vector<int> sockets_;
};

class HostileNamespaceTest : public ::testing::Test {
 protected:
  HostileNamespaceTest() : homeEnv_("HOME", home_.path()), configEnv_("XDG_CONFIG_HOME", home_.Child("config")) {}

  static std::unique_ptr<Process> StartPeer(const std::vector<std::wstring>& arguments) {
    std::vector<std::wstring> command = {Widen(ProgramPath("winlayer_peer"))};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return std::make_unique<Process>(command);
  }

  PrivateNamespace objects_;
  TempDir home_;
  ScopedEnv homeEnv_;
  ScopedEnv configEnv_;
};

TEST_F(HostileNamespaceTest, JunkAndKillsAroundALiveSession) {
  std::mt19937_64 random(HostileSeed("hostile namespace", 20261218));
  OutputReader console({ProgramPath("log-console")});
  ASSERT_TRUE(log_test::WaitForLogConsole());
  auto session = std::make_unique<MirrorSession>();
  std::string error;
  ASSERT_TRUE(session->Create(kSessionId, &error)) << error;
  session->StartMirror();
  ASSERT_TRUE(session->WaitForWindow());
  const std::string objects = objects_.path() + "/objects";
  Vandal vandal(objects, random);

  std::vector<std::unique_ptr<Process>> killed;
  int commands = 0, peersDone = 0, secondSessions = 0;
  auto stop = std::chrono::steady_clock::now() + kPlayFor;
  while (std::chrono::steady_clock::now() < stop) {
    switch (random() % 8) {
      case 0:
      case 1:
        vandal.PlantOne();
        break;
      case 2: {  // another process's object calls on names that junk may hold
        DWORD code = StartPeer({L"churn", L"Churn", L"2"})->Wait(20000);
        ASSERT_TRUE(code == 0 || code == 1) << "a peer among junk ended with " << code;
        ++peersDone;
        break;
      }
      case 3: {  // a process killed somewhere in its object calls
        auto victim = StartPeer({L"churn", L"Killed", L"0"});
        // The pause only picks where the victim is caught.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
        victim->Kill();
        killed.push_back(std::move(victim));
        break;
      }
      case 4: {  // this process's own calls on those names
        for (const wchar_t* name : {L"Junk", L"Churn-event", L"CorvalightSkyglassData_2"}) {
          HANDLE event = CreateEventW(nullptr, FALSE, FALSE, name);
          HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, name);
          for (HANDLE handle : {event, mapping}) {
            if (handle) CloseHandle(handle);
          }
        }
        break;
      }
      case 5: {  // a second session, whose names junk may hold: it works, or its controller refuses cleanly
        if (secondSessions >= 4) break;
        ++secondSessions;
        MirrorSession second;
        if (!second.Create(2, &error)) break;
        second.StartMirror();
        ASSERT_TRUE(second.WaitForWindow()) << "exit code " << second.ExitCode();
        EXPECT_TRUE(second.Command(2, 33, 44));
        // The single-instance mutex is the first session's too: a quit ends it.
        EXPECT_EQ(second.Quit(), 0u);
        break;
      }
      default:
        ASSERT_TRUE(session->Command(2, static_cast<int32_t>(random() % 500), static_cast<int32_t>(random() % 500)))
            << "exit code " << session->ExitCode();
        ++commands;
        break;
    }
  }
  EXPECT_GT(commands, 0);
  EXPECT_GT(peersDone, 0);
  EXPECT_TRUE(session->Running()) << "the mirror ended with " << session->ExitCode();
  EXPECT_EQ(session->End(), 0u) << "the mirror did not end within " << hostile::kEndWithinMs
                                 << " ms of its controller's mutex";
  session.reset();
  for (auto& victim : killed) EXPECT_NE(victim->Wait(0), static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(console.Stop(SIGTERM), 0) << "the log console did not end cleanly";

  // Once the junk is gone, a process that sweeps leaves none of the
  // product's entries: not the session's, nor those of the killed.
  vandal.Clear();
  EXPECT_EQ(StartPeer({L"churn", L"Last", L"1"})->Wait(20000), 0u);
  std::vector<std::string> left = hostile::NamespaceLeftovers(objects);
  EXPECT_TRUE(left.empty()) << left.size() << " left, first " << left.front();
}

}  // namespace

// What winlayer's kernel objects and files are made of on a POSIX system:
// the namespace directory and the names in it (also on a full file system,
// and beside another user's), what a file open meets at its path (FIFOs,
// sockets, devices, another user's links), the drive directories under the
// home directory, path bytes as wide text, and a waiting thread seen asleep
// in the kernel; and winlayer's own answers where Windows documents
// none (a mailslot read into a small buffer or after a time-out, a mailslot
// that nobody reads).
#include <windows.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "paths.h"
#include "root_powers.h"
#include "test_support.h"
#include "text.h"

using namespace testing_support;

namespace {

// Whether a thread of this process sleeps in the kernel (state S in its
// /proc stat line).
bool ThreadIsAsleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

// ---- Waits ---------------------------------------------------------------

// A set from another thread ends a wait for several objects that sleeps:
// the set comes once this thread is asleep in the kernel, not spinning.
TEST(WaitTest, SetFromAnotherThreadWakesASleepingWaitForSeveral) {
  HANDLE events[3];
  for (HANDLE& event : events) event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  pid_t waiter = gettid();
  std::thread setter([&] {
    EXPECT_TRUE(WaitUntil([&] { return ThreadIsAsleep(waiter); }));
    SetEvent(events[0]);
  });
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 10000), WAIT_OBJECT_0);
  setter.join();
  for (HANDLE event : events) CloseHandle(event);
}

// ---- The namespace directory --------------------------------------------

TEST(NamespaceTest, UnsafeDirectoriesAreRefused) {
  TempDir dir;
  mkdir(dir.Child("open").c_str(), 0755);
  mkdir(dir.Child("real").c_str(), 0700);
  symlink(dir.Child("real").c_str(), dir.Child("link").c_str());
  mkdir(dir.Child("foreign").c_str(), 0700);
  bool asRoot = geteuid() == 0;
  if (asRoot) {
    EXPECT_EQ(chown(dir.Child("foreign").c_str(), 65534, 65534), 0);
  }

  struct Case {
    const char* name;
    bool applies;
  };
  const Case cases[] = {{"open", true}, {"link", true}, {"foreign", asRoot}};
  for (const Case& c : cases) {
    if (!c.applies) continue;
    ScopedEnv env("WINLAYER_OBJECTS", dir.Child(c.name));
    SetLastError(0);
    EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, L"Anything"), nullptr) << c.name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << c.name;
    EXPECT_EQ(CreateMailslotW(L"\\\\.\\mailslot\\anything", 0, 0, nullptr), INVALID_HANDLE_VALUE) << c.name;
  }
  // Nothing was created behind the symlink.
  EXPECT_TRUE(std::filesystem::is_empty(dir.Child("real")));
  // Unnamed objects need no namespace.
  ScopedEnv env("WINLAYER_OBJECTS", dir.Child("open"));
  HANDLE unnamed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_NE(unnamed, nullptr);
  CloseHandle(unnamed);
}

TEST(NamespaceTest, NamesNeverReachOutsideTheDirectory) {
  TempDir dir;
  ScopedEnv env("WINLAYER_OBJECTS", dir.Child("objects"));
  const std::wstring names[] = {L"..", L".", L"../escape", L"a/b", L"..\\..", L"%2E%2E", std::wstring(5000, L'x'),
                                L"\x00e9t\x00e9", L"Global\\..", L"Local\\x/y"};
  std::vector<HANDLE> handles;
  for (const std::wstring& name : names) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
    if (event) handles.push_back(event);
  }
  // Everything made lies inside the namespace directory.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename(), "objects");
  }
  // Distinct names are distinct objects, and equal names the same one.
  HANDLE a = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, L"..");
  HANDLE b = OpenEventW(SYNCHRONIZE, FALSE, L"%2E%2E");
  ASSERT_TRUE(a && b);
  SetEvent(a);
  EXPECT_EQ(WaitForSingleObject(b, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  HANDLE longer = OpenEventW(SYNCHRONIZE, FALSE, std::wstring(5000, L'x').c_str());
  EXPECT_NE(longer, nullptr);
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, std::wstring(4999, L'x').c_str()), nullptr);
  for (HANDLE h : {a, b, longer}) CloseHandle(h);
  for (HANDLE h : handles) CloseHandle(h);
}

// A namespace on a full file system: an object that needs room fails with
// ERROR_DISK_FULL and leaves nothing half-made; opening what exists needs no
// room; once there is room again, the names are free. So in the directory
// that WINLAYER_OBJECTS names and in the user's runtime directory alike.
TEST(NamespaceTest, OnAFullFileSystemNewObjectsFailWithDiskFull) {
  for (bool runtime : {false, true}) {
    SCOPED_TRACE(runtime ? "in the runtime directory" : "in WINLAYER_OBJECTS");
    TmpfsMount disk(256 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    ScopedEnv objects("WINLAYER_OBJECTS", runtime ? "" : disk.Child("objects"));
    ScopedEnv runtimeDir("XDG_RUNTIME_DIR", runtime ? disk.path() : "");
    std::string directory = disk.Child(runtime ? "winlayer" : "objects") + "/Sessions/1/BaseNamedObjects";
    HANDLE before = CreateEventW(nullptr, FALSE, FALSE, L"Before");
    ASSERT_NE(before, nullptr);
    ASSERT_TRUE(disk.Fill());

    struct Case {
      const char* what;
      std::function<HANDLE()> create;
    };
    const Case cases[] = {
        {"event", [] { return CreateEventW(nullptr, TRUE, FALSE, L"Full"); }},
        {"mutex", [] { return CreateMutexW(nullptr, TRUE, L"Full"); }},
        {"log mutex", [] { return CreateMutexW(nullptr, FALSE, L"CorvalightLogMutex"); }},
    };
    for (const Case& c : cases) {
      SetLastError(0);
      EXPECT_EQ(c.create(), nullptr) << c.what;
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL)) << c.what;
    }
    HANDLE opened = OpenEventW(SYNCHRONIZE, FALSE, L"Before");
    EXPECT_NE(opened, nullptr);
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) entries.push_back(entry.path().filename());
    EXPECT_EQ(entries, std::vector<std::string>{"Before~obj"});

    disk.Unfill();
    HANDLE after = CreateMutexW(nullptr, TRUE, L"Full");
    EXPECT_NE(after, nullptr);
    for (HANDLE handle : {before, opened, after}) CloseHandle(handle);
  }
}

// What somebody put into an entry by hand: a directory among the members of
// a dead entry goes with it, so that the name is free again; a live entry
// whose doorbell is no FIFO (a regular file, always readable, would keep
// every waiter awake) is no object to open.
TEST(NamespaceTest, JunkInsideEntries) {
  TempDir dir;
  ScopedEnv env("WINLAYER_OBJECTS", dir.Child("objects"));
  HANDLE made = CreateEventW(nullptr, FALSE, FALSE, L"Made");
  ASSERT_NE(made, nullptr);
  const std::string objects = dir.Child("objects/Sessions/1/BaseNamedObjects/");
  ASSERT_EQ(mkdir((objects + "Dead~obj").c_str(), 0700), 0);
  close(open((objects + "Dead~obj/object").c_str(), O_RDWR | O_CREAT, 0600));
  std::filesystem::create_directories(objects + "Dead~obj/junk/deeper");
  SetLastError(0);
  HANDLE dead = CreateEventW(nullptr, FALSE, FALSE, L"Dead");
  EXPECT_NE(dead, nullptr) << GetLastError();
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));

  ASSERT_EQ(unlink((objects + "Made~obj/bell").c_str()), 0);
  close(open((objects + "Made~obj/bell").c_str(), O_RDWR | O_CREAT, 0600));
  HANDLE opened = OpenEventW(SYNCHRONIZE, FALSE, L"Made");
  EXPECT_EQ(opened, nullptr);
  for (HANDLE handle : {made, dead, opened}) {
    if (handle) CloseHandle(handle);
  }
}

// Another user who makes the directory that once held the user's namespace
// when there was no runtime directory (/dev/shm/winlayer-<uid>) denies the
// user nothing: two processes of the user still share their objects.
TEST(NamespaceTest, ANameAnotherUserTookFirstDeniesTheUserNothing) {
  if (!WhyNotRoot().empty()) GTEST_SKIP() << WhyNotRoot();
  constexpr uid_t kUser = 54321;
  TempDir programs;
  std::string peer = CopyProgramForAnyUser("winlayer_peer", programs);
  TempDir home;
  ASSERT_EQ(chown(home.path().c_str(), kUser, kUser), 0);
  std::string taken = "/dev/shm/winlayer-" + std::to_string(kUser);
  rmdir(taken.c_str());
  ASSERT_TRUE(RunAsUser(kStrangerUid, [&] { return mkdir(taken.c_str(), 0700) == 0; }));

  const std::vector<std::string> environment = {"HOME=" + home.path(), "WINLAYER_OBJECTS", "XDG_RUNTIME_DIR"};
  ProcessAsUser waiter(kUser, {peer, "await", "Shared", "30000"}, environment);
  ASSERT_TRUE(waiter.started());
  // The second sets the event once the first has made it.
  EXPECT_TRUE(WaitUntil(
      [&] { return ProcessAsUser(kUser, {peer, "set", "Shared"}, environment).Wait(std::chrono::seconds(10)) == 0; },
      std::chrono::seconds(20), std::chrono::milliseconds(20)));
  EXPECT_EQ(waiter.Wait(std::chrono::seconds(30)), 0);
  rmdir(taken.c_str());
}

// ---- Mailslots: winlayer's answers where Windows documents none ----------

class MailslotTest : public ::testing::Test {
 protected:
  PrivateNamespace objects_;
};

// A buffer too small for the next message: the read fails with
// ERROR_INSUFFICIENT_BUFFER and the message stays for a larger buffer. A
// read that finds no message within a time-out of zero fails with
// ERROR_SEM_TIMEOUT.
TEST_F(MailslotTest, SmallBufferAndTimeOut) {
  const wchar_t* name = L"\\\\.\\mailslot\\Answers";
  HANDLE server = CreateMailslotW(name, 0, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE client = CreateFileW(name, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(client, "first message", 13, &written, nullptr));
  char small[4];
  DWORD read = 99;
  EXPECT_FALSE(ReadFile(server, small, sizeof small, &read, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(read, 0u);
  char buffer[64];
  ASSERT_TRUE(ReadFile(server, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), "first message");
  EXPECT_FALSE(ReadFile(server, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
  CloseHandle(client);
  CloseHandle(server);
}

// A server that does not read costs its writers nothing: the mailslot keeps
// a writer's messages up to its quota, and a write beyond it fails at once
// with ERROR_NOT_ENOUGH_QUOTA. Once the server reads, there is room again.
// (Windows documents no limit of a local mailslot and no blocking of its
// writers; this is winlayer's promise to the program's log lines.)
TEST_F(MailslotTest, ThatIsNotReadNeverBlocksAWriter) {
  HANDLE server = CreateMailslotW(L"\\\\.\\mailslot\\Idle", 0, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE client = CreateFileW(L"\\\\.\\mailslot\\Idle", GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  std::string message(4000, 'm');
  int queued = 0;
  DWORD written = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (queued < 100000 && WriteFile(client, message.data(), static_cast<DWORD>(message.size()), &written, nullptr)) {
    ++queued;
  }
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));
  EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "a write waited for the server";
  // Far more than the ten messages of a datagram queue.
  EXPECT_GT(queued, 40);

  char buffer[5000];
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(server, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(read, message.size());
  EXPECT_TRUE(WriteFile(client, "x", 1, &written, nullptr));
  int taken = 1;
  std::string last;
  while (ReadFile(server, buffer, sizeof buffer, &read, nullptr)) {
    ++taken;
    last.assign(buffer, read);
  }
  EXPECT_EQ(taken, queued + 1);
  EXPECT_EQ(last, "x");
  CloseHandle(client);
  CloseHandle(server);
}

}  // namespace

// ---- Files: what an open meets at the path --------------------------------

// Whether `action` ends within a generous deadline; when it does not (an
// open waiting at a FIFO), `release` lets it go before the test goes on.
bool EndsInTime(const std::function<void()>& action, const std::function<void()>& release) {
  std::thread worker(action);
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    worker.join();
    done = true;
  });
  bool inTime = WaitUntil([&] { return done.load(); }, std::chrono::seconds(10));
  if (!inTime) release();
  watcher.join();
  return inTime;
}

// CreateFileW and _wfopen open regular files only, and never wait: a FIFO
// (with a reader or without one, which would hold an open for writing for
// ever), a socket and a device fail with ERROR_CANT_ACCESS_FILE, as Windows
// fails on files of kinds it cannot open; a directory with
// ERROR_ACCESS_DENIED.
TEST(FileTest, OnlyRegularFilesAreOpenedAndNothingWaits) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.Child("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(dir.Child("fifo with a reader").c_str(), 0600), 0);
  int reader = open(dir.Child("fifo with a reader").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", dir.Child("socket").c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(mkdir(dir.Child("directory").c_str(), 0700), 0);
  ASSERT_EQ(symlink("/dev/full", dir.Child("device").c_str()), 0);

  struct Case {
    const char* name;
    DWORD error;
  };
  const Case cases[] = {{"fifo", ERROR_CANT_ACCESS_FILE},
                        {"fifo with a reader", ERROR_CANT_ACCESS_FILE},
                        {"socket", ERROR_CANT_ACCESS_FILE},
                        {"device", ERROR_CANT_ACCESS_FILE},
                        {"directory", ERROR_ACCESS_DENIED}};
  struct Open {
    DWORD access;
    DWORD disposition;
  };
  const Open opens[] = {{FILE_APPEND_DATA, OPEN_ALWAYS}, {GENERIC_WRITE, CREATE_ALWAYS}, {GENERIC_READ, OPEN_EXISTING}};
  for (const Case& c : cases) {
    std::wstring path = Widen(dir.Child(c.name));
    EXPECT_TRUE(EndsInTime(
        [&] {
          for (const Open& open : opens) {
            SetLastError(0);
            HANDLE file = CreateFileW(path.c_str(), open.access, FILE_SHARE_READ, nullptr, open.disposition,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
            EXPECT_EQ(file, INVALID_HANDLE_VALUE) << c.name;
            EXPECT_EQ(GetLastError(), c.error) << c.name;
            if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
          }
          for (const wchar_t* mode : {L"ab", L"wb", L"rb"}) {
            FILE* stream = _wfopen(path.c_str(), mode);
            EXPECT_EQ(stream, nullptr) << c.name << " " << Narrow(mode);
            if (stream) fclose(stream);
          }
        },
        [&] { close(open(dir.Child(c.name).c_str(), O_RDWR | O_NONBLOCK)); }))
        << "an open of the " << c.name << " waited";
  }
  char byte;
  EXPECT_LE(read(reader, &byte, 1), 0) << "something reached the FIFO's reader";
  close(reader);
  close(listener);
}

// A symbolic link on the way to a file is followed only when it belongs to
// this user or to root: a process with other rights than the user who
// planted one (root with the user's HOME) writes nowhere it leads.
TEST(FileTest, OnlyTheUsersOwnLinksAreFollowed) {
  if (!WhyNotRoot().empty()) GTEST_SKIP() << WhyNotRoot();
  TempDir dir;
  std::string victim = dir.Child("victim");
  std::string elsewhere = dir.Child("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  auto link = [&](const std::string& target, const std::string& name, uid_t owner) {
    ASSERT_EQ(symlink(target.c_str(), dir.Child(name).c_str()), 0);
    ASSERT_EQ(lchown(dir.Child(name).c_str(), owner, owner), 0);
  };
  link(victim, "foreign", kStrangerUid);
  link(elsewhere, "foreign directory", kStrangerUid);
  link(dir.Child("foreign"), "own to foreign", 0);
  link(dir.Child("mine"), "own", 0);
  link(dir.Child("loop b"), "loop a", 0);
  link(dir.Child("loop a"), "loop b", 0);

  struct Case {
    const char* path;
    DWORD error;  // ERROR_SUCCESS when the open goes through
  };
  const Case cases[] = {
      {"foreign", ERROR_ACCESS_DENIED},
      {"foreign directory/Corvalight.txt", ERROR_ACCESS_DENIED},
      {"own to foreign", ERROR_ACCESS_DENIED},
      {"loop a", ERROR_CANT_RESOLVE_FILENAME},
      {"own", ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::ofstream(victim, std::ios::trunc) << "the victim's";
    std::wstring path = Widen(dir.Child(c.path));
    SetLastError(0);
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.error == ERROR_SUCCESS);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    if (c.error != ERROR_SUCCESS) {
      EXPECT_EQ(GetLastError(), c.error);
    }
    FILE* stream = _wfopen(path.c_str(), L"wb");
    EXPECT_EQ(stream != nullptr, c.error == ERROR_SUCCESS);
    if (stream) fclose(stream);
    EXPECT_EQ(ReadFileBytes(victim), "the victim's");
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  }
  // The link root made led where it says.
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.Child("mine")));
}

// ---- Drive directories --------------------------------------------------

// Without HOME the drives live in the home directory that the password
// database gives, never in a shared directory.
TEST(DriveTest, WithoutHomeTheDrivesStayInTheUsersHome) {
  passwd* entry = getpwuid(geteuid());
  ASSERT_NE(entry, nullptr);
  ScopedEnv drives("WINLAYER_DRIVES", "");
  for (bool set : {false, true}) {
    ScopedEnv home("HOME", "");
    if (!set) unsetenv("HOME");
    EXPECT_EQ(winlayer::ToPosixPath(L"c:\\Corvalight.txt", false),
              std::string(entry->pw_dir) + "/.local/share/winlayer/drives/c/Corvalight.txt");
  }
}

// A drive directory that someone else could have written into is refused,
// so that a symbolic link planted there cannot send what is written to
// another file. Links inside the user's own private drive are the user's and
// are followed.
TEST(DriveTest, DriveDirectoriesOthersCouldWriteIntoAreRefused) {
  struct Case {
    const char* what;
    std::function<void(const std::string& base, const std::string& target)> prepare;
    bool written;
  };
  auto plant = [](const std::string& root, mode_t mode, const std::string& target) {
    mkdir(root.c_str(), 0700);
    symlink(target.c_str(), (root + "/Corvalight.txt").c_str());
    chmod(root.c_str(), mode);
  };
  const Case cases[] = {
      {"missing", [](const std::string&, const std::string&) {}, true},
      {"open to all", [&](const std::string& base, const std::string& target) { plant(base + "/c", 0777, target); },
       false},
      {"open to the group", [&](const std::string& base, const std::string& target) { plant(base + "/c", 0750, target); },
       false},
      {"a symbolic link",
       [&](const std::string& base, const std::string& target) {
         plant(base + "/elsewhere", 0700, target);
         symlink((base + "/elsewhere").c_str(), (base + "/c").c_str());
       },
       false},
      {"private, with the user's own link",
       [&](const std::string& base, const std::string& target) { plant(base + "/c", 0700, target); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string target = dir.Child("target");
    fclose(fopen(target.c_str(), "w"));
    std::string base = dir.Child("drives");
    mkdir(base.c_str(), 0700);
    c.prepare(base, target);
    ScopedEnv drives("WINLAYER_DRIVES", base);

    HANDLE file = CreateFileW(L"c:\\Corvalight.txt", FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      EXPECT_TRUE(WriteFile(file, "ab", 2, &written, nullptr));
      CloseHandle(file);
    } else {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    FILE* stream = _wfopen(L"c:\\Corvalight.txt", L"ab");
    if (stream) {
      fputs("cd", stream);
      fclose(stream);
    }
    EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.written);
    EXPECT_EQ(stream != nullptr, c.written);

    std::string landed = c.written ? ReadFileBytes(base + "/c/Corvalight.txt") : "";
    EXPECT_EQ(landed, c.written ? "abcd" : "");
    // Nothing reached the file behind a planted link.
    if (!c.written) {
      EXPECT_EQ(ReadFileBytes(target), "");
    }
    struct stat st;
    ASSERT_EQ(lstat((base + "/c").c_str(), &st), 0);
    if (std::string(c.what) == "missing") {
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
  }
}

// Any byte string survives the trip to wide text and back: valid UTF-8 as
// its characters, every other byte as a lone surrogate of its own.
TEST(DriveTest, PathBytesRoundTrip) {
  struct Case {
    std::string bytes;
    std::wstring wide;
  };
  const Case cases[] = {
      {"plain", L"plain"},
      {"\xC3\xA9t\xC3\xA9", L"\u00e9t\u00e9"},
      {"h\xFFme", L"h\xDCFFme"},
      {"cut \xC3", L"cut \xDCC3"},
      {"\xC0\x80", L"\xDCC0\xDC80"},                  // overlong
      {"\xED\xA0\x80", L"\xDCED\xDCA0\xDC80"},        // an encoded surrogate
      {"\xF4\x90\x80\x80", L"\xDCF4\xDC90\xDC80\xDC80"},  // beyond Unicode
      {"\xF0\x9F\x98\x80", L"\U0001F600"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(winlayer::FromPosixBytes(c.bytes), c.wide) << c.bytes;
    EXPECT_EQ(winlayer::ToPosixBytes(c.wide), c.bytes) << c.bytes;
  }
}

// What winlayer's kernel objects and files are made of on a POSIX system:
// the namespace directory and the names in it, the drive directories under
// the home directory, path bytes as wide text, and a waiting thread seen
// asleep in the kernel; and winlayer's own answers where Windows documents
// none (a mailslot read into a small buffer or after a time-out, a mailslot
// that nobody reads).
#include <windows.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "paths.h"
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

// Kernel objects of winlayer: named sections, events, mutexes, waits,
// mailslots, the object namespace and the native section calls, each
// checked against the results and error codes Windows gives.
#include <windows.h>
#include <winternl.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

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

class KernelTest : public ::testing::Test {
 protected:
  PrivateNamespace objects_;

  static std::wstring PeerPath() { return Widen(BinaryDirectory() + "/winlayer_peer"); }
  static std::unique_ptr<Process> StartPeer(std::vector<std::wstring> arguments) {
    arguments.insert(arguments.begin(), PeerPath());
    auto process = std::make_unique<Process>(arguments);
    EXPECT_TRUE(process->started());
    return process;
  }
};

// ---- Sections -----------------------------------------------------------

TEST_F(KernelTest, SectionWrittenByOneProcessIsReadByAnother) {
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 32, L"SharedWords");
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  auto* words = static_cast<int32_t*>(MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(words, nullptr);
  words[0] = 40;
  EXPECT_EQ(StartPeer({L"section-add", L"SharedWords", L"2"})->Wait(), 0u);
  EXPECT_EQ(words[0], 42);
  EXPECT_TRUE(UnmapViewOfFile(words));
  EXPECT_TRUE(CloseHandle(section));
}

TEST_F(KernelTest, SectionsArePageGranularAndKeepTheirCreatedSize) {
  HANDLE tiny = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1, L"Tiny");
  ASSERT_NE(tiny, nullptr);
  auto* bytes = static_cast<volatile uint8_t*>(MapViewOfFile(tiny, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(bytes, nullptr);
  // The whole first page is there, as on Windows: no fault past the size.
  bytes[4095] = 7;
  EXPECT_EQ(bytes[4095], 7);

  // Creating it again with another size gives the existing 1-byte section.
  HANDLE again = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192, L"Tiny");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(MapViewOfFile(again, FILE_MAP_READ, 0, 0, 4096), nullptr);  // beyond its size
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  auto* view = static_cast<uint8_t*>(MapViewOfFile(again, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view[4095], 7);
  UnmapViewOfFile(view);
  UnmapViewOfFile(const_cast<uint8_t*>(bytes));
  CloseHandle(again);
  CloseHandle(tiny);
}

TEST_F(KernelTest, UnnamedSectionsAreSeparateAndViewsOutliveHandles) {
  HANDLE first = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, nullptr);
  HANDLE second = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, nullptr);
  ASSERT_TRUE(first && second);
  auto* a = static_cast<int32_t*>(MapViewOfFile(first, FILE_MAP_WRITE, 0, 0, 0));
  auto* b = static_cast<int32_t*>(MapViewOfFile(second, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_TRUE(a && b);
  a[0] = 1;
  b[0] = 2;
  EXPECT_EQ(a[0], 1);
  CloseHandle(first);
  a[1] = 3;  // the view stays valid after its handle is closed
  EXPECT_EQ(a[1], 3);
  EXPECT_TRUE(UnmapViewOfFile(a));
  EXPECT_FALSE(UnmapViewOfFile(a));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
  UnmapViewOfFile(b);
  CloseHandle(second);
}

// ---- Events -------------------------------------------------------------

TEST_F(KernelTest, AutoResetEventReleasesOneWaiterPerSet) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, L"Doorbell");
  HANDLE counterSection = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4, L"Released");
  ASSERT_TRUE(event && counterSection);
  auto* released = static_cast<int32_t*>(MapViewOfFile(counterSection, FILE_MAP_READ, 0, 0, 0));
  auto first = StartPeer({L"wait-event", L"Doorbell", L"20000", L"Released"});
  auto second = StartPeer({L"wait-event", L"Doorbell", L"20000", L"Released"});
  HANDLE both[2] = {first->handle(), second->handle()};

  ASSERT_TRUE(SetEvent(event));
  DWORD ended = WaitForMultipleObjects(2, both, FALSE, 10000);
  ASSERT_LT(ended, WAIT_OBJECT_0 + 2);
  // The other waiter is still waiting: one set released exactly one wait.
  EXPECT_EQ(WaitForSingleObject(both[1 - ended], 300), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(std::atomic_ref<int32_t>(*released).load(), 1);

  ASSERT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitForSingleObject(both[1 - ended], 10000), WAIT_OBJECT_0);
  EXPECT_EQ(std::atomic_ref<int32_t>(*released).load(), 2);
  EXPECT_EQ(first->Wait(), 0u);
  EXPECT_EQ(second->Wait(), 0u);
  // Both signals were consumed.
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  UnmapViewOfFile(released);
  CloseHandle(counterSection);
  CloseHandle(event);
}

TEST_F(KernelTest, OneSetReleasesOneWaiterWhicheverWayItWaits) {
  // One thread waits for the event alone, the other for it among others.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE never = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<int> released{0};
  std::thread alone([&] {
    if (WaitForSingleObject(event, 10000) == WAIT_OBJECT_0) ++released;
    SetEvent(done);
  });
  std::thread among([&] {
    HANDLE both[2] = {never, event};
    if (WaitForMultipleObjects(2, both, FALSE, 10000) == WAIT_OBJECT_0 + 1) ++released;
    SetEvent(done);
  });
  for (int set = 1; set <= 2; ++set) {
    SetEvent(event);
    ASSERT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(released.load(), set);
  }
  alone.join();
  among.join();
  for (HANDLE h : {event, never, done}) CloseHandle(h);
}

TEST_F(KernelTest, ManualResetEventStaysSignaledUntilReset) {
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ResetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 20), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(event);
}

TEST_F(KernelTest, WaitForMultipleObjectsReportsTheLowestSignaledIndex) {
  HANDLE events[3];
  for (HANDLE& event : events) event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  SetEvent(events[2]);
  SetEvent(events[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // A set from another thread ends a wait that sleeps: the set comes once
  // this thread is asleep in the kernel.
  pid_t waiter = gettid();
  std::thread setter([&] {
    EXPECT_TRUE(WaitUntil([&] { return ThreadIsAsleep(waiter); }));
    SetEvent(events[0]);
  });
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 10000), WAIT_OBJECT_0);
  setter.join();
  for (HANDLE event : events) CloseHandle(event);
}

// ---- Mutexes ------------------------------------------------------------

TEST_F(KernelTest, MutexOfAKilledHolderIsAbandonedToTheNextWaiter) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Guard");
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, L"GuardTaken");
  ASSERT_TRUE(mutex && ready);
  auto holder = StartPeer({L"hold-mutex", L"Guard", L"GuardTaken"});
  ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(mutex, 50), static_cast<DWORD>(WAIT_TIMEOUT));
  holder->Kill();
  EXPECT_EQ(WaitForSingleObject(mutex, 5000), static_cast<DWORD>(WAIT_ABANDONED));
  // Now owned normally: recursive, and released as often as taken.
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_FALSE(ReleaseMutex(mutex));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex));
  CloseHandle(ready);
  CloseHandle(mutex);
}

TEST_F(KernelTest, MutexBelongsToAThread) {
  HANDLE mutex = CreateMutexW(nullptr, TRUE, L"Owned");
  ASSERT_NE(mutex, nullptr);
  DWORD otherWait = 0, otherRelease = 0;
  BOOL released = TRUE;
  std::thread other([&] {
    released = ReleaseMutex(mutex);
    otherRelease = GetLastError();
    otherWait = WaitForSingleObject(mutex, 20);
  });
  other.join();
  EXPECT_FALSE(released);
  EXPECT_EQ(otherRelease, static_cast<DWORD>(ERROR_NOT_OWNER));
  EXPECT_EQ(otherWait, static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(ReleaseMutex(mutex));
  // A mutex in a wait for several objects is taken like any other.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE both[2] = {event, mutex};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_TRUE(ReleaseMutex(mutex));
  CloseHandle(event);
  CloseHandle(mutex);
}

// ---- Lifetime and error codes -------------------------------------------

TEST_F(KernelTest, ObjectVanishesWhenItsLastHolderIsKilled) {
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, L"Created");
  auto holder = StartPeer({L"hold-event", L"Fleeting", L"Created"});
  ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
  HANDLE seen = OpenEventW(SYNCHRONIZE, FALSE, L"Fleeting");
  ASSERT_NE(seen, nullptr);
  CloseHandle(seen);
  holder->Kill();
  // The kernel drops a killed holder's lock shortly after the kill.
  EXPECT_TRUE(WaitUntil([] {
    HANDLE probe = OpenEventW(SYNCHRONIZE, FALSE, L"Fleeting");
    if (probe) CloseHandle(probe);
    return probe == nullptr && GetLastError() == ERROR_FILE_NOT_FOUND;
  }));
  HANDLE fresh = CreateEventW(nullptr, FALSE, FALSE, L"Fleeting");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);  // a new object, in its initial state
  EXPECT_EQ(WaitForSingleObject(fresh, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(fresh);
  CloseHandle(ready);
}

TEST_F(KernelTest, ErrorCodesAreThoseOfWindows) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, L"Named");
  ASSERT_NE(event, nullptr);
  HANDLE limited = OpenEventW(SYNCHRONIZE, FALSE, L"Named");
  ASSERT_NE(limited, nullptr);
  HANDLE closed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  CloseHandle(closed);

  struct Case {
    const char* what;
    std::function<bool()> call;  // true when the call reported failure
    DWORD error;
  };
  const Case cases[] = {
      {"open a missing event", [] { return OpenEventW(SYNCHRONIZE, FALSE, L"Missing") == nullptr; },
       ERROR_FILE_NOT_FOUND},
      {"open a missing mutex", [] { return OpenMutexW(SYNCHRONIZE, FALSE, L"Missing") == nullptr; },
       ERROR_FILE_NOT_FOUND},
      {"open a missing section",
       [] { return OpenFileMappingW(FILE_MAP_READ, FALSE, L"Missing") == nullptr; }, ERROR_FILE_NOT_FOUND},
      {"open an event as a mutex", [] { return OpenMutexW(SYNCHRONIZE, FALSE, L"Named") == nullptr; },
       ERROR_INVALID_HANDLE},
      {"create a mutex under an event's name",
       [] { return CreateMutexW(nullptr, FALSE, L"Named") == nullptr; }, ERROR_INVALID_HANDLE},
      {"a name with a directory", [] { return CreateEventW(nullptr, FALSE, FALSE, L"a\\b") == nullptr; },
       ERROR_PATH_NOT_FOUND},
      {"set without EVENT_MODIFY_STATE", [&] { return !SetEvent(limited); }, ERROR_ACCESS_DENIED},
      {"close NULL", [] { return !CloseHandle(nullptr); }, ERROR_INVALID_HANDLE},
      {"close a closed handle", [&] { return !CloseHandle(closed); }, ERROR_INVALID_HANDLE},
      {"wait on a closed handle", [&] { return WaitForSingleObject(closed, 0) == WAIT_FAILED; },
       ERROR_INVALID_HANDLE},
      {"map a section of size zero",
       [] { return CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, nullptr) == nullptr; },
       ERROR_INVALID_PARAMETER},
      {"release a mutex never taken",
       [] {
         HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
         bool failed = !ReleaseMutex(mutex);
         DWORD error = GetLastError();
         CloseHandle(mutex);
         SetLastError(error);
         return failed;
       },
       ERROR_NOT_OWNER},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_TRUE(c.call()) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  HANDLE second = CreateEventW(nullptr, TRUE, TRUE, L"Named");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  // The existing object keeps its kind and state: auto-reset, not signaled.
  EXPECT_EQ(WaitForSingleObject(second, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(second);
  CloseHandle(limited);
  CloseHandle(event);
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

// ---- Mailslots ----------------------------------------------------------

TEST_F(KernelTest, MailslotCarriesOneMessagePerWrite) {
  HANDLE server = CreateMailslotW(L"\\\\.\\mailslot\\Console", 0, 5000, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  EXPECT_EQ(StartPeer({L"mailslot-write", L"console", L"first message"})->Wait(), 0u);
  EXPECT_EQ(StartPeer({L"mailslot-write", L"CONSOLE", L"second"})->Wait(), 0u);

  DWORD next = 0, count = 0;
  ASSERT_TRUE(GetMailslotInfo(server, nullptr, &next, &count, nullptr));
  EXPECT_EQ(next, 13u);
  char small[4];
  DWORD read = 99;
  EXPECT_FALSE(ReadFile(server, small, sizeof small, &read, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(read, 0u);
  char buffer[64];
  ASSERT_TRUE(ReadFile(server, buffer, sizeof buffer, &read, nullptr));  // the message was kept
  EXPECT_EQ(std::string(buffer, read), "first message");
  ASSERT_TRUE(ReadFile(server, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), "second");
  ASSERT_TRUE(GetMailslotInfo(server, nullptr, &next, &count, nullptr));
  EXPECT_EQ(next, MAILSLOT_NO_MESSAGE);
  EXPECT_EQ(count, 0u);
  ASSERT_TRUE(SetMailslotInfo(server, 0));
  EXPECT_FALSE(ReadFile(server, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
  CloseHandle(server);
}

TEST_F(KernelTest, MailslotFailures) {
  const wchar_t* name = L"\\\\.\\mailslot\\Lonely";
  auto openClient = [&] {
    return CreateFileW(name, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  // Nobody serves it.
  EXPECT_EQ(openClient(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  HANDLE server = CreateMailslotW(name, 0, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  // A second server of the same name.
  EXPECT_EQ(CreateMailslotW(name, 0, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

  HANDLE client = openClient();
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(client, "x", 1, &written, nullptr));
  EXPECT_EQ(written, 1u);
  // The server goes: writes fail, and the name is free again.
  CloseHandle(server);
  EXPECT_FALSE(WriteFile(client, "y", 1, &written, nullptr));
  CloseHandle(client);
  EXPECT_EQ(openClient(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  HANDLE again = CreateMailslotW(name, 0, 0, nullptr);
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  CloseHandle(again);
}

// ---- Native section calls -----------------------------------------------

typedef NTSTATUS(NTAPI* OpenSectionFn)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES);
typedef NTSTATUS(NTAPI* CreateSectionFn)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PLARGE_INTEGER, ULONG, ULONG,
                                         HANDLE);
typedef void(NTAPI* InitStringFn)(PUNICODE_STRING, PCWSTR);
typedef ULONG(NTAPI* StatusToErrorFn)(NTSTATUS);

template <typename Fn>
Fn Entry(const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"ntdll"), name)));
}

TEST_F(KernelTest, NativeSectionsByObjectPath) {
  auto openSection = Entry<OpenSectionFn>("NtOpenSection");
  auto createSection = Entry<CreateSectionFn>("NtCreateSection");
  auto initString = Entry<InitStringFn>("RtlInitUnicodeString");
  auto toError = Entry<StatusToErrorFn>("RtlNtStatusToDosError");
  ASSERT_TRUE(openSection && createSection && initString && toError);
  EXPECT_EQ(GetProcAddress(GetModuleHandleW(L"NTDLL.DLL"), "NtMadeUp"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));

  auto attributesOf = [&](const wchar_t* path, UNICODE_STRING* name) {
    initString(name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, name, 0, nullptr, nullptr);
    return attributes;
  };
  UNICODE_STRING name;
  const wchar_t* inContainer = L"\\Sessions\\1\\AppContainerNamedObjects\\S-1-15-2-7\\Data_3";
  OBJECT_ATTRIBUTES attributes = attributesOf(inContainer, &name);
  LARGE_INTEGER size;
  size.QuadPart = 32;
  HANDLE created = nullptr;
  ASSERT_EQ(createSection(&created, SECTION_ALL_ACCESS, &attributes, &size, PAGE_READWRITE, SEC_COMMIT, nullptr), 0);
  auto* word = static_cast<int32_t*>(MapViewOfFile(created, FILE_MAP_WRITE, 0, 0, 0));
  *word = 1234;

  HANDLE opened = nullptr;
  ASSERT_EQ(openSection(&opened, SECTION_MAP_READ | SECTION_MAP_WRITE, &attributes), 0);
  auto* seen = static_cast<int32_t*>(MapViewOfFile(opened, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
  EXPECT_EQ(*seen, 1234);

  // Win32 names of the session reach the same directory tree.
  HANDLE plain = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 32, L"Plain");
  attributes = attributesOf(L"\\Sessions\\1\\BaseNamedObjects\\Plain", &name);
  HANDLE viaPath = nullptr;
  EXPECT_EQ(openSection(&viaPath, SECTION_MAP_READ, &attributes), 0);

  struct Case {
    const wchar_t* path;
    NTSTATUS status;
    ULONG error;
  };
  const Case cases[] = {
      {L"\\Sessions\\1\\AppContainerNamedObjects\\S-1-15-2-7\\Missing", static_cast<NTSTATUS>(0xC0000034), 2},
      {L"\\Sessions\\1\\AppContainerNamedObjects\\S-1-15-2-8\\Data_3", static_cast<NTSTATUS>(0xC000003A), 3},
      {L"\\Sessions\\1\\BaseNamedObjects\\Missing", static_cast<NTSTATUS>(0xC0000034), 2},
  };
  for (const Case& c : cases) {
    attributes = attributesOf(c.path, &name);
    HANDLE none = reinterpret_cast<HANDLE>(1);
    NTSTATUS status = openSection(&none, SECTION_MAP_READ, &attributes);
    EXPECT_EQ(status, c.status) << Narrow(c.path);
    EXPECT_EQ(toError(status), c.error) << Narrow(c.path);
  }
  UnmapViewOfFile(seen);
  UnmapViewOfFile(word);
  for (HANDLE h : {created, opened, plain, viaPath}) CloseHandle(h);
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

// A server that does not read costs its writers nothing: the mailslot keeps
// a writer's messages up to its quota, and a write beyond it fails at once
// with ERROR_NOT_ENOUGH_QUOTA. Once the server reads, there is room again.
TEST_F(KernelTest, MailslotThatIsNotReadNeverBlocksAWriter) {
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

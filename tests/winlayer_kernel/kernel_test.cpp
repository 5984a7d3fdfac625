// Kernel objects as a Win32 program sees them: named sections, events,
// mutexes, waits, mailslots and the native section calls, each checked
// against the results and error codes Windows documents.
#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

using namespace testing_support;

namespace {

// Closes a handle at the end of its scope, also when a test ends early.
class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
  ~ScopedHandle() {
    if (handle_ && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  HANDLE get() const { return handle_; }
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }

 private:
  HANDLE handle_;
};

class KernelTest : public ::testing::Test {
 protected:
  PrivateNamespace objects_;

  // A name of this run: named objects of a Windows session are shared by
  // every program in it, so that one left by another test cannot be met.
  static std::wstring Name(const wchar_t* base) { return base + (L"-" + std::to_wstring(GetCurrentProcessId())); }
  static std::wstring MailslotPath(const wchar_t* base) { return L"\\\\.\\mailslot\\" + Name(base); }

  static std::unique_ptr<Process> StartPeer(std::vector<std::wstring> arguments) {
    arguments.insert(arguments.begin(), Widen(ProgramPath("winlayer_peer")));
    auto process = std::make_unique<Process>(arguments);
    EXPECT_TRUE(process->started());
    return process;
  }
};

// ---- Sections -----------------------------------------------------------

TEST_F(KernelTest, SectionWrittenByOneProcessIsReadByAnother) {
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 32, Name(L"SharedWords").c_str());
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  auto* words = static_cast<int32_t*>(MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(words, nullptr);
  words[0] = 40;
  EXPECT_EQ(StartPeer({L"section-add", Name(L"SharedWords"), L"2"})->Wait(), 0u);
  EXPECT_EQ(words[0], 42);
  EXPECT_TRUE(UnmapViewOfFile(words));
  EXPECT_TRUE(CloseHandle(section));
}

TEST_F(KernelTest, SectionsArePageGranularAndKeepTheirCreatedSize) {
  const std::wstring name = Name(L"Tiny");
  ScopedHandle tiny(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1, name.c_str()));
  ASSERT_NE(tiny.get(), nullptr);
  auto* bytes = static_cast<volatile uint8_t*>(MapViewOfFile(tiny.get(), FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(bytes, nullptr);
  // The whole first page is there, as on Windows: no fault past the size.
  bytes[4095] = 7;
  EXPECT_EQ(bytes[4095], 7);

  // Creating it again with another size gives the existing 1-byte section.
  ScopedHandle again(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192, name.c_str()));
  ASSERT_NE(again.get(), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  auto* view = static_cast<uint8_t*>(MapViewOfFile(again.get(), FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view[4095], 7);
  UnmapViewOfFile(view);
  UnmapViewOfFile(const_cast<uint8_t*>(bytes));

  // A view lies within the section's size: one page of it is beyond.
  SKIP_UNDER_WINE("view_within_mapping_size.cpp");
  EXPECT_EQ(MapViewOfFile(again.get(), FILE_MAP_READ, 0, 0, 4096), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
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
  const std::wstring doorbell = Name(L"Doorbell"), counter = Name(L"Released");
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, doorbell.c_str());
  HANDLE counterSection = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4, counter.c_str());
  ASSERT_TRUE(event && counterSection);
  auto* released = static_cast<int32_t*>(MapViewOfFile(counterSection, FILE_MAP_READ, 0, 0, 0));
  auto first = StartPeer({L"wait-event", doorbell, L"20000", counter});
  auto second = StartPeer({L"wait-event", doorbell, L"20000", counter});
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
  // A set from another thread ends a wait for several.
  std::thread setter([&] { SetEvent(events[0]); });
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 10000), WAIT_OBJECT_0);
  setter.join();
  for (HANDLE event : events) CloseHandle(event);
}

// ---- Mutexes ------------------------------------------------------------

TEST_F(KernelTest, MutexOfAKilledHolderIsAbandonedToTheNextWaiter) {
  const std::wstring guard = Name(L"Guard"), taken = Name(L"GuardTaken");
  HANDLE mutex = CreateMutexW(nullptr, FALSE, guard.c_str());
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, taken.c_str());
  ASSERT_TRUE(mutex && ready);
  auto holder = StartPeer({L"hold-mutex", guard, taken});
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
  HANDLE mutex = CreateMutexW(nullptr, TRUE, Name(L"Owned").c_str());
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
  const std::wstring created = Name(L"Created"), fleeting = Name(L"Fleeting");
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, created.c_str());
  auto holder = StartPeer({L"hold-event", fleeting, created});
  ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
  HANDLE seen = OpenEventW(SYNCHRONIZE, FALSE, fleeting.c_str());
  ASSERT_NE(seen, nullptr);
  CloseHandle(seen);
  holder->Kill();
  // The system closes a killed process's handles; the name goes with the
  // last of them.
  EXPECT_TRUE(WaitUntil([&] {
    HANDLE probe = OpenEventW(SYNCHRONIZE, FALSE, fleeting.c_str());
    if (probe) CloseHandle(probe);
    return probe == nullptr && GetLastError() == ERROR_FILE_NOT_FOUND;
  }));
  HANDLE fresh = CreateEventW(nullptr, FALSE, FALSE, fleeting.c_str());
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);  // a new object, in its initial state
  EXPECT_EQ(WaitForSingleObject(fresh, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(fresh);
  CloseHandle(ready);
}

TEST_F(KernelTest, ErrorCodesAreThoseOfWindows) {
  const std::wstring named = Name(L"Named"), missing = Name(L"Missing");
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, named.c_str());
  ASSERT_NE(event, nullptr);
  HANDLE limited = OpenEventW(SYNCHRONIZE, FALSE, named.c_str());
  ASSERT_NE(limited, nullptr);
  HANDLE closed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  CloseHandle(closed);

  struct Case {
    const char* what;
    std::function<bool()> call;  // true when the call reported failure
    DWORD error;
  };
  const Case cases[] = {
      {"open a missing event", [&] { return OpenEventW(SYNCHRONIZE, FALSE, missing.c_str()) == nullptr; },
       ERROR_FILE_NOT_FOUND},
      {"open a missing mutex", [&] { return OpenMutexW(SYNCHRONIZE, FALSE, missing.c_str()) == nullptr; },
       ERROR_FILE_NOT_FOUND},
      {"open a missing section",
       [&] { return OpenFileMappingW(FILE_MAP_READ, FALSE, missing.c_str()) == nullptr; }, ERROR_FILE_NOT_FOUND},
      {"open an event as a mutex", [&] { return OpenMutexW(SYNCHRONIZE, FALSE, named.c_str()) == nullptr; },
       ERROR_INVALID_HANDLE},
      {"create a mutex under an event's name",
       [&] { return CreateMutexW(nullptr, FALSE, named.c_str()) == nullptr; }, ERROR_INVALID_HANDLE},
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
  HANDLE second = CreateEventW(nullptr, TRUE, TRUE, named.c_str());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  // The existing object keeps its kind and state: auto-reset, not signaled.
  EXPECT_EQ(WaitForSingleObject(second, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(second);
  CloseHandle(limited);
  CloseHandle(event);
}

// ---- Mailslots ----------------------------------------------------------

TEST_F(KernelTest, MailslotCarriesOneMessagePerWrite) {
  ScopedHandle server(CreateMailslotW(MailslotPath(L"Console").c_str(), 0, 5000, nullptr));
  ASSERT_NE(server.get(), INVALID_HANDLE_VALUE);
  // Mailslot names are not case-sensitive.
  EXPECT_EQ(StartPeer({L"mailslot-write", Name(L"console"), L"first message"})->Wait(), 0u);
  EXPECT_EQ(StartPeer({L"mailslot-write", Name(L"CONSOLE"), L"second"})->Wait(), 0u);

  // And three from two clients of this process, after the others. Two
  // writers open at once share write access with each other.
  auto openClient = [] {
    return CreateFileW(MailslotPath(L"Console").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  ScopedHandle client(openClient()), other(openClient());
  ASSERT_NE(client.get(), INVALID_HANDLE_VALUE);
  ASSERT_NE(other.get(), INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(client.get(), "third", 5, &written, nullptr));
  ASSERT_TRUE(WriteFile(client.get(), "4", 1, &written, nullptr));
  ASSERT_TRUE(WriteFile(other.get(), "fifth", 5, &written, nullptr));

  // Each write is one message, after those before it, read whole with a
  // buffer of the size that GetMailslotInfo gives for it.
  for (const std::string expected : {"first message", "second", "third", "4", "fifth"}) {
    DWORD next = 0;
    ASSERT_TRUE(GetMailslotInfo(server.get(), nullptr, &next, nullptr, nullptr));
    EXPECT_EQ(next, expected.size());
    std::string message(next, '\0');
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(server.get(), message.data(), next, &read, nullptr));
    EXPECT_EQ(message.substr(0, read), expected);
  }
  DWORD next = 0, count = 0, timeout = 0;
  ASSERT_TRUE(GetMailslotInfo(server.get(), nullptr, &next, &count, &timeout));
  EXPECT_EQ(next, MAILSLOT_NO_MESSAGE);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(timeout, 5000u);

  // With a time-out of zero a read returns at once when no message is there.
  ASSERT_TRUE(SetMailslotInfo(server.get(), 0));
  ASSERT_TRUE(GetMailslotInfo(server.get(), nullptr, nullptr, nullptr, &timeout));
  EXPECT_EQ(timeout, 0u);
  char buffer[64];
  DWORD read = 99;
  ReadFile(server.get(), buffer, sizeof buffer, &read, nullptr);
  EXPECT_EQ(read, 0u);
}

TEST_F(KernelTest, MailslotCountsTheMessagesWaiting) {
  const std::wstring name = MailslotPath(L"Counted");
  ScopedHandle server(CreateMailslotW(name.c_str(), 0, 0, nullptr));
  ASSERT_NE(server.get(), INVALID_HANDLE_VALUE);
  auto openClient = [&] {
    return CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  ScopedHandle client(openClient()), other(openClient());
  ASSERT_NE(client.get(), INVALID_HANDLE_VALUE);
  ASSERT_NE(other.get(), INVALID_HANDLE_VALUE);
  auto count = [&] {
    DWORD messages = 99;
    EXPECT_TRUE(GetMailslotInfo(server.get(), nullptr, nullptr, &messages, nullptr));
    return messages;
  };
  auto write = [](HANDLE to, const char* message) {
    DWORD written = 0;
    return WriteFile(to, message, static_cast<DWORD>(std::strlen(message)), &written, nullptr);
  };
  EXPECT_EQ(count(), 0u);
  SKIP_UNDER_WINE("mailslot_message_count.cpp");
  ASSERT_TRUE(write(client.get(), "one"));
  ASSERT_TRUE(write(other.get(), "two"));
  ASSERT_TRUE(write(client.get(), "three"));
  EXPECT_EQ(count(), 3u);
  char buffer[16];
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(server.get(), buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), "one");
  EXPECT_EQ(count(), 2u);
  // Counted messages are still read in the order written, and more follow.
  ASSERT_TRUE(write(other.get(), "four"));
  EXPECT_EQ(count(), 3u);
  for (const char* expected : {"two", "three", "four"}) {
    ASSERT_TRUE(ReadFile(server.get(), buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(std::string(buffer, read), expected);
  }
  EXPECT_EQ(count(), 0u);
}

// CreateFileW's sharing rules hold between the clients of a mailslot: a
// second writer is let in only when both share write access. A client held
// by a process that is killed keeps nobody out afterwards.
TEST_F(KernelTest, MailslotClientsFollowTheSharingRules) {
  const std::wstring name = Name(L"Shared");
  ScopedHandle server(CreateMailslotW(MailslotPath(L"Shared").c_str(), 0, 0, nullptr));
  ASSERT_NE(server.get(), INVALID_HANDLE_VALUE);
  auto open = [&](DWORD share) {
    return CreateFileW(MailslotPath(L"Shared").c_str(), GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  constexpr DWORD kRead = FILE_SHARE_READ, kReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;
  struct Row {
    DWORD first, second;
    bool opens;
  };
  const Row rows[] = {{kRead, kRead, false}, {kRead, kReadWrite, false}, {kReadWrite, kRead, false},
                      {kReadWrite, kReadWrite, true}};
  ScopedHandle ready(CreateEventW(nullptr, FALSE, FALSE, Name(L"ClientReady").c_str()));
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "first shares " << row.first << ", second " << row.second);
    auto holder = StartPeer({L"mailslot-hold", name, std::to_wstring(row.first), Name(L"ClientReady")});
    ASSERT_EQ(WaitForSingleObject(ready.get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    SetLastError(0);
    ScopedHandle second(open(row.second));
    DWORD error = GetLastError();
    EXPECT_EQ(second.get() != INVALID_HANDLE_VALUE, row.opens);
    holder->Kill();
    if (!row.opens) {
      EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
      // The killed holder's client goes with it.
      EXPECT_TRUE(WaitUntil([&] {
        ScopedHandle again(open(row.second));
        return again.get() != INVALID_HANDLE_VALUE;
      }));
    }
  }
  // Two clients of one process weigh against each other in the same way,
  // and a closed one no longer counts.
  ScopedHandle first(open(kRead));
  ASSERT_NE(first.get(), INVALID_HANDLE_VALUE);
  ScopedHandle refused(open(kRead));
  EXPECT_EQ(refused.get(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  CloseHandle(first.release());
  ScopedHandle after(open(kRead));
  EXPECT_NE(after.get(), INVALID_HANDLE_VALUE);
}

TEST_F(KernelTest, MailslotFailures) {
  const std::wstring name = MailslotPath(L"Lonely");
  auto openClient = [&] {
    return CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
  };
  // Nobody serves it.
  EXPECT_EQ(openClient(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  HANDLE server = CreateMailslotW(name.c_str(), 0, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  // A second server of the same name.
  EXPECT_EQ(CreateMailslotW(name.c_str(), 0, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

  HANDLE client = openClient();
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(client, "x", 1, &written, nullptr));
  EXPECT_EQ(written, 1u);
  // When all its handles are closed the mailslot is gone, and its name free.
  CloseHandle(client);
  CloseHandle(server);
  EXPECT_EQ(openClient(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // It goes with its server also while a client is open: the client's
  // handle is closed, and a new server can take the name.
  ScopedHandle again(CreateMailslotW(name.c_str(), 0, 0, nullptr));
  ASSERT_NE(again.get(), INVALID_HANDLE_VALUE);
  ScopedHandle left(openClient());
  ASSERT_NE(left.get(), INVALID_HANDLE_VALUE);
  SKIP_UNDER_WINE("mailslot_goes_with_its_server.cpp");
  CloseHandle(again.release());
  EXPECT_FALSE(WriteFile(left.get(), "y", 1, &written, nullptr));
  EXPECT_EQ(openClient(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  ScopedHandle third(CreateMailslotW(name.c_str(), 0, 0, nullptr));
  EXPECT_NE(third.get(), INVALID_HANDLE_VALUE);
  // The old client does not reach the new server.
  EXPECT_FALSE(WriteFile(left.get(), "z", 1, &written, nullptr));
  DWORD next = 0;
  ASSERT_TRUE(GetMailslotInfo(third.get(), nullptr, &next, nullptr, nullptr));
  EXPECT_EQ(next, MAILSLOT_NO_MESSAGE);
}

// ---- Native section calls -----------------------------------------------

typedef NTSTATUS(NTAPI* OpenObjectFn)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES);
typedef NTSTATUS(NTAPI* CreateSectionFn)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PLARGE_INTEGER, ULONG, ULONG,
                                         HANDLE);
typedef void(NTAPI* InitStringFn)(PUNICODE_STRING, PCWSTR);
typedef ULONG(NTAPI* StatusToErrorFn)(NTSTATUS);

template <typename Fn>
Fn Entry(const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"ntdll"), name)));
}

constexpr NTSTATUS kObjectNameExists = 0x40000000;
constexpr NTSTATUS kObjectNameNotFound = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS kObjectPathNotFound = static_cast<NTSTATUS>(0xC000003A);
constexpr ACCESS_MASK kDirectoryAllAccess = STANDARD_RIGHTS_REQUIRED | 0xF;

// Sections opened by their full object path, as the program opens the
// sections of an application container in the console's session.
TEST_F(KernelTest, NativeSectionsByObjectPath) {
  auto openSection = Entry<OpenObjectFn>("NtOpenSection");
  auto createSection = Entry<CreateSectionFn>("NtCreateSection");
  auto createDirectory = Entry<OpenObjectFn>("NtCreateDirectoryObject");
  auto initString = Entry<InitStringFn>("RtlInitUnicodeString");
  auto toError = Entry<StatusToErrorFn>("RtlNtStatusToDosError");
  ASSERT_TRUE(openSection && createSection && createDirectory && initString && toError);
  EXPECT_EQ(GetProcAddress(GetModuleHandleW(L"NTDLL.DLL"), "NtMadeUp"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));

  UNICODE_STRING name;
  auto attributesOf = [&](const std::wstring& path, ULONG flags = 0) {
    initString(&name, path.c_str());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, flags, nullptr, nullptr);
    return attributes;
  };
  const std::wstring session = L"\\Sessions\\" + std::to_wstring(WTSGetActiveConsoleSessionId());
  const std::wstring containers = session + L"\\AppContainerNamedObjects";
  const std::wstring container = containers + L"\\S-1-15-2-" + std::to_wstring(GetCurrentProcessId());
  const std::wstring data = container + L"\\Data_3";
  LARGE_INTEGER size;
  size.QuadPart = 32;

  // A section cannot be made in a directory that does not exist.
  OBJECT_ATTRIBUTES attributes = attributesOf(data);
  HANDLE created = nullptr;
  EXPECT_EQ(createSection(&created, SECTION_ALL_ACCESS, &attributes, &size, PAGE_READWRITE, SEC_COMMIT, nullptr),
            kObjectPathNotFound);

  // The system makes a container's directory when the container starts; here
  // the test does, in the directory of all containers of the session.
  HANDLE allContainers = nullptr, directory = nullptr;
  attributes = attributesOf(containers, OBJ_OPENIF);
  NTSTATUS status = createDirectory(&allContainers, kDirectoryAllAccess, &attributes);
  ASSERT_TRUE(status == 0 || status == kObjectNameExists) << std::hex << status;
  attributes = attributesOf(container);
  ASSERT_EQ(createDirectory(&directory, kDirectoryAllAccess, &attributes), 0);

  attributes = attributesOf(data);
  ASSERT_EQ(createSection(&created, SECTION_ALL_ACCESS, &attributes, &size, PAGE_READWRITE, SEC_COMMIT, nullptr), 0);
  auto* word = static_cast<int32_t*>(MapViewOfFile(created, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(word, nullptr);
  *word = 1234;
  HANDLE opened = nullptr;
  ASSERT_EQ(openSection(&opened, SECTION_MAP_READ | SECTION_MAP_WRITE, &attributes), 0);
  auto* seen = static_cast<int32_t*>(MapViewOfFile(opened, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(*seen, 1234);

  // Win32 names of the session are objects of its directory.
  HANDLE plain = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 32, Name(L"Plain").c_str());
  ASSERT_NE(plain, nullptr);
  auto* plainWord = static_cast<int32_t*>(MapViewOfFile(plain, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(plainWord, nullptr);
  *plainWord = 5678;
  const std::wstring plainPath = session + L"\\BaseNamedObjects\\" + Name(L"Plain");
  attributes = attributesOf(plainPath);
  HANDLE viaPath = nullptr;
  ASSERT_EQ(openSection(&viaPath, SECTION_MAP_READ, &attributes), 0);
  auto* plainSeen = static_cast<int32_t*>(MapViewOfFile(viaPath, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(plainSeen, nullptr);
  EXPECT_EQ(*plainSeen, 5678);

  struct Case {
    std::wstring path;
    NTSTATUS status;
    ULONG error;
  };
  const Case cases[] = {
      {container + L"\\Missing", kObjectNameNotFound, ERROR_FILE_NOT_FOUND},
      {container + L"-other\\Data_3", kObjectPathNotFound, ERROR_PATH_NOT_FOUND},
      {session + L"\\BaseNamedObjects\\" + Name(L"Missing"), kObjectNameNotFound, ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    attributes = attributesOf(c.path);
    HANDLE none = nullptr;
    status = openSection(&none, SECTION_MAP_READ, &attributes);
    EXPECT_EQ(status, c.status) << Narrow(c.path);
    EXPECT_EQ(toError(status), c.error) << Narrow(c.path);
  }
  for (void* view : {static_cast<void*>(plainSeen), static_cast<void*>(plainWord), static_cast<void*>(seen),
                     static_cast<void*>(word)}) {
    UnmapViewOfFile(view);
  }
  for (HANDLE h : {created, opened, plain, viaPath, directory, allContainers}) CloseHandle(h);
}

}  // namespace

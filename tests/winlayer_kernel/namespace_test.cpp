// The object namespace's POSIX mechanics: no process, stopped or holding a
// lock anywhere, holds up another's object calls; makers, openers and
// removers of one name end up with one object; and what killed holders leave
// behind is gone once the next process has opened the namespace.
#include <windows.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

using namespace testing_support;

namespace {

// Whether a process is stopped by a signal (state T in its /proc stat line).
bool ProcessIsStopped(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'T';
}

class NamespaceMechanicsTest : public ::testing::Test {
 protected:
  PrivateNamespace objects_;

  std::string Directory() const { return objects_.path() + "/objects"; }
  static std::unique_ptr<Process> StartPeer(std::vector<std::wstring> arguments) {
    arguments.insert(arguments.begin(), Widen(BinaryDirectory() + "/winlayer_peer"));
    auto process = std::make_unique<Process>(arguments);
    EXPECT_TRUE(process->started());
    return process;
  }
  // What the namespace holds besides its directories: object entries,
  // half-made ones, and any other file.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> found;
    for (auto item = std::filesystem::recursive_directory_iterator(Directory());
         item != std::filesystem::recursive_directory_iterator(); ++item) {
      std::string name = item->path().filename();
      bool entry = name.rfind(".new-", 0) == 0 || (name.size() > 4 && name.substr(name.size() - 4) == "~obj");
      if (entry) item.disable_recursion_pending();
      if (entry || !item->is_directory()) found.push_back(item->path().string().substr(Directory().size()));
    }
    return found;
  }
};

TEST_F(NamespaceMechanicsTest, ALockHeldOnTheNamespaceHoldsUpNobody) {
  ASSERT_EQ(mkdir(Directory().c_str(), 0700), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    // Holds an exclusive lock on the file that once serialised every call.
    int fd = open((Directory() + "/.lock").c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], "x", 1) != 1) _exit(1);
    for (;;) pause();
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  EXPECT_EQ(StartPeer({L"churn", L"Locked", L"20"})->Wait(10000), 0u);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(NamespaceMechanicsTest, AProcessStoppedAnywhereInItsObjectCallsHoldsUpNobody) {
  // Two processes do nothing but object calls on the names the checks use;
  // one of them is stopped at a random moment, so mostly inside a call, and
  // a third process must still get through its own calls on those names.
  std::vector<std::unique_ptr<Process>> churners;
  churners.push_back(StartPeer({L"churn", L"Busy", L"0"}));
  churners.push_back(StartPeer({L"churn", L"Busy", L"0"}));
  std::mt19937 random(12);
  for (int round = 0; round < 40; ++round) {
    Process& stopped = *churners[round % churners.size()];
    // The pause only picks where the churner is caught.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    ASSERT_EQ(kill(static_cast<pid_t>(stopped.pid()), SIGSTOP), 0);
    ASSERT_TRUE(WaitUntil([&] { return ProcessIsStopped(static_cast<pid_t>(stopped.pid())); }));
    DWORD result = StartPeer({L"churn", L"Busy", L"3"})->Wait(5000);
    kill(static_cast<pid_t>(stopped.pid()), SIGCONT);
    ASSERT_EQ(result, 0u) << "round " << round;
  }
  for (auto& churner : churners) EXPECT_EQ(churner->Wait(0), static_cast<DWORD>(STILL_ACTIVE));
}

TEST_F(NamespaceMechanicsTest, RacesForOneNameEndWithOneObject) {
  // Each process gets the mutex of one name (creating it, or opening it when
  // it exists), takes it and closes it, over and over: the name is made,
  // opened and removed all the time. Two objects under the name at once
  // would let two processes in together.
  struct Race {
    const char* what;
    std::vector<const wchar_t*> modes;
  };
  const Race races[] = {
      {"makers against makers", {L"create", L"create", L"create", L"create"}},
      {"openers against makers and removers", {L"create", L"open", L"open", L"create"}},
  };
  int index = 0;
  for (const Race& race : races) {
    std::wstring name = L"Race" + std::to_wstring(index);
    std::wstring tally = L"Tally" + std::to_wstring(index++);
    HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8, tally.c_str());
    ASSERT_NE(section, nullptr);
    auto* words = static_cast<int32_t*>(MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(words, nullptr);
    std::vector<std::unique_ptr<Process>> peers;
    for (const wchar_t* mode : race.modes) peers.push_back(StartPeer({L"exclusive", name, L"300", tally, mode}));
    for (auto& peer : peers) EXPECT_EQ(peer->Wait(60000), 0u) << race.what;
    EXPECT_EQ(words[1], 0) << race.what;
    UnmapViewOfFile(words);
    CloseHandle(section);
  }
}

TEST_F(NamespaceMechanicsTest, WhatKilledHoldersLeaveIsSweptByTheNextProcess) {
  constexpr int kSessions = 5;
  std::vector<std::unique_ptr<Process>> sessions;
  for (int i = 0; i < kSessions; ++i) {
    std::wstring ready = L"Ready" + std::to_wstring(i);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, ready.c_str());
    sessions.push_back(StartPeer({L"hold-all", L"Session" + std::to_wstring(i), ready}));
    ASSERT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
    CloseHandle(event);
  }
  for (auto& session : sessions) session->Kill();
  // A maker killed half-way leaves an entry under its private name.
  std::string half = Directory() + "/Sessions/1/BaseNamedObjects/.new-1-2-3";
  ASSERT_EQ(mkdir(half.c_str(), 0700), 0);
  close(open((half + "/object").c_str(), O_RDWR | O_CREAT, 0600));
  // Each session leaves its four objects and the ready event it opened.
  ASSERT_EQ(Leftovers().size(), static_cast<size_t>(5 * kSessions + 1));

  EXPECT_EQ(StartPeer({L"churn", L"Unrelated", L"1"})->Wait(10000), 0u);
  std::vector<std::string> left = Leftovers();
  EXPECT_TRUE(left.empty()) << left.size() << " left, first " << left.front();
}

}  // namespace

namespace {

TEST_F(NamespaceMechanicsTest, TheLastHolderTakesTheEntryAwayWhateverItIs) {
  // Handles, and a view that outlives its handle, each as the last holder.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, L"Closed");
  HANDLE again = OpenEventW(SYNCHRONIZE, FALSE, L"Closed");
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, L"Viewed");
  ASSERT_TRUE(event && again && section);
  void* view = MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0);
  ASSERT_NE(view, nullptr);
  CloseHandle(section);
  CloseHandle(event);
  EXPECT_EQ(Leftovers().size(), 2u);
  CloseHandle(again);
  UnmapViewOfFile(view);
  std::vector<std::string> left = Leftovers();
  EXPECT_TRUE(left.empty()) << left.size() << " left, first " << left.front();
}

}  // namespace

namespace {

TEST_F(NamespaceMechanicsTest, MakersKilledAnywhereLeaveNothingBehindTheNextProcess) {
  // Churners are killed at random moments, so mostly inside a call (half-way
  // through making or taking apart an entry), and replaced; the others and
  // a checker must still get through, and once all are gone the next
  // process leaves the namespace clean.
  std::vector<std::unique_ptr<Process>> churners;
  for (int i = 0; i < 3; ++i) churners.push_back(StartPeer({L"churn", L"Killed", L"0"}));
  std::mt19937 random(34);
  for (int round = 0; round < 30; ++round) {
    auto& victim = churners[round % churners.size()];
    // The pause only picks where the churner is caught.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    victim->Kill();
    victim = StartPeer({L"churn", L"Killed", L"0"});
  }
  EXPECT_EQ(StartPeer({L"churn", L"Killed", L"3"})->Wait(5000), 0u);
  for (auto& churner : churners) {
    EXPECT_EQ(churner->Wait(0), static_cast<DWORD>(STILL_ACTIVE));
    churner->Kill();
  }
  EXPECT_EQ(StartPeer({L"churn", L"Unrelated", L"1"})->Wait(10000), 0u);
  std::vector<std::string> left = Leftovers();
  EXPECT_TRUE(left.empty()) << left.size() << " left, first " << left.front();
}

}  // namespace

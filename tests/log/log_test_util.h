// Reading what the log wrote: the UTF-16LE file as lines, a console message.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/utf16.h"
#include "test_support.h"
#include "text.h"

namespace log_test {

// The lines of a log's UTF-16LE bytes as UTF-8, each without its CR LF;
// `rest` receives whatever follows the last CR LF (a torn line would show
// there).
inline std::vector<std::string> Lines(const std::string& bytes, std::string* rest = nullptr) {
  std::string text = Utf16LeToUtf8(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  if (rest) *rest = text.substr(start);
  return lines;
}

// The log file's lines, as Lines gives them.
inline std::vector<std::string> FileLines(const std::string& path, std::string* rest = nullptr) {
  return Lines(testing_support::ReadFileBytes(path), rest);
}

// The part of an output line after its "HH:mm:ss.mmm " time, or "<no time>".
inline std::string AfterTime(const std::string& line) {
  static const std::regex kTime(R"(^([01]\d|2[0-3]):[0-5]\d:[0-5]\d\.\d{3} )");
  std::smatch match;
  if (!std::regex_search(line, match, kTime)) return "<no time>";
  return line.substr(match.length(0));
}

// A client of the log console's mailslot, opened as the log opens it;
// INVALID_HANDLE_VALUE when no console serves it.
inline HANDLE OpenConsoleClient() {
  return CreateFileW(L"\\\\.\\mailslot\\LudotapConsoleMailslot", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Waits until a log console serves its mailslot; false when none came in
// time.
inline bool WaitForLogConsole() {
  return testing_support::WaitUntil([] {
    HANDLE probe = OpenConsoleClient();
    if (probe == INVALID_HANDLE_VALUE) return false;
    CloseHandle(probe);
    return true;
  });
}

// Sends one message to the log console: the text as UTF-16LE and a null
// code unit, as the log sends its lines.
inline void SendToConsole(const wchar_t* text) {
  HANDLE slot = OpenConsoleClient();
  ASSERT_NE(slot, INVALID_HANDLE_VALUE);
  uint8_t bytes[512];
  size_t size = EncodeUtf16Le(text, bytes, sizeof bytes - 2);
  bytes[size] = bytes[size + 1] = 0;
  DWORD written;
  EXPECT_TRUE(WriteFile(slot, bytes, static_cast<DWORD>(size + 2), &written, nullptr));
  CloseHandle(slot);
}

// Runs `writers` log_peer processes at once, each writing `linesEach` lines
// into the log file at `path` as "Writer_<i>", and waits for them all.
inline void RunLogWriters(const std::string& path, int writers, int linesEach, DWORD timeoutMs) {
  using testing_support::Process;
  std::vector<std::unique_ptr<Process>> processes;
  for (int i = 0; i < writers; ++i) {
    processes.push_back(std::make_unique<Process>(std::vector<std::wstring>{
        testing_support::Widen(testing_support::ProgramPath("log_peer")), testing_support::Widen(path),
        L"Writer_" + std::to_wstring(i), std::to_wstring(linesEach)}));
  }
  for (auto& process : processes) EXPECT_EQ(process->Wait(timeoutMs), 0u);
}

// Checks the lines that several log_peer writers left in one file: every
// line whole, none mixed with another, each writer's lines complete and in
// order.
inline void ExpectWholeLinesInOrder(const std::string& path, int writers, int linesEach) {
  std::string rest;
  std::vector<std::string> lines = FileLines(path, &rest);
  EXPECT_EQ(rest, "");
  ASSERT_EQ(lines.size(), static_cast<size_t>(writers * linesEach));
  std::map<std::string, int> next;
  const std::regex kLine(R"(^\[ +(Writer_\d+)\]line (\d+) of \1 x{200}$)");
  for (const std::string& line : lines) {
    std::smatch match;
    std::string body = AfterTime(line);
    ASSERT_TRUE(std::regex_match(body, match, kLine)) << "torn or mixed: " << body;
    EXPECT_EQ(std::stoi(match[2]), next[match[1]]++);
  }
}

// A peer process that takes the log mutex "CorvalightLogMutex" (which must
// exist) and holds it until it is killed, which abandons it.
class LogMutexHolder {
 public:
  LogMutexHolder()
      : ready_(CreateEventW(nullptr, TRUE, FALSE, L"HolderReady")),
        process_({testing_support::Widen(testing_support::ProgramPath("winlayer_peer")), L"hold-mutex",
                  L"CorvalightLogMutex", L"HolderReady"}) {}
  ~LogMutexHolder() { CloseHandle(ready_); }
  LogMutexHolder(const LogMutexHolder&) = delete;
  LogMutexHolder& operator=(const LogMutexHolder&) = delete;
  // Whether the peer took the mutex in time.
  bool Holds() { return process_.started() && WaitForSingleObject(ready_, 10000) == WAIT_OBJECT_0; }
  void Kill() { process_.Kill(); }

 private:
  HANDLE ready_;
  testing_support::Process process_;
};

}  // namespace log_test

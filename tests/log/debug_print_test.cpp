// The debug log: output lines, the log file, console messages, the log
// mutex's time-out and abandonment, and lines of several processes at once.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/debug_print.h"
#include "log/utf16.h"
#include "log_test_util.h"
#include "test_support.h"

using namespace testing_support;
using log_test::AfterTime;
using log_test::FileLines;

namespace {

const wchar_t kConsole[] = L"\\\\.\\mailslot\\LudotapConsoleMailslot";

class DebugPrintTest : public ::testing::Test {
 protected:
  PrivateNamespace objects_;
  TempDir dir_;
  std::string logFile_ = dir_.Child("Corvalight.txt");
  std::wstring logPath_ = Widen(logFile_);

  // Takes every message waiting in a console mailslot.
  static std::vector<std::string> Messages(HANDLE console) {
    std::vector<std::string> messages;
    SetMailslotInfo(console, 0);
    uint8_t buffer[20000];
    DWORD size;
    while (ReadFile(console, buffer, sizeof buffer, &size, nullptr)) {
      messages.emplace_back(reinterpret_cast<char*>(buffer), size);
    }
    return messages;
  }
};

std::string Block(const std::string& tag) {
  std::string padded = tag.size() < 20 ? std::string(20 - tag.size(), ' ') + tag : tag;
  return "[   " + padded + "]";
}

TEST_F(DebugPrintTest, OutputLines) {
  const std::string dashes(63, '-');
  const std::string longTitle(70, 'T');
  struct Case {
    const char* what;
    const wchar_t* tag;
    std::function<void(CDebugPrint&)> write;
    std::string expected;  // after the time
  };
  const Case cases[] = {
      {"no insertion", L"Skyglaze_3", [](CDebugPrint& log) { log.EndLine(); }, Block("Skyglaze_3")},
      {"tag of 20", L"ABCDEFGHIJKLMNOPQRST", [](CDebugPrint& log) { log.EndLine(); }, "[   ABCDEFGHIJKLMNOPQRST]"},
      {"tag of 25", L"ABCDEFGHIJKLMNOPQRSTUVWXY", [](CDebugPrint& log) { log.EndLine(); },
       "[   ABCDEFGHIJKLMNOPQRSTUVWXY]"},
      {"empty tag", L"",
       [](CDebugPrint& log) {
         log.m_severity = SeverityError;
         log << "x";
         log.EndLine();
       },
       " <ERR> x"},
      {"suppressed tag", L"Skyglaze_0",
       [](CDebugPrint& log) {
         log.m_noTag = 1;
         log << "plain";
         log.EndLine();
       },
       "plain"},
      {"error line", L"Skyglaze_0",
       [](CDebugPrint& log) {
         log.m_severity = SeverityError;
         log << "[MIRROR]" << " Failed " << "SetEvent" << " : " << static_cast<DWORD>(6);
         log.EndLine();
       },
       Block("Skyglaze_0") + " <ERR> [MIRROR] Failed SetEvent : 6"},
      {"warning line", L"T",
       [](CDebugPrint& log) {
         log.m_severity = SeverityWarning;
         log << L"w";
         log.EndLine();
       },
       Block("T") + " <WARN> w"},
      {"other severity", L"T",
       [](CDebugPrint& log) {
         log.m_severity = 5;
         log << L"w";
         log.EndLine();
       },
       Block("T") + "w"},
      {"section", L"T", [](CDebugPrint& log) { log.Section("Start"); }, "--- Start " + std::string(53, '-')},
      {"section, null", L"T", [](CDebugPrint& log) { log.Section(nullptr); }, dashes},
      {"section, empty", L"T", [](CDebugPrint& log) { log.Section(""); }, dashes},
      {"section, overlong", L"T", [&](CDebugPrint& log) { log.Section(longTitle.c_str()); }, "--- " + longTitle + " "},
      {"section discards insertions, keeps the marker", L"T",
       [](CDebugPrint& log) {
         log.m_severity = SeverityError;
         log << "lost";
         log.Section("S");
       },
       " <ERR> --- S " + std::string(57, '-')},
      {"number modes", L"",
       [](CDebugPrint& log) {
         log.m_noTag = 1;
         log << 42 << " ";
         log.m_numberMode = NumberModeHex8;
         log << 42 << " " << static_cast<DWORD>(255) << " ";
         log.m_numberMode = NumberModeHex;
         log << 42L << " ";
         log.m_numberMode = 7;
         log << 42 << "|" << static_cast<char32_t>(9);
         log.EndLine();
       },
       "42 0000002A 000000FF 2A |9"},
      {"error codes", L"",
       [](CDebugPrint& log) {
         log << static_cast<DWORD>(5) << " " << static_cast<DWORD>(0xFFFFFFFF);
         log.EndLine();
       },
       "5 -1"},
      {"64-bit, double, pointer", L"",
       [](CDebugPrint& log) {
         log << ((1LL << 32) + 2) << " " << 2.0 << " " << reinterpret_cast<const void*>(0x1234);
         log.EndLine();
       },
       "0000000100000002 2.000 00001234"},
      {"texts", L"",
       [](CDebugPrint& log) {
         log << static_cast<const char*>(nullptr) << " " << "\xE9" << " " << std::string("ab\0cd", 5) << " "
             << std::wstring(L"wi\0de", 5) << " " << L"wide";
         log.EndLine();
       },
       "(null) \xC3\xA9 ab wi wide"},
      {"stream", L"",
       [](CDebugPrint& log) {
         std::wstringstream stream;
         stream << L"abc";
         stream.seekp(0);
         stream << L"X";
         log << stream;
         log.EndLine();
       },
       "Xbc"},
      {"print discards insertions", L"T",
       [](CDebugPrint& log) {
         log << "lost";
         log.Print(L"%s=%d\r\n", L"value", 7);
       },
       Block("T") + "value=7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    remove(logFile_.c_str());
    CDebugPrint log;
    log.Init(L"Corvalight", logPath_.c_str(), c.tag, 0);
    ASSERT_EQ(log.IsInitialized(), 1);
    c.write(log);
    // The settings went back to their defaults with the line.
    log << "next";
    log.EndLine();
    log.Close();
    std::string rest;
    std::vector<std::string> lines = FileLines(logFile_, &rest);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(rest, "");
    EXPECT_EQ(AfterTime(lines[0]), c.expected);
    std::string tag = Narrow(c.tag);
    EXPECT_EQ(AfterTime(lines[1]), (tag.empty() ? "" : Block(tag)) + "next");
  }
}

TEST_F(DebugPrintTest, OverlongTextIsCutNeverOverrun) {
  std::string huge(10000, 'h');
  CDebugPrint log;
  log.Init(L"Corvalight", logPath_.c_str(), L"Skyglaze_0", 0);
  log << huge << "more";
  EXPECT_EQ(wcslen(LogBuffers().lineBuffer), kLogBufferChars - 1);
  log.EndLine();
  log.Print(L"%S", huge.c_str());
  EXPECT_EQ(wcslen(FormatTemp(L"%S%S", huge.c_str(), huge.c_str())), kLogBufferChars - 1);
  log.Close();
  std::string rest;
  std::vector<std::string> lines = FileLines(logFile_, &rest);
  // Both lines were cut at the output line's limit; the first lost its CR LF.
  std::string all = testing_support::ReadFileBytes(logFile_);
  EXPECT_EQ(all.size(), 2 * 2 * (kLogBufferChars - 1));
  EXPECT_EQ(lines.size(), 0u);

  // A path longer than the path buffer is cut too.
  std::wstring longPath(400, L'p');
  log.Init(L"Corvalight", longPath.c_str(), nullptr, 0);
  EXPECT_EQ(wcslen(log.GetLogPath()), static_cast<size_t>(MAX_PATH - 1));
  log.Close();
}

TEST_F(DebugPrintTest, ResetRewritesTheFileAs52Bytes) {
  {
    FILE* old = fopen(logFile_.c_str(), "wb");
    fputs("previous contents", old);
    fclose(old);
  }
  CDebugPrint log;
  log.Init(L"Corvalight", logPath_.c_str(), L"Skyglaze_0", 1);
  log.Close();
  std::string bytes = ReadFileBytes(logFile_);
  ASSERT_EQ(bytes.size(), 52u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  std::string text = Utf16LeToUtf8(reinterpret_cast<const uint8_t*>(bytes.data() + 2), 50);
  EXPECT_EQ(text, "Log file is initialized\r\n");
}

TEST_F(DebugPrintTest, LinesBeforeInitGoNowhere) {
  HANDLE console = CreateMailslotW(kConsole, 0, 0, nullptr);
  ASSERT_NE(console, INVALID_HANDLE_VALUE);
  CDebugPrint log;
  log << "before";
  log.EndLine();
  EXPECT_EQ(LogBuffers().lineBuffer[0], L'\0');
  EXPECT_EQ(log.IsInitialized(), 0);
  EXPECT_TRUE(Messages(console).empty());
  EXPECT_FALSE(std::filesystem::exists(logFile_));

  // A failed Init leaves the log as it was. The mutex cannot be made while
  // an object of another type holds its name.
  {
    HANDLE squatter = CreateEventW(nullptr, TRUE, FALSE, L"CorvalightLogMutex");
    ASSERT_NE(squatter, nullptr);
    log.Init(L"Corvalight", logPath_.c_str(), L"T", 0);
    EXPECT_EQ(log.IsInitialized(), 0);
    CloseHandle(squatter);
  }
  log << "still nothing";
  log.EndLine();
  EXPECT_TRUE(Messages(console).empty());
  EXPECT_FALSE(std::filesystem::exists(logFile_));
  CloseHandle(console);
}

TEST_F(DebugPrintTest, ConsoleMessages) {
  HANDLE console = CreateMailslotW(kConsole, 0, 0, nullptr);
  ASSERT_NE(console, INVALID_HANDLE_VALUE);
  CDebugPrint log;
  log.Init(L"Corvalight", logPath_.c_str(), L"Skyglaze_1", 0);
  log << "\xE9t\xE9";
  log.EndLine();
  std::vector<std::string> messages = Messages(console);
  ASSERT_EQ(messages.size(), 1u);
  // The output line's code units and one null unit: 2n + 2 bytes, the same
  // units as in the file.
  std::string file = ReadFileBytes(logFile_);
  EXPECT_EQ(messages[0].size(), file.size() + 2);
  EXPECT_EQ(messages[0].substr(0, file.size()), file);
  EXPECT_EQ(messages[0].substr(file.size()), std::string("\0\0", 2));

  // After Close the file stays as it is; the console still gets lines.
  log.Close();
  log << "after close";
  log.EndLine();
  EXPECT_EQ(ReadFileBytes(logFile_), file);
  messages = Messages(console);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(Utf16LeToUtf8(reinterpret_cast<const uint8_t*>(messages[0].data()), messages[0].size())
                .find("after close"),
            std::string::npos);

  // Once a write fails (the console went away), the console is given up,
  // also when one comes back.
  CloseHandle(console);
  log << "lost";
  log.EndLine();
  console = CreateMailslotW(kConsole, 0, 0, nullptr);
  log << "also lost";
  log.EndLine();
  EXPECT_TRUE(Messages(console).empty());
  CloseHandle(console);
}

TEST_F(DebugPrintTest, ConsoleStartedAfterInitGetsNothing) {
  CDebugPrint log;
  log.Init(L"Corvalight", logPath_.c_str(), L"Skyglaze_0", 0);
  HANDLE console = CreateMailslotW(kConsole, 0, 0, nullptr);
  log << "unseen";
  log.EndLine();
  EXPECT_TRUE(Messages(console).empty());
  EXPECT_EQ(FileLines(logFile_).size(), 1u);
  log.Close();
  CloseHandle(console);
}

TEST_F(DebugPrintTest, BusyOrAbandonedMutexKeepsTheLineOutOfTheFileOnly) {
  HANDLE console = CreateMailslotW(kConsole, 0, 0, nullptr);
  CDebugPrint log;
  log.Init(L"Corvalight", logPath_.c_str(), L"Skyglaze_0", 0);
  log_test::LogMutexHolder holder;
  ASSERT_TRUE(holder.Holds());

  log << "timed out";
  log.EndLine();
  EXPECT_FALSE(std::filesystem::exists(logFile_));
  EXPECT_EQ(Messages(console).size(), 1u);

  // The holder dies holding it: this line is left out as well, but the
  // ownership goes with it, so that the next line reaches the file.
  holder.Kill();
  log << "abandoned";
  log.EndLine();
  log << "written";
  log.EndLine();
  std::vector<std::string> lines = FileLines(logFile_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(AfterTime(lines[0]), Block("Skyglaze_0") + "written");
  // Another process can take the mutex at once.
  HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, L"CorvalightLogMutex");
  std::thread other([&] {
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    ReleaseMutex(mutex);
  });
  other.join();
  CloseHandle(mutex);
  log.Close();
  CloseHandle(console);
}

TEST_F(DebugPrintTest, LinesOfSeveralProcessesNeverTearOrInterleave) {
  constexpr int kProcesses = 6;
  constexpr int kLines = 400;
  log_test::RunLogWriters(logFile_, kProcesses, kLines, 60000);
  log_test::ExpectWholeLinesInOrder(logFile_, kProcesses, kLines);
}

}  // namespace

// Text leaves the process as UTF-16LE: BMP characters as one code unit,
// others as a surrogate pair, values beyond Unicode as U+FFFD, and a code
// unit or pair that does not fit whole is left out.
TEST(Utf16EncodingTest, EncodesAndStopsAtTheCapacity) {
  struct Case {
    const wchar_t* text;
    size_t capacity;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {L"A\u00e9\u20ac", 64, {0x41, 0, 0xE9, 0, 0xAC, 0x20}},
      {L"", 64, {}},
      {L"abc", 5, {'a', 0, 'b', 0}},  // an odd byte is never half a unit
      {L"x\U0001F600y", 64, {'x', 0, 0x3D, 0xD8, 0x00, 0xDE, 'y', 0}},
      {L"x\U0001F600", 4, {'x', 0}},  // the pair does not fit whole
      {L"\u20ac\U0001F600", 5, {0xAC, 0x20}},
      {L"\u20ac\U0001F600", 6, {0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE}},
  };
  for (const Case& c : cases) {
    uint8_t out[64];
    memset(out, 0xEE, sizeof out);
    size_t size = EncodeUtf16Le(c.text, out, c.capacity);
    EXPECT_EQ(std::vector<uint8_t>(out, out + size), c.bytes) << "capacity " << c.capacity;
    // Nothing beyond the reported size is written.
    EXPECT_EQ(std::count(out + size, out + sizeof out, 0xEE), static_cast<long>(sizeof out - size));
  }
  if (sizeof(wchar_t) == 4) {
    const wchar_t beyond[] = {L'a', static_cast<wchar_t>(0x110000), 0};
    uint8_t out[8];
    EXPECT_EQ(EncodeUtf16Le(beyond, out, sizeof out), 4u);
    EXPECT_EQ(out[2], 0xFD);
    EXPECT_EQ(out[3], 0xFF);
  }
}


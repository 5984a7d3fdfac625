// Test support that is the same on every platform: plain Win32 and C++.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_support.h"

namespace testing_support {

std::string ProgramPath(const std::string& name) { return BinaryDirectory() + "/" + name + kProgramSuffix; }

bool LeftOutUnderWine(const std::string& what, const char* program) {
  if (!program || !UnderWine()) return false;
  std::printf("left out under Wine: %s (tests/wine_limits/%s shows where Wine differs)\n", what.c_str(), program);
  return true;
}

uint64_t HostileSeed(const char* test, uint64_t fixed) {
  uint64_t seed = fixed;
  const char* chosen = std::getenv("SKYGLASS_HOSTILE_SEED");
  if (chosen && *chosen) {
    char* end = nullptr;
    unsigned long long value = std::strtoull(chosen, &end, 10);
    if (end && *end == '\0') seed = value;
  }
  std::printf("%s: seed %llu (SKYGLASS_HOSTILE_SEED=%llu repeats this run)\n", test,
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  return seed;
}

std::wstring JoinArguments(const std::vector<std::wstring>& arguments) {
  std::wstring line;
  for (const std::wstring& argument : arguments) {
    if (!line.empty()) line += L' ';
    // Quoted, with the backslashes before a quote (and before the closing
    // quote) doubled, and every quote escaped.
    line += L'"';
    size_t backslashes = 0;
    for (wchar_t c : argument) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
      backslashes = 0;
      line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
  }
  return line;
}

Process::Process(const std::vector<std::wstring>& arguments) {
  std::wstring line = JoinArguments(arguments);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info_)) {
    info_ = {};
  }
}

Process::~Process() {
  if (!info_.hProcess) return;
  if (WaitForSingleObject(info_.hProcess, 0) != WAIT_OBJECT_0) Kill();
  CloseHandle(info_.hProcess);
  CloseHandle(info_.hThread);
}

DWORD Process::Wait(DWORD milliseconds) {
  if (WaitForSingleObject(info_.hProcess, milliseconds) != WAIT_OBJECT_0) return STILL_ACTIVE;
  DWORD code = STILL_ACTIVE;
  GetExitCodeProcess(info_.hProcess, &code);
  return code;
}

void Process::Kill() {
  TerminateProcess(info_.hProcess, 137);
  WaitForSingleObject(info_.hProcess, 10000);
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace testing_support

// A mirror process started and driven as its controlling process drives it,
// with the log that it writes into the Documents folder.
#pragma once

#include <windows.h>
#include <shlobj.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channel/control_block.h"
#include "mirror_controller.h"
#include "test_support.h"
#include "text.h"

namespace mirror_testing {

constexpr DWORD kAck = 5000;
constexpr DWORD kMirrorExStyle = WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT | WS_EX_TOPMOST;

// The product's log file in the Documents folder, as the mirror finds it.
inline std::wstring LogFilePath() {
  wchar_t folder[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_PERSONAL | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, folder))) {
    return L"c:\\Corvalight.txt";
  }
  return std::wstring(folder) + L"\\Corvalight.txt";
}

// A whole file's bytes; empty when it cannot be read.
inline std::string ReadWholeFile(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::string();
  std::string bytes;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(file);
  return bytes;
}

// The log's lines, each after its time and tag block.
inline std::vector<std::string> LogFileLines() {
  std::string bytes = ReadWholeFile(LogFilePath());
  std::string text = Utf16LeToUtf8(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    std::string line = text.substr(start, end - start);
    lines.push_back(line.substr(line.find(']') + 1));
  }
  return lines;
}

class MirrorTest : public ::testing::Test {
 protected:
  // A home of its own on Linux; under Windows the session's Documents
  // folder, whose log is removed first.
  MirrorTest() : home_env_("HOME", home_.path()), config_env_("XDG_CONFIG_HOME", home_.Child("config")) {
    // Finding the log's path makes the Documents folder if it is missing.
    DeleteFileW(LogFilePath().c_str());
  }

  // Creates the instance's objects, starts the mirror and waits for its
  // window handle.
  void Start(int id, ControllerSetup setup = {}) {
    setup.instanceId = id;
    std::string error;
    ASSERT_TRUE(controller_.CreateObjects(setup, &error)) << error;
    ASSERT_TRUE(controller_.StartMirror(testing_support::Widen(testing_support::ProgramPath("skyglass")), false,
                                        &error))
        << error;
    ASSERT_TRUE(controller_.AttachBlock(kAck, &error)) << error;
    uint32_t handle = 0;
    ASSERT_TRUE(controller_.WaitForWindowHandle(kAck, &handle));
    hwnd_ = reinterpret_cast<HWND>(static_cast<uintptr_t>(handle));
  }

  void Send(MirrorCommand command, int32_t param1 = 0, int32_t param2 = 0) {
    SendCode(static_cast<int32_t>(command), param1, param2);
  }

  void SendCode(int32_t code, int32_t param1 = 0, int32_t param2 = 0) {
    std::string error;
    ASSERT_TRUE(controller_.Send(code, param1, param2, kAck, nullptr, &error)) << error;
  }

  // What the product's controller does to make the window visible.
  void Reveal() { ASSERT_TRUE(SetLayeredWindowAttributes(hwnd_, 0, 255, LWA_ALPHA)); }

  RECT WindowRect() {
    RECT rect = {};
    GetWindowRect(hwnd_, &rect);
    return rect;
  }

  int32_t Field(int32_t MirrorControlBlock::*field) { return ReadField(controller_.block(), field); }

  DWORD ExitCode(DWORD timeoutMs = kAck) {
    DWORD code = STILL_ACTIVE;
    controller_.WaitForExit(timeoutMs, &code);
    return code;
  }

  std::vector<std::string> LogLines() { return LogFileLines(); }

  testing_support::PrivateNamespace objects_;
  testing_support::TempDir home_;
  testing_support::ScopedEnv home_env_;
  testing_support::ScopedEnv config_env_;
  MirrorController controller_;
  HWND hwnd_ = nullptr;
};

}  // namespace mirror_testing

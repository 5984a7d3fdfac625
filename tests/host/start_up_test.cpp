// Start-up: the command line's options and the log file's path.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "host/start_up.h"
#include "log/debug_print.h"
#include "test_support.h"

using namespace testing_support;

namespace {

TEST(StartUpTest, CommandLineOptions) {
  struct Case {
    const wchar_t* line;
    int32_t id;
    bool noDebugFile;
  };
  const Case cases[] = {
      {L"skyglass.exe", 0, false},
      {L"skyglass.exe /ID 4 /NoDebugFile", 4, true},
      {L"skyglass.exe /iD 4 /NODEBUGFILE", 4, true},
      {L"skyglass.exe -id 4 /id=5 /nodebugfile2", 0, false},
      {L"skyglass.exe /id 7 /nodebugfile", 7, true},
      {L"skyglass.exe /nodebugfile /id 7", 7, true},
      {L"skyglass.exe /id /nodebugfile", 0, false},  // taken as the value of /id
      {L"skyglass.exe /id 1 /id 2", 2, false},
      {L"skyglass.exe /id -3", -3, false},
      {L"skyglass.exe /id 12abc", 12, false},
      {L"skyglass.exe /id abc", 0, false},
      {L"skyglass.exe /id \" +15\"", 15, false},
      {L"skyglass.exe /id 2147483647", 2147483647, false},
      {L"skyglass.exe /id 2147483648", 2147483647, false},
      {L"skyglass.exe /id 99999999999999999999", 2147483647, false},
      {L"skyglass.exe /id -2147483648", INT32_MIN, false},
      {L"skyglass.exe /id -2147483649", INT32_MIN, false},
      {L"skyglass.exe /id", 0, false},
      {L"skyglass.exe /id 5 /id", 5, false},
      {L"skyglass.exe \"/id\" \"8\" \"/nodebugfile\"", 8, true},  // the split removes the quotes
      {L"\"C:\\Program Files\\skyglass.exe\" /id 3", 3, false},
      {L"/id 6", 6, false},  // the program's own path is examined like the rest
      {L"skyglass.exe /id 4 5 /nodebugfile", 4, true},
  };
  for (const Case& c : cases) {
    g_instanceId = 0;
    g_noDebugFile = false;
    ParseCommandLineText(c.line);
    EXPECT_EQ(g_instanceId, c.id) << Narrow(c.line);
    EXPECT_EQ(g_noDebugFile, c.noDebugFile) << Narrow(c.line);
  }
}

TEST(StartUpTest, ThisProcessCommandLineRoundTrips) {
  // The process's own command line, as GetCommandLineW rebuilds it, splits
  // back into the arguments this process was given.
  int count = 0;
  LPWSTR* elements = CommandLineToArgvW(GetCommandLineW(), &count);
  ASSERT_NE(elements, nullptr);
  EXPECT_GE(count, 1);
  EXPECT_NE(std::wstring(elements[0]).find(L"start_up_test"), std::wstring::npos);
  LocalFree(elements);
}

TEST(StartUpTest, LogPathIsInTheDocumentsFolder) {
  // The user's Documents folder as the shell names it; without one the log
  // goes to the root of c:.
  wchar_t documents[MAX_PATH] = {};
  std::wstring expected = L"c:\\Corvalight.txt";
  if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, documents))) {
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(documents))) << Narrow(documents);
    expected = std::wstring(documents) + L"\\Corvalight.txt";
  }
  wchar_t path[MAX_PATH];
  BuildLogPath(path);
  EXPECT_EQ(std::wstring(path), expected);
}

}  // namespace

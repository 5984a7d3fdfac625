// The log file's path where winlayer takes the Documents folder from: the
// home directory and the XDG user directories.
#include <windows.h>

#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "host/start_up.h"
#include "test_support.h"

using namespace testing_support;

namespace {

TEST(StartUpPosixTest, LogPath) {
  TempDir home;
  ScopedEnv homeEnv("HOME", home.path());
  ScopedEnv config("XDG_CONFIG_HOME", home.Child("config"));
  wchar_t path[MAX_PATH];

  // No Documents folder: c:.
  BuildLogPath(path);
  EXPECT_STREQ(path, L"c:\\Corvalight.txt");

  mkdir(home.Child("Documents").c_str(), 0700);
  BuildLogPath(path);
  EXPECT_EQ(std::wstring(path), Widen(home.Child("Documents")) + L"\\Corvalight.txt");

  // A Documents path that leaves no room for the name: c: again, never a
  // cut path or an overrun.
  // 250 characters: it fits the buffer, "\Corvalight.txt" does not.
  std::string deep = home.path() + "/" + std::string(249 - home.path().size(), 'd');
  std::error_code ignored;
  std::filesystem::create_directories(deep, ignored);
  ScopedEnv documents("XDG_CONFIG_HOME", home.Child("deep-config"));
  mkdir(home.Child("deep-config").c_str(), 0700);
  FILE* dirs = fopen(home.Child("deep-config/user-dirs.dirs").c_str(), "w");
  fprintf(dirs, "XDG_DOCUMENTS_DIR=\"%s\"\n", deep.c_str());
  fclose(dirs);
  ASSERT_LT(Widen(deep).size(), static_cast<size_t>(MAX_PATH));
  BuildLogPath(path);
  EXPECT_STREQ(path, L"c:\\Corvalight.txt");
}

}  // namespace

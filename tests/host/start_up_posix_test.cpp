// The log file's path where winlayer takes the Documents folder from: the
// home directory and the XDG user directories.
#include <windows.h>

#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "host/start_up.h"
#include "log/debug_print.h"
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

// A home directory whose name is not UTF-8 still receives the log, in its
// Documents folder or, without one, on drive c:.
TEST(StartUpTest, LogLandsInAHomeWhoseNameIsNotUtf8) {
  PrivateNamespace objects;
  TempDir dir;
  const std::string home = dir.Child("h\xFF\xE9me");
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  ScopedEnv homeEnv("HOME", home);
  ScopedEnv config("XDG_CONFIG_HOME", home + "/.config");
  ScopedEnv drives("WINLAYER_DRIVES", "");
  struct Case {
    bool documents;
    std::string file;
  };
  const Case cases[] = {
      {false, home + "/.local/share/winlayer/drives/c/Corvalight.txt"},
      {true, home + "/Documents/Corvalight.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    if (c.documents) {
      ASSERT_EQ(mkdir((home + "/Documents").c_str(), 0700), 0);
    }
    wchar_t path[MAX_PATH];
    BuildLogPath(path);
    CDebugPrint log;
    log.Init(L"Corvalight", path, L"Skyglaze_0", 0);
    log << "landed";
    log.EndLine();
    log.Close();
    std::string bytes = ReadFileBytes(c.file);
    EXPECT_NE(bytes.find(std::string("l\0a\0n\0d\0e\0d\0", 12)), std::string::npos) << "no line in " << c.file;
  }
}

// The Windows version winlayer reports, which WINLAYER_WINVER sets, as the
// version checks see it, and winlayer's answer to requests that Windows
// documents no answer for.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

class VersionTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* value = getenv("WINLAYER_WINVER");
    had_value_ = value != nullptr;
    if (had_value_) saved_ = value;
  }
  void TearDown() override {
    if (had_value_) {
      setenv("WINLAYER_WINVER", saved_.c_str(), 1);
    } else {
      unsetenv("WINLAYER_WINVER");
    }
  }

  static void Report(const char* winver) {
    if (winver) {
      setenv("WINLAYER_WINVER", winver, 1);
    } else {
      unsetenv("WINLAYER_WINVER");
    }
  }

  // "major.minor SP n or later", the way version helpers ask.
  static BOOL AtLeast(DWORD major, DWORD minor, WORD service_pack) {
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    info.dwMajorVersion = major;
    info.dwMinorVersion = minor;
    info.wServicePackMajor = service_pack;
    ULONGLONG mask = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    return VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask);
  }

 private:
  bool had_value_ = false;
  std::string saved_;
};

TEST_F(VersionTest, AtLeastComparesTheVersionAsAWhole) {
  struct Case {
    const char* winver;  // nullptr: not set
    DWORD major, minor;
    WORD service_pack;
    bool met;
  };
  const Case cases[] = {
      {"6.1", 6, 2, 0, false},
      {"6.2", 6, 2, 0, true},
      {"6.2.0", 6, 2, 0, true},
      {"10.0", 6, 2, 0, true},  // minor 0 < 2 does not matter once major is higher
      {"6.1.1", 6, 2, 0, false},
      {"6.2.0", 6, 1, 1, true},  // neither does service pack 0 < 1 once minor is higher
      {"6.1.1", 6, 1, 1, true},
      {"6.1", 6, 1, 1, false},
      {nullptr, 10, 0, 0, true},
      {nullptr, 11, 0, 0, false},
      {"garbage", 10, 0, 0, true},  // an unreadable value leaves the default
      {"6.x", 10, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "WINLAYER_WINVER=" << (c.winver ? c.winver : "(unset)") << " against "
                                    << c.major << "." << c.minor << " SP" << c.service_pack);
    Report(c.winver);
    SetLastError(0);
    EXPECT_EQ(AtLeast(c.major, c.minor, c.service_pack), c.met ? TRUE : FALSE);
    if (!c.met) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OLD_WIN_VERSION));
    }
  }
}

// Windows documents no answer to these requests; winlayer refuses them as
// invalid parameters.
TEST_F(VersionTest, InvalidRequests) {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;
  info.dwMajorVersion = 6;
  ULONGLONG major_ge = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
  struct Case {
    const char* what;
    DWORD types;
    ULONGLONG mask;
  };
  const Case cases[] = {
      {"no type", 0, major_ge},
      {"no condition at all", VER_MAJORVERSION, 0},
      {"a type without its condition", VER_MAJORVERSION | VER_MINORVERSION, major_ge},
      {"AND on a number", VER_MAJORVERSION, VerSetConditionMask(0, VER_MAJORVERSION, VER_AND)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    EXPECT_FALSE(VerifyVersionInfoW(&info, c.types, c.mask));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
}

}  // namespace

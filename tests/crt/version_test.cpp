// Version checks against whatever version the system reports: each
// condition, and the version compared as a whole.
#include <windows.h>

#include <gtest/gtest.h>

#include <initializer_list>

namespace {

// Whether one member of the system's version meets one condition.
bool Holds(DWORD type, BYTE condition, DWORD value) {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;
  info.dwMajorVersion = value;
  info.dwMinorVersion = value;
  info.dwBuildNumber = value;
  info.dwPlatformId = value;
  info.wServicePackMajor = static_cast<WORD>(value);
  info.wServicePackMinor = static_cast<WORD>(value);
  return VerifyVersionInfoW(&info, type, VerSetConditionMask(0, type, condition)) != FALSE;
}

// The system's value of one member: the largest value it is at least.
DWORD Member(DWORD type, DWORD limit) {
  DWORD low = 0, high = limit;
  while (low < high) {
    DWORD middle = low + (high - low + 1) / 2;
    if (Holds(type, VER_GREATER_EQUAL, middle)) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  return low;
}

struct SystemVersion {
  DWORD major = Member(VER_MAJORVERSION, 1000);
  DWORD minor = Member(VER_MINORVERSION, 1000);
  DWORD servicePack = Member(VER_SERVICEPACKMAJOR, 0xFFFF);
  DWORD servicePackMinor = Member(VER_SERVICEPACKMINOR, 0xFFFF);
  DWORD build = Member(VER_BUILDNUMBER, 1u << 24);
};

const SystemVersion& System() {
  static const SystemVersion version;
  return version;
}

// "major.minor SP n or later", the way version helpers ask.
BOOL AtLeast(DWORD major, DWORD minor, DWORD servicePack) {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;
  info.dwMajorVersion = major;
  info.dwMinorVersion = minor;
  info.wServicePackMajor = static_cast<WORD>(servicePack);
  ULONGLONG mask = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  return VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask);
}

TEST(VersionTest, TheReportedVersion) {
  const SystemVersion& v = System();
  SCOPED_TRACE(testing::Message() << v.major << "." << v.minor << " SP" << v.servicePack << " build " << v.build);
  EXPECT_GE(v.major, 6u) << "every Windows these programs run on is 6.0 or later";
  EXPECT_TRUE(Holds(VER_MAJORVERSION, VER_EQUAL, v.major));
  EXPECT_TRUE(Holds(VER_MINORVERSION, VER_EQUAL, v.minor));
  EXPECT_TRUE(Holds(VER_SERVICEPACKMAJOR, VER_EQUAL, v.servicePack));
  EXPECT_TRUE(Holds(VER_SERVICEPACKMINOR, VER_EQUAL, v.servicePackMinor));
  EXPECT_TRUE(Holds(VER_BUILDNUMBER, VER_EQUAL, v.build));
  EXPECT_TRUE(Holds(VER_PLATFORMID, VER_EQUAL, VER_PLATFORM_WIN32_NT));
}

TEST(VersionTest, AtLeastComparesTheVersionAsAWhole) {
  const SystemVersion& v = System();
  SCOPED_TRACE(testing::Message() << v.major << "." << v.minor << " SP" << v.servicePack);
  EXPECT_TRUE(AtLeast(v.major, v.minor, v.servicePack));
  EXPECT_FALSE(AtLeast(v.major, v.minor, v.servicePack + 1));
  EXPECT_FALSE(AtLeast(v.major, v.minor + 1, 0));
  EXPECT_FALSE(AtLeast(v.major + 1, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OLD_WIN_VERSION));
  // A higher major number decides, whatever the minor and service pack.
  EXPECT_TRUE(AtLeast(v.major - 1, v.minor + 1, v.servicePack + 1));
  // So does a higher minor number, whatever the service pack.
  if (v.minor > 0) {
    EXPECT_TRUE(AtLeast(v.major, v.minor - 1, v.servicePack + 1));
  }
}

TEST(VersionTest, SingleFieldConditions) {
  const SystemVersion& v = System();
  struct Case {
    DWORD type;
    BYTE condition;
    DWORD value;
    bool met;
  };
  const Case cases[] = {
      {VER_MAJORVERSION, VER_EQUAL, v.major, true},
      {VER_MAJORVERSION, VER_EQUAL, v.major + 4, false},
      {VER_MINORVERSION, VER_LESS, v.minor + 1, true},
      {VER_MINORVERSION, VER_LESS, v.minor, false},
      {VER_MINORVERSION, VER_LESS_EQUAL, v.minor, true},
      {VER_MAJORVERSION, VER_GREATER, v.major - 1, true},
      {VER_MAJORVERSION, VER_GREATER, v.major, false},
      {VER_BUILDNUMBER, VER_GREATER_EQUAL, v.build, true},
      {VER_BUILDNUMBER, VER_GREATER_EQUAL, v.build + 1, false},
      {VER_PLATFORMID, VER_EQUAL, VER_PLATFORM_WIN32_NT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " condition " << int{c.condition} << " value " << c.value);
    SetLastError(0);
    EXPECT_EQ(Holds(c.type, c.condition, c.value), c.met);
    if (!c.met) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OLD_WIN_VERSION));
    }
  }
}

TEST(VersionTest, EqualAllTheWayDependsOnTheCondition) {
  const SystemVersion& v = System();
  struct Case {
    BYTE condition;
    bool met;
  };
  const Case cases[] = {{VER_EQUAL, true}, {VER_GREATER_EQUAL, true}, {VER_LESS_EQUAL, true},
                        {VER_GREATER, false}, {VER_LESS, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "condition " << int{c.condition});
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    info.dwMajorVersion = v.major;
    info.dwMinorVersion = v.minor;
    info.wServicePackMajor = static_cast<WORD>(v.servicePack);
    info.wServicePackMinor = static_cast<WORD>(v.servicePackMinor);
    DWORD types = VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR;
    // One condition per member: VerSetConditionMask takes one member at a time.
    ULONGLONG mask = 0;
    for (DWORD type : {VER_MAJORVERSION, VER_MINORVERSION, VER_SERVICEPACKMAJOR, VER_SERVICEPACKMINOR}) {
      mask = VerSetConditionMask(mask, type, c.condition);
    }
    EXPECT_EQ(VerifyVersionInfoW(&info, types, mask), c.met ? TRUE : FALSE);
  }
}

TEST(VersionTest, ConditionsForOneFieldLeaveTheOthersAlone) {
  const SystemVersion& v = System();
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;
  info.dwMajorVersion = v.major;
  info.dwBuildNumber = v.build + 1;
  ULONGLONG mask = VerSetConditionMask(0, VER_MAJORVERSION, VER_EQUAL);
  mask = VerSetConditionMask(mask, VER_BUILDNUMBER, VER_LESS);
  EXPECT_TRUE(VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_BUILDNUMBER, mask));
  // A second condition for the same field replaces the first.
  mask = VerSetConditionMask(mask, VER_BUILDNUMBER, VER_GREATER);
  EXPECT_FALSE(VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_BUILDNUMBER, mask));
}

}  // namespace

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

SYSTEMTIME At(WORD hour, WORD minute, WORD second) {
  SYSTEMTIME t{};
  t.wYear = 2024;
  t.wMonth = 3;
  t.wDay = 14;
  t.wHour = hour;
  t.wMinute = minute;
  t.wSecond = second;
  return t;
}

std::wstring Format(LCID locale, DWORD flags, const SYSTEMTIME* time, const wchar_t* picture) {
  wchar_t buffer[64];
  int n = GetTimeFormatW(locale, flags, time, picture, buffer, 64);
  EXPECT_GT(n, 0) << "error " << GetLastError();
  if (n <= 0) return L"<failed>";
  EXPECT_EQ(static_cast<size_t>(n), wcslen(buffer) + 1) << "the count includes the terminator";
  return buffer;
}

TEST(TimeFormatTest, Pictures) {
  struct Case {
    const wchar_t* picture;
    WORD hour, minute, second;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {L"HH:mm:ss", 9, 5, 7, L"09:05:07"},
      {L"H:m:s", 9, 5, 7, L"9:5:7"},
      {L"HH:mm", 0, 0, 0, L"00:00"},
      {L"h:mm tt", 0, 0, 0, L"12:00 AM"},
      {L"hh:mm tt", 12, 30, 0, L"12:30 PM"},
      {L"h t", 12, 0, 0, L"12 P"},
      {L"hh tt", 13, 0, 0, L"01 PM"},
      {L"h tt", 23, 59, 59, L"11 PM"},
      {L"h t", 11, 59, 59, L"11 A"},
      {L"'at' H 'o''clock'", 7, 0, 0, L"at 7 o'clock"},
      {L"HH''mm", 7, 8, 0, L"07'08"},
      {L"'hh:mm' h", 7, 8, 0, L"hh:mm 7"},
      {L"H.mm,ss [x]", 17, 1, 2, L"17.01,02 [x]"},
      {L"'unterminated H", 17, 1, 2, L"unterminated H"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "picture " << testing::PrintToString(std::wstring(c.picture)));
    SYSTEMTIME t = At(c.hour, c.minute, c.second);
    EXPECT_EQ(Format(LOCALE_USER_DEFAULT, 0, &t, c.picture), c.expected);
  }
}

TEST(TimeFormatTest, FlagsAndLocaleDefaults) {
  struct Case {
    LCID locale;
    DWORD flags;
    const wchar_t* picture;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {LOCALE_USER_DEFAULT, 0, nullptr, L"2:05:07 PM"},
      {LOCALE_SYSTEM_DEFAULT, 0, nullptr, L"2:05:07 PM"},
      {LOCALE_INVARIANT, 0, nullptr, L"14:05:07"},
      {LOCALE_USER_DEFAULT, TIME_NOSECONDS, nullptr, L"2:05 PM"},
      {LOCALE_USER_DEFAULT, TIME_NOMINUTESORSECONDS, nullptr, L"2 PM"},
      {LOCALE_USER_DEFAULT, TIME_NOTIMEMARKER, nullptr, L"2:05:07"},
      {LOCALE_USER_DEFAULT, TIME_FORCE24HOURFORMAT | TIME_NOTIMEMARKER, nullptr, L"14:05:07"},
      {LOCALE_USER_DEFAULT, TIME_FORCE24HOURFORMAT, L"hh:mm", L"14:05"},
      {LOCALE_USER_DEFAULT, TIME_NOTIMEMARKER, L"tt hh:mm:ss", L"02:05:07"},
      {LOCALE_USER_DEFAULT, TIME_NOSECONDS, L"HH:mm:ss 'h'", L"14:05 h"},
      {LOCALE_USER_DEFAULT, LOCALE_NOUSEROVERRIDE, nullptr, L"2:05:07 PM"},
  };
  SYSTEMTIME t = At(14, 5, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << " locale " << c.locale);
    EXPECT_EQ(Format(c.locale, c.flags, &t, c.picture), c.expected);
  }
}

TEST(TimeFormatTest, BufferSizes) {
  SYSTEMTIME t = At(9, 5, 7);
  EXPECT_EQ(GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &t, L"HH:mm:ss", nullptr, 0), 9);

  wchar_t buffer[9];
  wmemset(buffer, L'#', 9);
  SetLastError(0);
  EXPECT_EQ(GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &t, L"HH:mm:ss", buffer, 8), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(buffer[8], L'#');

  EXPECT_EQ(GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &t, L"HH:mm:ss", buffer, 9), 9);
  EXPECT_EQ(std::wstring(buffer), L"09:05:07");
}

TEST(TimeFormatTest, Errors) {
  struct Case {
    const char* what;
    LCID locale;
    DWORD flags;
    SYSTEMTIME time;
    int size;
    DWORD error;
  };
  const Case cases[] = {
      {"hour 24", LOCALE_USER_DEFAULT, 0, At(24, 0, 0), 32, ERROR_INVALID_PARAMETER},
      {"minute 60", LOCALE_USER_DEFAULT, 0, At(1, 60, 0), 32, ERROR_INVALID_PARAMETER},
      {"second 60", LOCALE_USER_DEFAULT, 0, At(1, 0, 60), 32, ERROR_INVALID_PARAMETER},
      {"bad time, size query", LOCALE_USER_DEFAULT, 0, At(24, 0, 0), 0, ERROR_INVALID_PARAMETER},
      {"unknown flag", LOCALE_USER_DEFAULT, 0x10, At(1, 0, 0), 32, ERROR_INVALID_FLAGS},
      {"no override with a picture", LOCALE_USER_DEFAULT, LOCALE_NOUSEROVERRIDE, At(1, 0, 0), 32,
       ERROR_INVALID_FLAGS},
      {"unknown locale", 0x0407, 0, At(1, 0, 0), 32, ERROR_INVALID_PARAMETER},
      {"negative size", LOCALE_USER_DEFAULT, 0, At(1, 0, 0), -1, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    wchar_t buffer[32];
    SetLastError(0);
    EXPECT_EQ(GetTimeFormatW(c.locale, c.flags, &c.time, L"HH:mm", c.size ? buffer : nullptr, c.size), 0);
    EXPECT_EQ(GetLastError(), c.error);
  }
  SetLastError(0);
  EXPECT_EQ(GetTimeFormatW(LOCALE_USER_DEFAULT, 0, nullptr, L"HH", nullptr, 5), 0) << "size without a buffer";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(TimeFormatTest, NullTimeMeansNow) {
  // The clock may tick between the calls: the result must match one side.
  for (;;) {
    SYSTEMTIME before, after;
    GetLocalTime(&before);
    std::wstring text = Format(LOCALE_USER_DEFAULT, 0, nullptr, L"HH:mm:ss");
    GetLocalTime(&after);
    if (before.wSecond != after.wSecond) continue;
    EXPECT_EQ(text, Format(LOCALE_USER_DEFAULT, 0, &before, L"HH:mm:ss"));
    break;
  }
}

class ClockTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) saved_tz_ = tz;
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_tz_ = false;
  std::string saved_tz_;
};

TEST_F(ClockTest, LocalTimeFollowsTheZoneAndSystemTimeIsUtc) {
  // Five and a half hours east of UTC, no daylight saving.
  setenv("TZ", "XST-5:30", 1);
  tzset();
  for (;;) {
    SYSTEMTIME utc_before, local, utc_after;
    GetSystemTime(&utc_before);
    GetLocalTime(&local);
    GetSystemTime(&utc_after);
    if (utc_before.wMinute != utc_after.wMinute) continue;
    int utc_minutes = utc_before.wHour * 60 + utc_before.wMinute;
    int local_minutes = local.wHour * 60 + local.wMinute;
    EXPECT_EQ(local_minutes, (utc_minutes + 330) % 1440);

    time_t now = time(nullptr);
    tm fields{};
    gmtime_r(&now, &fields);
    EXPECT_EQ(utc_before.wYear, fields.tm_year + 1900);
    EXPECT_LE(utc_before.wMonth, 12);
    EXPECT_LE(utc_before.wDayOfWeek, 6);
    EXPECT_LT(utc_before.wMilliseconds, 1000);
    break;
  }
}

TEST(Clock, CountersShareOneMonotonicClock) {
  LARGE_INTEGER frequency;
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  EXPECT_EQ(frequency.QuadPart, 1000000000);

  ULONGLONG before = GetTickCount64();
  LARGE_INTEGER counter;
  ASSERT_TRUE(QueryPerformanceCounter(&counter));
  DWORD ticks = GetTickCount();
  ULONGLONG after = GetTickCount64();

  ULONGLONG counter_ms = static_cast<ULONGLONG>(counter.QuadPart) / 1000000;
  EXPECT_LE(before, counter_ms);
  EXPECT_LE(counter_ms, after);
  // The 32-bit count is the 64-bit one wrapped; compare in its modular terms.
  EXPECT_LE(static_cast<DWORD>(ticks - static_cast<DWORD>(before)), after - before);
}

}  // namespace

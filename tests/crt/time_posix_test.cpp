// What winlayer decides on its own about time: where its clocks come from on
// a POSIX system (the local zone is the one TZ names, the counters are the
// monotonic clock's nanoseconds), and what time pictures do where Windows
// documents no rule: the separators beside a field that the flags leave out,
// and quotes outside quoted text.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

TEST(TimeFormatTest, SeparatorsBesideADroppedField) {
  // A dropped field takes the separators written since the field before it;
  // with no field before it, the separators after it.
  SYSTEMTIME t{};
  t.wYear = 2024;
  t.wMonth = 3;
  t.wDay = 14;
  t.wHour = 14;
  t.wMinute = 5;
  t.wSecond = 7;
  struct Case {
    DWORD flags;
    const wchar_t* picture;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {TIME_NOTIMEMARKER, L"tt hh:mm:ss", L"02:05:07"},
      {TIME_NOSECONDS, L"HH:mm:ss 'h'", L"14:05 h"},
  };
  for (const Case& c : cases) {
    wchar_t buffer[32];
    ASSERT_GT(GetTimeFormatW(LOCALE_USER_DEFAULT, c.flags, &t, c.picture, buffer, 32), 0);
    EXPECT_EQ(std::wstring(buffer), c.expected);
  }
}

TEST(TimeFormatTest, QuotesOutsideQuotedTextAndBesideADroppedField) {
  // Two quotes in a row are one quote, inside quoted text or not; quoted
  // text stays, also next to a field that a flag leaves out.
  SYSTEMTIME t{};
  t.wYear = 2024;
  t.wMonth = 3;
  t.wDay = 14;
  t.wHour = 7;
  t.wMinute = 8;
  wchar_t buffer[32];
  ASSERT_GT(GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &t, L"HH''mm", buffer, 32), 0);
  EXPECT_EQ(std::wstring(buffer), L"07'08");
  ASSERT_GT(GetTimeFormatW(LOCALE_USER_DEFAULT, TIME_NOSECONDS, &t, L"HH:mm:ss'h'", buffer, 32), 0);
  EXPECT_EQ(std::wstring(buffer), L"07:08h");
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

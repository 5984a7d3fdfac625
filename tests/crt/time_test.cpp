// Time formatting with pictures, flags and locale defaults, the system time
// and the counters.
#include <windows.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "test_support.h"

namespace {

// Checks GetTimeFormatW and the system clocks against values that are either fixed in tables or
// read from a second clock. At builds a time on one fixed date without checking its ranges, so the
// error table can also use it for hour 24 or minute 60. Format makes the call for the tests that
// expect text, while the tests of sizes, flags and errors call GetTimeFormatW directly to see its
// result and last error. Tests that read a running clock take readings on both sides of the one
// under test, and either retry or allow for the difference.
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

// A failed call is reported here and yields a marker text that no table expects, so the caller's
// comparison fails too and the unfilled buffer is never read. On success the count must be one
// more than the text: 9 for "09:05:07".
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
  // The rows cover both ends of the 12-hour clock: hour 0 and hour 12 both show as 12, and 13 as
  // 01. Quoted letters are copied rather than read as fields, a doubled quote inside them gives
  // one quote, and an unclosed quote runs to the end of the picture.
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
  // A null picture takes the locale's own, so 14:05:07 becomes "2:05:07 PM" for the user and
  // "14:05:07" for the invariant locale. The 24-hour flag also overrides a picture that asks for
  // hh.
  const Case cases[] = {
      {LOCALE_USER_DEFAULT, 0, nullptr, L"2:05:07 PM"},
      {LOCALE_SYSTEM_DEFAULT, 0, nullptr, L"2:05:07 PM"},
      {LOCALE_INVARIANT, 0, nullptr, L"14:05:07"},
      {LOCALE_USER_DEFAULT, TIME_NOSECONDS, nullptr, L"2:05 PM"},
      {LOCALE_USER_DEFAULT, TIME_NOMINUTESORSECONDS, nullptr, L"2 PM"},
      {LOCALE_USER_DEFAULT, TIME_NOTIMEMARKER, nullptr, L"2:05:07"},
      {LOCALE_USER_DEFAULT, TIME_FORCE24HOURFORMAT | TIME_NOTIMEMARKER, nullptr, L"14:05:07"},
      {LOCALE_USER_DEFAULT, TIME_FORCE24HOURFORMAT, L"hh:mm", L"14:05"},
      {LOCALE_USER_DEFAULT, LOCALE_NOUSEROVERRIDE, nullptr, L"2:05:07 PM"},
  };
  SYSTEMTIME t = At(14, 5, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << " locale " << c.locale);
    EXPECT_EQ(Format(c.locale, c.flags, &t, c.picture), c.expected);
  }
}

// The text has 8 characters, so 9 is the smallest size that succeeds. A size query with no buffer
// gives the same 9.
TEST(TimeFormatTest, BufferSizes) {
  SYSTEMTIME t = At(9, 5, 7);
  EXPECT_EQ(GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &t, L"HH:mm:ss", nullptr, 0), 9);

  wchar_t buffer[9];
  wmemset(buffer, L'#', 9);
  // Clearing the last error first keeps a code left by an earlier call from satisfying the check
  // below.
  SetLastError(0);
  EXPECT_EQ(GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &t, L"HH:mm:ss", buffer, 8), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // With size 8 the last element lies outside the buffer as the call knows it, so its filler must
  // survive.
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
      {"no override with a picture", LOCALE_USER_DEFAULT, LOCALE_NOUSEROVERRIDE, At(1, 0, 0), 32,
       ERROR_INVALID_FLAGS},
      {"no such locale", 0x00FF, 0, At(1, 0, 0), 32, ERROR_INVALID_PARAMETER},
      {"negative size", LOCALE_USER_DEFAULT, 0, At(1, 0, 0), -1, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    wchar_t buffer[32];
    SetLastError(0);
    // Only size 0 passes a null buffer, which makes that row a size query: a bad time must fail
    // there too. The row with size -1 has a real buffer, so the size alone is at fault.
    EXPECT_EQ(GetTimeFormatW(c.locale, c.flags, &c.time, L"HH:mm", c.size ? buffer : nullptr, c.size), 0);
    EXPECT_EQ(GetLastError(), c.error);
  }
  SetLastError(0);
  EXPECT_EQ(GetTimeFormatW(LOCALE_USER_DEFAULT, 0, nullptr, L"HH", nullptr, 5), 0) << "size without a buffer";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(TimeFormatTest, UnknownFlags) {
  SKIP_UNDER_WINE("time_format_unknown_flag.cpp");
  SYSTEMTIME t = At(1, 0, 0);
  wchar_t buffer[32];
  SetLastError(0);
  // 0x10 is the next bit above the four TIME_ flags, which take up 1 to 8.
  EXPECT_EQ(GetTimeFormatW(LOCALE_USER_DEFAULT, 0x10, &t, L"HH:mm", buffer, 32), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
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

TEST(Clock, SystemTimeIsUtc) {
  // The second may turn between the calls: the fields must match one side.
  for (;;) {
    time_t before = time(nullptr);
    SYSTEMTIME utc;
    GetSystemTime(&utc);
    time_t after = time(nullptr);
    if (before != after) continue;
    // The result is copied out because gmtime returns a pointer to storage that later calls may
    // overwrite. Its years count from 1900 and its months from 0, hence the offsets below: March
    // 2024 is held as 124 and 2.
    tm fields = *gmtime(&before);
    EXPECT_EQ(utc.wYear, fields.tm_year + 1900);
    EXPECT_EQ(utc.wMonth, fields.tm_mon + 1);
    EXPECT_EQ(utc.wDay, fields.tm_mday);
    EXPECT_EQ(utc.wDayOfWeek, fields.tm_wday);
    EXPECT_EQ(utc.wHour, fields.tm_hour);
    EXPECT_EQ(utc.wMinute, fields.tm_min);
    EXPECT_EQ(utc.wSecond, fields.tm_sec);
    EXPECT_LT(utc.wMilliseconds, 1000);
    break;
  }
}

TEST(Clock, CountersAgree) {
  LARGE_INTEGER frequency, again;
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  ASSERT_TRUE(QueryPerformanceFrequency(&again));
  EXPECT_GT(frequency.QuadPart, 0);
  EXPECT_EQ(again.QuadPart, frequency.QuadPart) << "the frequency is fixed while the system runs";

  ULONGLONG before = GetTickCount64();
  DWORD ticks = GetTickCount();
  ULONGLONG after = GetTickCount64();
  // The 32-bit count is the 64-bit one wrapped; compare in its modular terms.
  EXPECT_LE(static_cast<DWORD>(ticks - static_cast<DWORD>(before)), after - before);

  // Over one interval both clocks advance alike, within the tick count's
  // resolution (the system timer's, typically 10 to 16 ms). Tick readings on
  // both sides of each counter reading bound the interval from within and
  // from without, however the thread is scheduled.
  constexpr ULONGLONG kResolution = 16;
  // Nothing sets this event, so the wait below can end only by its timeout, and the interval lasts
  // about 200 ms.
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  LARGE_INTEGER start, end;
  ULONGLONG outerStart = GetTickCount64();
  ASSERT_TRUE(QueryPerformanceCounter(&start));
  ULONGLONG innerStart = GetTickCount64();
  EXPECT_EQ(WaitForSingleObject(never, 200), static_cast<DWORD>(WAIT_TIMEOUT));
  ULONGLONG innerEnd = GetTickCount64();
  ASSERT_TRUE(QueryPerformanceCounter(&end));
  ULONGLONG outerEnd = GetTickCount64();
  CloseHandle(never);
  ASSERT_GE(end.QuadPart, start.QuadPart);
  // Multiplying before dividing keeps the milliseconds that a division to whole seconds would
  // lose. The result is rounded down: at 10,000,000 counts a second, 2,005,000 counts are 200.5 ms
  // and give 200.
  ULONGLONG counted = static_cast<ULONGLONG>(end.QuadPart - start.QuadPart) * 1000 / frequency.QuadPart;
  // The extra 1 makes up for that rounding down. The upper bound needs none, since rounding only
  // makes the counted time smaller.
  EXPECT_GE(counted + kResolution + 1, innerEnd - innerStart);
  EXPECT_LE(counted, outerEnd - outerStart + kResolution);
}

}  // namespace

// Clocks, the system time and time formatting.
#include <windows.h>
#include <winnls.h>

#include <time.h>
#include <wchar.h>

#include <string>

namespace {

timespec Now(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return ts;
}

void FillSystemTime(const tm& fields, long nanoseconds, LPSYSTEMTIME out) {
  out->wYear = static_cast<WORD>(fields.tm_year + 1900);
  out->wMonth = static_cast<WORD>(fields.tm_mon + 1);
  out->wDayOfWeek = static_cast<WORD>(fields.tm_wday);
  out->wDay = static_cast<WORD>(fields.tm_mday);
  out->wHour = static_cast<WORD>(fields.tm_hour);
  out->wMinute = static_cast<WORD>(fields.tm_min);
  // A leap second reads as the last second of its minute, which SYSTEMTIME can hold.
  out->wSecond = static_cast<WORD>(fields.tm_sec > 59 ? 59 : fields.tm_sec);
  out->wMilliseconds = static_cast<WORD>(nanoseconds / 1000000);
}

uint64_t MonotonicMilliseconds() {
  timespec ts = Now(CLOCK_MONOTONIC);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// The locales offered here all use the en-US markers.
constexpr const wchar_t* kAm = L"AM";
constexpr const wchar_t* kPm = L"PM";

constexpr DWORD kTimeFlags = TIME_NOMINUTESORSECONDS | TIME_NOSECONDS | TIME_NOTIMEMARKER | TIME_FORCE24HOURFORMAT;

bool IsKnownLocale(LCID locale) {
  return locale == LOCALE_USER_DEFAULT || locale == LOCALE_SYSTEM_DEFAULT || locale == LOCALE_INVARIANT ||
         locale == 0 /* LOCALE_NEUTRAL: the user's default */;
}

const wchar_t* DefaultPicture(LCID locale) {
  // The invariant locale's time format is the 24-hour one; the user and
  // system defaults are en-US.
  return locale == LOCALE_INVARIANT ? L"HH:mm:ss" : L"h:mm:ss tt";
}

void AppendNumber(std::wstring& out, unsigned value, bool two_digits) {
  if (two_digits || value >= 10) out += static_cast<wchar_t>(L'0' + value / 10 % 10);
  out += static_cast<wchar_t>(L'0' + value % 10);
}

// Expands a time picture. A field the flags leave out takes the separators
// written since the previous field with it ("h:mm:ss tt" without seconds is
// "h:mm tt"); when no field came before, it takes the separators after it.
// `out` is cleared first; its storage is reused from call to call.
void ExpandPicture(const wchar_t* picture, DWORD flags, const SYSTEMTIME& time, std::wstring& out) {
  bool no_minutes = (flags & TIME_NOMINUTESORSECONDS) != 0;
  bool no_seconds = no_minutes || (flags & TIME_NOSECONDS) != 0;
  bool no_marker = (flags & TIME_NOTIMEMARKER) != 0;
  bool force24 = (flags & TIME_FORCE24HOURFORMAT) != 0;

  out.clear();
  out.reserve(wcslen(picture) * 2 + 8);  // at most one allocation: a field is at most twice its picture
  bool any_field = false;      // a field has been written
  size_t separators_from = 0;  // where the unquoted text since the last field starts
  bool drop_next_separators = false;

  const wchar_t* p = picture;
  while (*p) {
    wchar_t c = *p;
    if (c == L'\'') {
      ++p;
      // Quoted text is literal; '' inside or outside quotes is one quote.
      if (*p == L'\'') {
        out += L'\'';
        ++p;
      } else {
        while (*p) {
          if (*p == L'\'') {
            if (p[1] != L'\'') {
              ++p;
              break;
            }
            ++p;
          }
          out += *p++;
        }
      }
      separators_from = out.size();
      drop_next_separators = false;
      continue;
    }
    if (c != L'h' && c != L'H' && c != L'm' && c != L's' && c != L't') {
      if (!drop_next_separators) out += c;
      ++p;
      continue;
    }

    size_t run = 0;
    while (p[run] == c) ++run;
    p += run;
    bool two = run >= 2;

    bool dropped = (c == L'm' && no_minutes) || (c == L's' && no_seconds) || (c == L't' && no_marker);
    if (dropped) {
      if (any_field) {
        out.resize(separators_from);
      } else {
        drop_next_separators = true;
      }
      continue;
    }

    drop_next_separators = false;
    switch (c) {
      case L'h':
        if (force24) {
          AppendNumber(out, time.wHour, two);
        } else {
          unsigned hour = time.wHour % 12;
          AppendNumber(out, hour == 0 ? 12 : hour, two);
        }
        break;
      case L'H':
        AppendNumber(out, time.wHour, two);
        break;
      case L'm':
        AppendNumber(out, time.wMinute, two);
        break;
      case L's':
        AppendNumber(out, time.wSecond, two);
        break;
      default: {
        const wchar_t* marker = time.wHour < 12 ? kAm : kPm;
        if (two) {
          out += marker;
        } else {
          out += marker[0];
        }
        break;
      }
    }
    any_field = true;
    separators_from = out.size();
  }
}

}  // namespace

extern "C" {

void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime) {
  // The local fields of the current second are kept per thread, with the
  // zone they were made in (what tzset last set): a logging thread asks many
  // times a second, and the conversion takes a lock.
  struct Zone {
    long offset;
    int daylight;
    const char* standardName;
    const char* daylightName;
    bool operator==(const Zone&) const = default;
  };
  thread_local time_t cachedSecond = -1;
  thread_local Zone cachedZone{};
  thread_local tm cachedFields{};
  timespec ts = Now(CLOCK_REALTIME);
  Zone zone{timezone, daylight, tzname[0], tzname[1]};
  if (ts.tv_sec != cachedSecond || !(zone == cachedZone)) {
    tm fields{};
    localtime_r(&ts.tv_sec, &fields);
    cachedFields = fields;
    cachedSecond = ts.tv_sec;
    // localtime_r may have set the zone up for the first time.
    cachedZone = Zone{timezone, daylight, tzname[0], tzname[1]};
  }
  FillSystemTime(cachedFields, ts.tv_nsec, lpSystemTime);
}

void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime) {
  timespec ts = Now(CLOCK_REALTIME);
  tm fields{};
  gmtime_r(&ts.tv_sec, &fields);
  FillSystemTime(fields, ts.tv_nsec, lpSystemTime);
}

// Wraps around after 49.7 days, as on Windows.
DWORD WINAPI GetTickCount(void) { return static_cast<DWORD>(MonotonicMilliseconds()); }

ULONGLONG WINAPI GetTickCount64(void) { return MonotonicMilliseconds(); }

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
  if (!lpPerformanceCount) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  timespec ts = Now(CLOCK_MONOTONIC);
  lpPerformanceCount->QuadPart = static_cast<LONGLONG>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
  if (!lpFrequency) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  lpFrequency->QuadPart = 1000000000LL;  // the counter counts nanoseconds
  return TRUE;
}

int WINAPI GetTimeFormatW(LCID Locale, DWORD dwFlags, const SYSTEMTIME* lpTime, LPCWSTR lpFormat, LPWSTR lpTimeStr,
                          int cchTime) {
  if (cchTime < 0 || (cchTime > 0 && !lpTimeStr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // LOCALE_NOUSEROVERRIDE picks the locale's own format, so it cannot go
  // with a picture of the caller's.
  if ((dwFlags & ~(kTimeFlags | LOCALE_NOUSEROVERRIDE)) != 0 || ((dwFlags & LOCALE_NOUSEROVERRIDE) && lpFormat)) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  if (!IsKnownLocale(Locale)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }

  SYSTEMTIME now;
  if (!lpTime) {
    GetLocalTime(&now);
    lpTime = &now;
  }
  if (lpTime->wHour > 23 || lpTime->wMinute > 59 || lpTime->wSecond > 59 || lpTime->wMilliseconds > 999) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }

  // Kept per thread, so that formatting the time allocates nothing once warm.
  thread_local std::wstring text;
  ExpandPicture(lpFormat ? lpFormat : DefaultPicture(Locale), dwFlags, *lpTime, text);
  size_t needed = text.size() + 1;
  if (needed > static_cast<size_t>(INT32_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (cchTime == 0) return static_cast<int>(needed);
  if (needed > static_cast<size_t>(cchTime)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  text.copy(lpTimeStr, text.size());
  lpTimeStr[text.size()] = L'\0';
  return static_cast<int>(needed);
}

}  // extern "C"

// Time format pictures: two single quotation marks in a row display one
// quotation mark, and characters in single quotation marks are displayed
// exactly as specified, also next to a field that a flag leaves out.
#include <windows.h>

#include <cstdio>
#include <cwchar>

static bool Formats(DWORD flags, const wchar_t* picture, const wchar_t* expected) {
  SYSTEMTIME time = {};
  time.wYear = 2024;
  time.wMonth = 3;
  time.wDay = 14;
  time.wHour = 7;
  time.wMinute = 8;
  wchar_t text[32] = L"";
  int length = GetTimeFormatW(LOCALE_USER_DEFAULT, flags, &time, picture, text, 32);
  std::printf("%ls with flags %lu gave [%ls], expected [%ls]\n", picture, static_cast<unsigned long>(flags),
              length > 0 ? text : L"<failure>", expected);
  return length > 0 && std::wcscmp(text, expected) == 0;
}

int main() {
  bool documented = Formats(0, L"HH''mm", L"07'08");
  documented = Formats(TIME_NOSECONDS, L"HH:mm:ss'h'", L"07:08h") && documented;
  return documented ? 0 : 1;
}

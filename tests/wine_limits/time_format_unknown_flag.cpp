// GetTimeFormatW takes a combination of the TIME_ flags and
// LOCALE_NOUSEROVERRIDE or LOCALE_USE_CP_ACP; any other flag fails with
// ERROR_INVALID_FLAGS.
#include <windows.h>

#include <cstdio>

int main() {
  SYSTEMTIME time = {};
  time.wYear = 2024;
  time.wMonth = 3;
  time.wDay = 14;
  time.wHour = 1;
  wchar_t text[32];
  SetLastError(0);
  int length = GetTimeFormatW(LOCALE_USER_DEFAULT, 0x10, &time, L"HH:mm", text, 32);
  DWORD error = GetLastError();
  std::printf("flag 0x10 gave %d, error %lu\n", length, static_cast<unsigned long>(error));
  return length == 0 && error == ERROR_INVALID_FLAGS ? 0 : 1;
}

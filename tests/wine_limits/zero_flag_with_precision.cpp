// The printf format rules: when the 0 flag is given for an integer
// conversion (d, i, u, o, x, X) together with a precision, the 0 is
// ignored, and the field is padded with spaces.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int main() {
  wchar_t buffer[32];
  int length = _snwprintf(buffer, 32, L"%08.3d", 7);
  std::printf("%%08.3d of 7 gave %d: [%ls]\n", length, length >= 0 ? buffer : L"");
  return length == 8 && std::wcscmp(buffer, L"     007") == 0 ? 0 : 1;
}

// ConvertSidToStringSidW writes the S-R-I-S... form of "SID Components" and
// of the SID string syntax: an identifier authority below 2^32 is written in
// decimal, one of 2^32 or more as "0x" and twelve hexadecimal digits.
#include <windows.h>
#include <sddl.h>

#include <cstdio>
#include <cwchar>

static bool Written(BYTE high0, BYTE high1, BYTE b2, BYTE b3, BYTE b4, BYTE b5, const wchar_t* expected) {
  SID_IDENTIFIER_AUTHORITY authority = {{high0, high1, b2, b3, b4, b5}};
  PSID sid = nullptr;
  if (!AllocateAndInitializeSid(&authority, 1, 7, 0, 0, 0, 0, 0, 0, 0, &sid)) return false;
  LPWSTR text = nullptr;
  bool ok = ConvertSidToStringSidW(sid, &text) != FALSE;
  std::printf("%ls written as %ls\n", expected, ok ? text : L"<failure>");
  ok = ok && std::wcscmp(text, expected) == 0;
  LocalFree(text);
  FreeSid(sid);
  return ok;
}

int main() {
  bool documented = Written(0, 0, 0xff, 0xff, 0xff, 0xff, L"S-1-4294967295-7");
  documented = Written(0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, L"S-1-0x123456789ABC-7") && documented;
  return documented ? 0 : 1;
}

// The runtime that these programs link writes an infinity as the sentinel
// "1.#INF" whose characters after the point stand for fraction digits, so
// that %f of an infinity is "1.#INF00"; the - flag left-aligns that result
// in its field and changes nothing else.
#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cwchar>

int main() {
  wchar_t right[32], left[32];
  _snwprintf(right, 32, L"%12f|", INFINITY);
  _snwprintf(left, 32, L"%-12f|", INFINITY);
  std::printf("aligned right [%ls], left [%ls]\n", right, left);
  return std::wcscmp(right, L"    1.#INF00|") == 0 && std::wcscmp(left, L"1.#INF00    |") == 0 ? 0 : 1;
}

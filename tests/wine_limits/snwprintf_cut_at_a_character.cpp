// _snwprintf: when the output is longer than the count, count characters are
// stored, no terminator, and the result is negative, whichever conversion
// the count ends in (here a %c).
#include <windows.h>

#include <cstdio>

int main() {
  wchar_t buffer[4] = {L'#', L'#', L'#', L'#'};
  int length = _snwprintf(buffer, 2, L"ab%c", L'c');
  std::printf("3 characters into a count of 2 gave %d, stored [%lc%lc]\n", length, buffer[0], buffer[1]);
  return length < 0 && buffer[0] == L'a' && buffer[1] == L'b' && buffer[2] == L'#' ? 0 : 1;
}

// The printf format rules: a percent sign followed by a character that has
// no meaning as a format field invokes the invalid parameter handler; when
// the handler returns, the function returns -1 and sets errno to EINVAL.
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

static int calls = 0;

static void Count(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int, uintptr_t) { ++calls; }

int main() {
  _set_invalid_parameter_handler(Count);
  wchar_t buffer[32];
  errno = 0;
  int length = _snwprintf(buffer, 32, L"%y", 1);
  int error = errno;
  std::printf("\"%%y\" gave %d, errno %d, handler called %d time(s)\n", length, error, calls);
  return length == -1 && error == EINVAL && calls == 1 ? 0 : 1;
}

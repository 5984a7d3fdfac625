// _stricmp compares the strings ordinally after converting each character
// to lower case: a byte compares by its value, so 0xE9 sorts after 'z'.
#include <windows.h>

#include <cstdio>
#include <cstring>

int main() {
  int result = _stricmp("\xE9", "z");
  std::printf("_stricmp(\"\\xE9\", \"z\") gave %d\n", result);
  return result > 0 ? 0 : 1;
}

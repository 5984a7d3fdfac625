// GetMailslotInfo gives in lpMessageCount the total number of messages
// waiting to be read when it returns (GetMailslotInfo, lpMessageCount).
// Three messages written and none read are three waiting.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

int main() {
  const wchar_t* name = L"\\\\.\\mailslot\\WineLimitMessageCount";
  HANDLE server = CreateMailslotW(name, 0, 0, nullptr);
  HANDLE client = CreateFileW(name, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
  if (server == INVALID_HANDLE_VALUE || client == INVALID_HANDLE_VALUE) {
    std::printf("set-up failed, error %lu\n", static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  DWORD written = 0;
  for (const char* message : {"one", "two", "three"}) {
    WriteFile(client, message, static_cast<DWORD>(std::strlen(message)), &written, nullptr);
  }
  DWORD count = 0;
  BOOL got = GetMailslotInfo(server, nullptr, nullptr, &count, nullptr);
  std::printf("three messages written: GetMailslotInfo %d, count %lu\n", got, static_cast<unsigned long>(count));
  CloseHandle(client);
  CloseHandle(server);
  return got && count == 3 ? 0 : 1;
}

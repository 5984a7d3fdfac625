// A mailslot exists until all its server handles are closed; then its
// unread messages are deleted, all client handles to it are closed, and the
// mailslot itself is deleted ("Reading from a Mailslot"). So once its only
// server has gone, a client opened before cannot write to it any more, and
// the name is free for a new server, although that client is still open.
#include <windows.h>

#include <cstdio>

int main() {
  const wchar_t* name = L"\\\\.\\mailslot\\WineLimitServerGone";
  HANDLE server = CreateMailslotW(name, 0, 0, nullptr);
  HANDLE client = CreateFileW(name, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
  if (server == INVALID_HANDLE_VALUE || client == INVALID_HANDLE_VALUE) {
    std::printf("set-up failed, error %lu\n", static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  DWORD written = 0;
  BOOL before = WriteFile(client, "x", 1, &written, nullptr);
  CloseHandle(server);
  BOOL after = WriteFile(client, "y", 1, &written, nullptr);
  DWORD writeError = after ? 0 : GetLastError();
  HANDLE next = CreateMailslotW(name, 0, 0, nullptr);
  DWORD createError = next == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  std::printf("write while served: %d; after the server closed: write %d (error %lu), new server %s (error %lu)\n",
              before, after, static_cast<unsigned long>(writeError), next != INVALID_HANDLE_VALUE ? "made" : "refused",
              static_cast<unsigned long>(createError));
  bool documented = before && !after && next != INVALID_HANDLE_VALUE;
  if (next != INVALID_HANDLE_VALUE) CloseHandle(next);
  CloseHandle(client);
  return documented ? 0 : 1;
}

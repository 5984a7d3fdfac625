// A second process for the cross-process tests of kernel objects. It does one
// thing named by its first argument and exits 0 on success, 1 on failure
// (with a line on stderr), 2 on a time-out. Plain Win32: it is built for
// Windows as well.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

namespace {

std::wstring Wide(const char* text) {
  std::wstring out;
  for (const char* p = text; *p; ++p) out += static_cast<wchar_t>(static_cast<unsigned char>(*p));
  return out;
}

int Fail(const char* what) {
  fprintf(stderr, "peer: %s failed: %lu\n", what, static_cast<unsigned long>(GetLastError()));
  return 1;
}

[[noreturn]] void Hold() {
  for (;;) Sleep(INFINITE);
}

// wait-event EVENT TIMEOUT_MS COUNTER_SECTION: adds one to the counter when
// the event releases the wait.
int WaitEvent(char** args) {
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, Wide(args[0]).c_str());
  HANDLE section = OpenFileMappingW(FILE_MAP_WRITE | FILE_MAP_READ, FALSE, Wide(args[2]).c_str());
  if (!event || !section) return Fail("open");
  auto* counter = static_cast<int32_t*>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0));
  if (!counter) return Fail("map");
  DWORD result = WaitForSingleObject(event, static_cast<DWORD>(atoi(args[1])));
  if (result == WAIT_TIMEOUT) return 2;
  if (result != WAIT_OBJECT_0) return Fail("wait");
  std::atomic_ref<int32_t>(*counter).fetch_add(1);
  return 0;
}

// hold-mutex MUTEX READY_EVENT: takes the mutex, says so, and never ends.
int HoldMutex(char** args) {
  HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, Wide(args[0]).c_str());
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, Wide(args[1]).c_str());
  if (!mutex || !ready) return Fail("open");
  if (WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) return Fail("wait");
  if (!SetEvent(ready)) return Fail("SetEvent");
  Hold();
}

// hold-event NAME READY_EVENT: creates an event, says so, and never ends.
int HoldEvent(char** args) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, Wide(args[0]).c_str());
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, Wide(args[1]).c_str());
  if (!event || !ready) return Fail("create");
  if (!SetEvent(ready)) return Fail("SetEvent");
  Hold();
}

// section-add SECTION VALUE: adds VALUE to the first 32-bit word.
int SectionAdd(char** args) {
  HANDLE section = OpenFileMappingW(FILE_MAP_WRITE | FILE_MAP_READ, FALSE, Wide(args[0]).c_str());
  if (!section) return Fail("OpenFileMappingW");
  auto* word = static_cast<int32_t*>(MapViewOfFile(section, FILE_MAP_WRITE | FILE_MAP_READ, 0, 0, 0));
  if (!word) return Fail("MapViewOfFile");
  *word += atoi(args[1]);
  UnmapViewOfFile(word);
  CloseHandle(section);
  return 0;
}

// mailslot-write NAME TEXT: sends TEXT (without terminator) as one message.
int MailslotWrite(char** args) {
  std::wstring path = L"\\\\.\\mailslot\\" + Wide(args[0]);
  HANDLE slot = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (slot == INVALID_HANDLE_VALUE) return Fail("CreateFileW");
  DWORD written = 0;
  if (!WriteFile(slot, args[1], static_cast<DWORD>(strlen(args[1])), &written, nullptr)) return Fail("WriteFile");
  CloseHandle(slot);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  struct Command {
    const char* name;
    int arguments;
    int (*run)(char**);
  };
  static const Command kCommands[] = {
      {"wait-event", 3, WaitEvent}, {"hold-mutex", 2, HoldMutex},       {"hold-event", 2, HoldEvent},
      {"section-add", 2, SectionAdd}, {"mailslot-write", 2, MailslotWrite},
  };
  if (argc >= 2) {
    for (const Command& command : kCommands) {
      if (std::string(argv[1]) == command.name && argc == command.arguments + 2) return command.run(argv + 2);
    }
  }
  fprintf(stderr, "peer: unknown command\n");
  return 1;
}

// A second process for the cross-process tests of kernel objects. It does one
// thing named by its first argument and exits 0 on success, 1 on failure
// (with a line on stderr), 2 on a time-out. Plain Win32: it is built for
// Windows as well.
#include <windows.h>
#include <aclapi.h>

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

// await NAME TIMEOUT_MS: creates the event NAME and waits until another
// process sets it.
int Await(char** args) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, Wide(args[0]).c_str());
  if (!event) return Fail("CreateEventW");
  DWORD result = WaitForSingleObject(event, static_cast<DWORD>(atoi(args[1])));
  if (result == WAIT_TIMEOUT) return 2;
  return result == WAIT_OBJECT_0 ? 0 : Fail("wait");
}

// set NAME: sets the event NAME, which must exist.
int Set(char** args) {
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, Wide(args[0]).c_str());
  if (!event) return Fail("OpenEventW");
  return SetEvent(event) ? 0 : Fail("SetEvent");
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

// mailslot-hold NAME SHARE READY_EVENT: opens a client of the mailslot with
// write access and the share mode SHARE, says so, and never ends.
int MailslotHold(char** args) {
  std::wstring path = L"\\\\.\\mailslot\\" + Wide(args[0]);
  HANDLE slot = CreateFileW(path.c_str(), GENERIC_WRITE, static_cast<DWORD>(atoi(args[1])), nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (slot == INVALID_HANDLE_VALUE) return Fail("CreateFileW");
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, Wide(args[2]).c_str());
  if (!ready || !SetEvent(ready)) return Fail("SetEvent");
  Hold();
}

// churn NAME COUNT: COUNT rounds (0: for ever) of creating, opening and
// closing an event, a mutex and a mailslot named after NAME (the mailslot
// may be another churner's), and of reading and writing back the event's
// DACL (which may be refused while another process is stopped inside).
int Churn(char** args) {
  std::wstring event = Wide(args[0]) + L"-event";
  std::wstring mutex = Wide(args[0]) + L"-mutex";
  std::wstring mailslot = L"\\\\.\\mailslot\\" + Wide(args[0]);
  int count = atoi(args[1]);
  for (int round = 0; count == 0 || round < count; ++round) {
    HANDLE made = CreateEventW(nullptr, TRUE, FALSE, event.c_str());
    if (!made) return Fail("CreateEventW");
    HANDLE opened = OpenEventW(SYNCHRONIZE, FALSE, event.c_str());
    if (!opened) return Fail("OpenEventW");
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD result = GetNamedSecurityInfoW(event.c_str(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, &dacl, nullptr, &descriptor);
    if (result == ERROR_SUCCESS) {
      result = SetNamedSecurityInfoW(const_cast<LPWSTR>(event.c_str()), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, dacl, nullptr);
      LocalFree(descriptor);
    }
    if (result != ERROR_SUCCESS && result != ERROR_SHARING_VIOLATION) {
      SetLastError(result);
      return Fail("security");
    }
    HANDLE owned = CreateMutexW(nullptr, FALSE, mutex.c_str());
    if (!owned) return Fail("CreateMutexW");
    HANDLE seen = OpenMutexW(SYNCHRONIZE, FALSE, mutex.c_str());
    if (!seen) return Fail("OpenMutexW");
    for (HANDLE handle : {seen, owned, opened, made}) {
      if (!CloseHandle(handle)) return Fail("CloseHandle");
    }
    HANDLE slot = CreateMailslotW(mailslot.c_str(), 0, 0, nullptr);
    if (slot == INVALID_HANDLE_VALUE && GetLastError() != ERROR_ALREADY_EXISTS) return Fail("CreateMailslotW");
    if (slot != INVALID_HANDLE_VALUE && !CloseHandle(slot)) return Fail("CloseHandle");
  }
  return 0;
}

// exclusive NAME COUNT SECTION create|open: COUNT rounds of getting the
// mutex NAME (created, or opened when it exists), taking it, and closing it;
// a round that finds no mutex to open is over at once.
// Inside, the first word of SECTION counts who is inside and the second
// counts the times somebody found another one there.
int Exclusive(char** args) {
  std::wstring name = Wide(args[0]);
  bool create = strcmp(args[3], "create") == 0;
  HANDLE section = OpenFileMappingW(FILE_MAP_WRITE | FILE_MAP_READ, FALSE, Wide(args[2]).c_str());
  if (!section) return Fail("OpenFileMappingW");
  auto* words = static_cast<int32_t*>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0));
  if (!words) return Fail("MapViewOfFile");
  std::atomic_ref<int32_t> inside(words[0]), clashes(words[1]);
  for (int round = 0; round < atoi(args[1]); ++round) {
    HANDLE mutex = create ? CreateMutexW(nullptr, FALSE, name.c_str()) : OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
    if (!mutex) {
      if (!create && GetLastError() == ERROR_FILE_NOT_FOUND) continue;
      return Fail("get mutex");
    }
    DWORD taken = WaitForSingleObject(mutex, 10000);
    if (taken != WAIT_OBJECT_0 && taken != WAIT_ABANDONED) return Fail("wait");
    if (inside.fetch_add(1) != 0) clashes.fetch_add(1);
    inside.fetch_sub(1);
    if (!ReleaseMutex(mutex) || !CloseHandle(mutex)) return Fail("release");
  }
  return 0;
}

// hold-all PREFIX READY_EVENT: creates an event, a mutex, a section and a
// mailslot, says so, and never ends.
int HoldAll(char** args) {
  std::wstring prefix = Wide(args[0]);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, (prefix + L"-event").c_str());
  HANDLE mutex = CreateMutexW(nullptr, TRUE, (prefix + L"-mutex").c_str());
  HANDLE section =
      CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, (prefix + L"-section").c_str());
  void* view = section ? MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0) : nullptr;
  HANDLE slot = CreateMailslotW((L"\\\\.\\mailslot\\" + prefix).c_str(), 0, 0, nullptr);
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, Wide(args[1]).c_str());
  if (!event || !mutex || !view || slot == INVALID_HANDLE_VALUE || !ready) return Fail("create");
  if (!SetEvent(ready)) return Fail("SetEvent");
  Hold();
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
      {"section-add", 2, SectionAdd}, {"mailslot-write", 2, MailslotWrite}, {"churn", 2, Churn},
      {"exclusive", 4, Exclusive},    {"hold-all", 2, HoldAll},           {"mailslot-hold", 3, MailslotHold},
      {"await", 2, Await},            {"set", 1, Set},
  };
  if (argc >= 2) {
    for (const Command& command : kCommands) {
      if (std::string(argv[1]) == command.name && argc == command.arguments + 2) return command.run(argv + 2);
    }
  }
  fprintf(stderr, "peer: unknown command\n");
  return 1;
}

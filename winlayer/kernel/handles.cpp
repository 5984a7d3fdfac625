#include "handles.h"

#include <mutex>

namespace winlayer {
namespace {

// Handle values are multiples of four starting at 4, as on Windows, so that
// they never collide with NULL or the pseudo-handles.
constexpr uintptr_t kHandleStep = 4;

struct HandleTable {
  std::mutex lock;
  std::vector<std::shared_ptr<HandleObject>> slots;
};

// Never destroyed: handles may be closed by static destructors of the program
// that run after this file's statics would have gone.
HandleTable& Table() {
  static HandleTable* table = new HandleTable;
  return *table;
}

bool SlotOf(HANDLE handle, size_t* slot) {
  uintptr_t value = reinterpret_cast<uintptr_t>(handle);
  if (value == 0 || value % kHandleStep != 0) return false;
  *slot = value / kHandleStep - 1;
  return true;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<HandleObject> object) {
  HandleTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  size_t slot = 0;
  while (slot < table.slots.size() && table.slots[slot]) ++slot;
  if (slot == table.slots.size()) {
    table.slots.push_back(std::move(object));
  } else {
    table.slots[slot] = std::move(object);
  }
  return reinterpret_cast<HANDLE>((slot + 1) * kHandleStep);
}

std::shared_ptr<HandleObject> LookupHandle(HANDLE handle) {
  HandleTable& table = Table();
  size_t slot;
  if (SlotOf(handle, &slot)) {
    std::lock_guard<std::mutex> guard(table.lock);
    if (slot < table.slots.size() && table.slots[slot]) return table.slots[slot];
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

bool RemoveHandle(HANDLE handle) {
  HandleTable& table = Table();
  size_t slot;
  std::shared_ptr<HandleObject> removed;
  if (SlotOf(handle, &slot)) {
    std::lock_guard<std::mutex> guard(table.lock);
    if (slot < table.slots.size()) removed = std::move(table.slots[slot]);
  }
  if (!removed) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // The object is released outside the table lock: its destructor may do
  // slow work (taking a named object's entry apart when its last holder goes).
  removed.reset();
  return true;
}

}  // namespace winlayer

namespace {
thread_local DWORD t_lastError = 0;
}

extern "C" {

DWORD WINAPI GetLastError(void) { return t_lastError; }

void WINAPI SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

BOOL WINAPI CloseHandle(HANDLE hObject) { return winlayer::RemoveHandle(hObject) ? TRUE : FALSE; }

}  // extern "C"

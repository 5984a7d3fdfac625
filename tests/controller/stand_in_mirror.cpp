// A stand-in for the mirror, started by the controller library as the
// mirror would be ("/id N"): it takes commands without a window.
//   code 50     is taken and never acknowledged; x becomes -1 to say so
//   code 51     is held: x becomes -2, and it is acknowledged (and counted)
//               once the auto-reset event "SkyglassStandInGate<id>" is set,
//               as by a mirror that was stopped and continued
//   code 1      Quit: acknowledged, then the process ends with 0
//   other codes acknowledged; height counts them, and width counts those
//               whose param2 is not param1 * 7 + code, modulo 2^32
//               (parameters of two commands mixed)
// Like the mirror, it ends once the single-instance mutex is gone.
#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "channel/control_block.h"
#include "channel/object_names.h"

namespace {

constexpr int32_t kHang = 50;
constexpr int32_t kHeld = 51;

std::wstring Name(const wchar_t* format, int id) {
  wchar_t text[128];
  _snwprintf(text, 127, format, id);
  text[127] = L'\0';
  return text;
}

// Whether the controller's single-instance mutex still exists.
bool ControllerLives() {
  HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, kMultirunMutexName);
  if (!mutex) return false;
  CloseHandle(mutex);
  return true;
}

// Waits for the gate; false when the controller went meanwhile.
bool PassGate(int id) {
  HANDLE gate = OpenEventW(SYNCHRONIZE, FALSE, Name(L"SkyglassStandInGate%d", id).c_str());
  bool passed = false;
  while (gate && !passed) {
    passed = WaitForSingleObject(gate, 1000) == WAIT_OBJECT_0;
    if (!passed && !ControllerLives()) break;
  }
  if (gate) CloseHandle(gate);
  return passed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || strcmp(argv[1], "/id") != 0) return 2;
  int id = atoi(argv[2]);
  HANDLE newCommand = OpenEventW(SYNCHRONIZE, FALSE, Name(kNewCommandEventFormat, id).c_str());
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, Name(kReadyForCommandEventFormat, id).c_str());
  HANDLE section = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, Name(kInstanceSectionFormat, id).c_str());
  if (!newCommand || !ready || !section) return 3;
  auto* block = static_cast<MirrorControlBlock*>(MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
  if (!block) return 3;
  int32_t taken = 0, mixed = 0;
  for (;;) {
    if (WaitForSingleObject(newCommand, 1000) == WAIT_TIMEOUT) {
      if (!ControllerLives()) return 0;
      continue;
    }
    int32_t command = ReadField(block, &MirrorControlBlock::command);
    int32_t param1 = ReadField(block, &MirrorControlBlock::param1);
    int32_t param2 = ReadField(block, &MirrorControlBlock::param2);
    if (command == kHang) {
      WriteField(block, &MirrorControlBlock::x, -1);
      continue;
    }
    if (command == kHeld) {
      WriteField(block, &MirrorControlBlock::x, -2);
      if (!PassGate(id)) return 0;
    }
    ++taken;
    // Any parameters may come: the sum wraps.
    uint32_t expected = static_cast<uint32_t>(param1) * 7u + static_cast<uint32_t>(command);
    if (command != 1 && static_cast<uint32_t>(param2) != expected) ++mixed;
    WriteField(block, &MirrorControlBlock::width, mixed);
    WriteField(block, &MirrorControlBlock::height, taken);
    SetEvent(ready);
    if (command == 1) return 0;
  }
}

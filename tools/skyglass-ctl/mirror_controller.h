// The controlling side of one mirror instance: its section, events and the
// single-instance mutex, the mirror process, and acknowledged commands.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "channel/control_block.h"

struct ControllerSetup {
  int32_t instanceId = 0;
  DWORD sectionSize = 32;  // for a non-zero instance
  // The initial rectangle of a non-zero instance.
  int32_t x = 300;
  int32_t y = 300;
  int32_t width = 640;
  int32_t height = 480;
  // A controller that leaves out an event (for tests of a mirror without it).
  bool newCommandEvent = true;
  bool readyForCommandEvent = true;
};

class MirrorController {
 public:
  MirrorController() = default;
  ~MirrorController();
  MirrorController(const MirrorController&) = delete;
  MirrorController& operator=(const MirrorController&) = delete;

  // Takes the single-instance mutex and creates the instance's objects: for
  // a non-zero instance its section with the initial rectangle, and for
  // every instance the two auto-reset events. False with a message on
  // failure.
  bool CreateObjects(const ControllerSetup& setup, std::string* error);

  // Starts the mirror for the instance.
  bool StartMirror(const std::wstring& executable, bool noDebugFile, std::string* error);

  // Maps the instance's record; instance 0's default section is made by the
  // mirror, so it is waited for.
  bool AttachBlock(DWORD timeoutMs, std::string* error);
  MirrorControlBlock* block() const { return block_; }

  // Writes param1, param2 and then command, and sets the new-command event.
  bool Post(int32_t command, int32_t param1, int32_t param2, std::string* error);

  // Posts a command and waits for the ready-for-command event.
  // *microseconds receives the round trip from the set to the
  // acknowledgement.
  bool Send(int32_t command, int32_t param1, int32_t param2, DWORD timeoutMs, double* microseconds,
            std::string* error);

  // Waits until the mirror has published its window handle (non-zero).
  bool WaitForWindowHandle(DWORD timeoutMs, uint32_t* hwnd);

  // Closes the single-instance mutex: its name is gone once no controller
  // holds it.
  void ReleaseSingleInstanceMutex();

  HANDLE mirrorProcess() const { return process_.hProcess; }
  DWORD mirrorProcessId() const { return process_.dwProcessId; }
  // Waits for the mirror to end; false on time-out.
  bool WaitForExit(DWORD timeoutMs, DWORD* exitCode);

 private:
  int32_t instanceId_ = 0;
  HANDLE mutex_ = nullptr;
  HANDLE section_ = nullptr;
  HANDLE newCommand_ = nullptr;
  HANDLE readyForCommand_ = nullptr;
  MirrorControlBlock* block_ = nullptr;
  PROCESS_INFORMATION process_ = {};
};

// The block's fields as one line of text.
std::string DescribeBlock(MirrorControlBlock* block);

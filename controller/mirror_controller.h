// A C++ owner of one controller handle of skyglass/controller.h, with the
// messages as std::string: what the tests and benchmarks drive mirrors with.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "channel/control_block.h"
#include "skyglass/controller.h"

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
  ~MirrorController() { skyglass_controller_close(controller_); }
  MirrorController(const MirrorController&) = delete;
  MirrorController& operator=(const MirrorController&) = delete;

  // skyglass_controller_create with the setup's options.
  bool CreateObjects(const ControllerSetup& setup, std::string* error);
  // skyglass_controller_attach.
  bool Attach(int32_t instanceId, std::string* error);
  bool StartMirror(const std::wstring& executable, bool noDebugFile, std::string* error);
  // Waits until the instance's record is mapped (instance 0's section is
  // made by its mirror).
  bool AttachBlock(DWORD timeoutMs, std::string* error);
  MirrorControlBlock* block() const;
  bool Post(int32_t command, int32_t param1, int32_t param2, std::string* error);
  // *microseconds receives the round trip from the set to the
  // acknowledgement.
  bool Send(int32_t command, int32_t param1, int32_t param2, DWORD timeoutMs, double* microseconds,
            std::string* error);
  bool WaitForWindowHandle(DWORD timeoutMs, uint32_t* hwnd);
  void ReleaseSingleInstanceMutex() { skyglass_controller_release_mutex(controller_); }
  HANDLE mirrorProcess() const;
  DWORD mirrorProcessId() const;
  // False on time-out or when no mirror was started.
  bool WaitForExit(DWORD timeoutMs, DWORD* exitCode);

  skyglass_controller* handle() const { return controller_; }

 private:
  skyglass_controller* controller_ = nullptr;
};

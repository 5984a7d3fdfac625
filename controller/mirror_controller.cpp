#include "mirror_controller.h"

#include "text.h"

namespace {

// True on success; otherwise the library's text goes to *error.
bool Check(skyglass_status status, std::string* error) {
  if (status == SKYGLASS_OK) return true;
  if (error) *error = skyglass_controller_last_error();
  return false;
}

}  // namespace

bool MirrorController::CreateObjects(const ControllerSetup& setup, std::string* error) {
  skyglass_controller_options options;
  skyglass_controller_options_init(&options, setup.instanceId);
  options.section_size = setup.sectionSize;
  options.x = setup.x;
  options.y = setup.y;
  options.width = setup.width;
  options.height = setup.height;
  if (!setup.newCommandEvent) options.flags |= SKYGLASS_CREATE_NO_NEW_COMMAND_EVENT;
  if (!setup.readyForCommandEvent) options.flags |= SKYGLASS_CREATE_NO_READY_EVENT;
  skyglass_controller_close(controller_);
  controller_ = nullptr;
  return Check(skyglass_controller_create(&options, &controller_), error);
}

bool MirrorController::Attach(int32_t instanceId, std::string* error) {
  skyglass_controller_close(controller_);
  controller_ = nullptr;
  return Check(skyglass_controller_attach(instanceId, &controller_), error);
}

bool MirrorController::StartMirror(const std::wstring& executable, bool noDebugFile, std::string* error) {
  return Check(skyglass_controller_start_mirror(controller_, WideToUtf8(executable).c_str(),
                                                noDebugFile ? SKYGLASS_START_NO_DEBUG_FILE : 0),
               error);
}

bool MirrorController::AttachBlock(DWORD timeoutMs, std::string* error) {
  return Check(skyglass_controller_wait_block(controller_, timeoutMs), error);
}

MirrorControlBlock* MirrorController::block() const {
  void* address = nullptr;
  skyglass_controller_block_address(controller_, &address);
  return static_cast<MirrorControlBlock*>(address);
}

bool MirrorController::Post(int32_t command, int32_t param1, int32_t param2, std::string* error) {
  return Check(skyglass_controller_post(controller_, command, param1, param2), error);
}

bool MirrorController::Send(int32_t command, int32_t param1, int32_t param2, DWORD timeoutMs, double* microseconds,
                            std::string* error) {
  uint64_t nanoseconds = 0;
  bool sent = Check(skyglass_controller_send(controller_, command, param1, param2, timeoutMs, &nanoseconds), error);
  if (microseconds) *microseconds = static_cast<double>(nanoseconds) / 1000.0;
  return sent;
}

bool MirrorController::WaitForWindowHandle(DWORD timeoutMs, uint32_t* hwnd) {
  return skyglass_controller_wait_window(controller_, timeoutMs, hwnd) == SKYGLASS_OK;
}

HANDLE MirrorController::mirrorProcess() const {
  void* process = nullptr;
  skyglass_controller_process_handle(controller_, &process);
  return static_cast<HANDLE>(process);
}

DWORD MirrorController::mirrorProcessId() const {
  uint32_t pid = 0;
  skyglass_controller_process_id(controller_, &pid);
  return pid;
}

bool MirrorController::WaitForExit(DWORD timeoutMs, DWORD* exitCode) {
  uint32_t code = 0;
  if (skyglass_controller_wait_exit(controller_, timeoutMs, &code) != SKYGLASS_OK) return false;
  *exitCode = code;
  return true;
}

// The controlling side of a mirror instance, behind the C interface of
// skyglass/controller.h: the instance's objects, the mirror process, and
// commands acknowledged one at a time.
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>

#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "channel/control_block.h"
#include "channel/object_names.h"
#include "skyglass/controller.h"
#include "text.h"
#include "window/window_title.h"

struct skyglass_controller {
  int32_t instanceId = 0;
  HANDLE mutex = nullptr;
  HANDLE section = nullptr;
  HANDLE newCommand = nullptr;
  HANDLE readyForCommand = nullptr;
  PROCESS_INFORMATION process = {};
  MirrorControlBlock* block = nullptr;
  // The protocol has one command in flight per instance: a command holds
  // this from its write to its acknowledgement.
  std::mutex commandLock;
  // A command was written and its acknowledgement has not been taken (it
  // timed out, or was posted): the ready-for-command event's next signal is
  // that command's. Guarded by commandLock.
  bool unacknowledged = false;
  // Guards the handles and the block, which later calls may set or close.
  std::mutex stateLock;
};

namespace {

// The last failure's text, per thread. A plain array: nothing to destroy
// when a thread of the caller ends.
thread_local char lastError[512];

skyglass_status Fail(skyglass_status status, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(lastError, sizeof lastError, format, arguments);
  va_end(arguments);
  return status;
}

skyglass_status SystemFailure(const char* what) {
  DWORD error = GetLastError();
  return Fail(SKYGLASS_ERROR_SYSTEM, "%s failed (error %lu)", what, static_cast<unsigned long>(error));
}

// Every entry point starts with a clean error text.
skyglass_status Begin(const void* required) {
  lastError[0] = '\0';
  if (!required) return Fail(SKYGLASS_ERROR_INVALID_ARGUMENT, "a required pointer is null");
  return SKYGLASS_OK;
}

std::wstring Format(const wchar_t* format, int32_t id) {
  wchar_t text[128];
  _snwprintf(text, 127, format, static_cast<int>(id));
  text[127] = L'\0';
  return text;
}

uint64_t ElapsedNanoseconds(const LARGE_INTEGER& start) {
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return static_cast<uint64_t>(static_cast<double>(now.QuadPart - start.QuadPart) * 1e9 /
                               static_cast<double>(frequency.QuadPart));
}

// The mirror process the library started; null when it started none.
HANDLE ProcessOf(skyglass_controller* controller) {
  std::lock_guard<std::mutex> hold(controller->stateLock);
  return controller->process.hProcess;
}

skyglass_status MirrorDead(skyglass_controller* controller, const char* during) {
  DWORD code = 0;
  GetExitCodeProcess(controller->process.hProcess, &code);
  return Fail(SKYGLASS_ERROR_MIRROR_DEAD, "the mirror (process %lu) ended, with exit code %lu, while %s",
              static_cast<unsigned long>(controller->process.dwProcessId), static_cast<unsigned long>(code), during);
}

// Maps the instance's section if it exists and is not mapped yet; true when
// the block is there. Instance 0's section is made by its mirror.
bool MapBlock(skyglass_controller* controller, skyglass_status* failure) {
  std::lock_guard<std::mutex> hold(controller->stateLock);
  if (controller->block) return true;
  if (!controller->section) {
    std::wstring name = controller->instanceId == 0 ? std::wstring(kDefaultSectionName)
                                                    : Format(kInstanceSectionFormat, controller->instanceId);
    controller->section = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name.c_str());
    if (!controller->section) {
      *failure = controller->instanceId == 0
                     ? Fail(SKYGLASS_ERROR_NOT_FOUND, "the default section does not exist (is the mirror of instance 0 "
                            "running?)")
                     : Fail(SKYGLASS_ERROR_NOT_FOUND, "the section of instance %d does not exist",
                            static_cast<int>(controller->instanceId));
      return false;
    }
  }
  void* view = MapViewOfFile(controller->section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
  if (!view) {
    *failure = SystemFailure("mapping the instance's section");
    return false;
  }
  controller->block = static_cast<MirrorControlBlock*>(view);
  return true;
}

// Before a mirror starts: a window that a running mirror of the instance
// has published refuses the start, since two mirrors would share the
// instance's commands; a handle left by a mirror that has ended is cleared,
// so that waiting for the window waits for the new mirror's. Instance 0's
// block may not exist yet, which is as good as an empty one.
skyglass_status ClearPublishedWindow(skyglass_controller* controller) {
  skyglass_status status = SKYGLASS_OK;
  if (!MapBlock(controller, &status)) {
    if (status != SKYGLASS_ERROR_NOT_FOUND) return status;
    lastError[0] = '\0';
    return SKYGLASS_OK;
  }
  uint32_t published = ReadField(controller->block, &MirrorControlBlock::hwnd);
  if (published == 0) return SKYGLASS_OK;
  std::wstring title = controller->instanceId == 0 ? std::wstring(kMirrorWindowClass)
                                                   : Format(kInstanceTitleFormat, controller->instanceId);
  if (IsMirrorWindow(reinterpret_cast<HWND>(static_cast<uintptr_t>(published)), title.c_str())) {
    return Fail(SKYGLASS_ERROR_BAD_STATE, "instance %d has a running mirror already (its window 0x%08lX is "
                "published); a second one would take half of its commands", static_cast<int>(controller->instanceId),
                static_cast<unsigned long>(published));
  }
  WriteField(controller->block, &MirrorControlBlock::hwnd, 0u);
  return SKYGLASS_OK;
}

// Polls `ready` until it holds, the time runs out or the known mirror
// process ends; the mirror publishes its section and handle without
// telling anybody.
template <typename Condition>
skyglass_status PollUntil(skyglass_controller* controller, DWORD timeoutMs, const char* what, Condition ready) {
  ULONGLONG deadline = GetTickCount64() + timeoutMs;
  HANDLE process = ProcessOf(controller);
  for (;;) {
    skyglass_status status = SKYGLASS_OK;
    if (ready(&status)) {
      lastError[0] = '\0';
      return SKYGLASS_OK;
    }
    if (status != SKYGLASS_OK && status != SKYGLASS_ERROR_NOT_FOUND) return status;
    if (process && WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return MirrorDead(controller, what);
    if (GetTickCount64() >= deadline) {
      // What was missing last says more than the wait.
      if (status == SKYGLASS_ERROR_NOT_FOUND) {
        std::string missing = lastError;
        return Fail(SKYGLASS_ERROR_TIMEOUT, "%s: %s after %lu ms", what, missing.c_str(),
                    static_cast<unsigned long>(timeoutMs));
      }
      return Fail(SKYGLASS_ERROR_TIMEOUT, "%s: not within %lu ms", what, static_cast<unsigned long>(timeoutMs));
    }
    if (process) {
      WaitForSingleObject(process, 2);
    } else {
      Sleep(2);
    }
  }
}

// The command is complete before the signal, and is not touched again
// until the acknowledgement.
skyglass_status Post(skyglass_controller* controller, int32_t command, int32_t param1, int32_t param2) {
  skyglass_status status = SKYGLASS_OK;
  if (!MapBlock(controller, &status)) return status;
  if (!controller->newCommand) return Fail(SKYGLASS_ERROR_BAD_STATE, "this controller has no new-command event");
  WriteField(controller->block, &MirrorControlBlock::param1, param1);
  WriteField(controller->block, &MirrorControlBlock::param2, param2);
  WriteField(controller->block, &MirrorControlBlock::command, command);
  if (!SetEvent(controller->newCommand)) return SystemFailure("setting the new-command event");
  return SKYGLASS_OK;
}

// The end of a call's time-out on the performance counter; a time-out of
// INFINITE has none.
class Deadline {
 public:
  explicit Deadline(DWORD timeoutMs) : infinite_(timeoutMs == INFINITE) {
    QueryPerformanceCounter(&end_);
    end_.QuadPart += static_cast<LONGLONG>(timeoutMs) * Frequency() / 1000;
  }
  // Milliseconds left, rounded up; 0 once the deadline has passed.
  DWORD RemainingMs() const {
    if (infinite_) return INFINITE;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    if (now.QuadPart >= end_.QuadPart) return 0;
    LONGLONG frequency = Frequency();
    return static_cast<DWORD>(((end_.QuadPart - now.QuadPart) * 1000 + frequency - 1) / frequency);
  }

 private:
  static LONGLONG Frequency() {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
  }
  bool infinite_;
  LARGE_INTEGER end_;
};

// How long an acknowledgement is awaited on the ready-for-command event
// alone before the wait also watches the mirror's process: longer than an
// ordinary command takes, short enough to report a dead mirror promptly. A
// wait for one event alone sleeps on that event, which the mirror's set
// wakes directly; a wait for two objects polls both, and the set must ring
// for it as well.
constexpr DWORD kEventAloneMs = 20;

// Waits for the ready-for-command event until the deadline, or until the
// known mirror process ends.
skyglass_status AwaitAcknowledgement(skyglass_controller* controller, const Deadline& deadline) {
  HANDLE process = ProcessOf(controller);
  DWORD remaining = deadline.RemainingMs();
  DWORD result = WaitForSingleObject(controller->readyForCommand,
                                     process && remaining > kEventAloneMs ? kEventAloneMs : remaining);
  if (result == WAIT_TIMEOUT && process) {
    // The acknowledgement comes first when both are there: a mirror sets
    // the event for Quit and then ends.
    HANDLE waits[2] = {controller->readyForCommand, process};
    result = WaitForMultipleObjects(2, waits, FALSE, deadline.RemainingMs());
  }
  switch (result) {
    case WAIT_OBJECT_0:
      return SKYGLASS_OK;
    case WAIT_OBJECT_0 + 1:
      return MirrorDead(controller, "the command waited for its acknowledgement");
    case WAIT_TIMEOUT:
      return SKYGLASS_ERROR_TIMEOUT;
    default:
      return SystemFailure("waiting for the acknowledgement");
  }
}

// Releases what a half-made controller holds.
void Destroy(skyglass_controller* controller) {
  if (controller->block) UnmapViewOfFile(controller->block);
  for (HANDLE handle : {controller->section, controller->newCommand, controller->readyForCommand, controller->mutex,
                        controller->process.hProcess, controller->process.hThread}) {
    if (handle) CloseHandle(handle);
  }
  delete controller;
}

}  // namespace

extern "C" {

uint32_t SKYGLASS_CALL skyglass_controller_version(void) { return SKYGLASS_CONTROLLER_VERSION; }

const char* SKYGLASS_CALL skyglass_controller_last_error(void) { return lastError; }

skyglass_status SKYGLASS_CALL skyglass_controller_options_init(skyglass_controller_options* options,
                                                               int32_t instance_id) {
  if (skyglass_status status = Begin(options)) return status;
  *options = {};
  options->size = sizeof *options;
  options->instance_id = instance_id;
  options->section_size = kControlBlockBytes;
  options->x = 300;
  options->y = 300;
  options->width = 640;
  options->height = 480;
  return SKYGLASS_OK;
}

skyglass_status SKYGLASS_CALL skyglass_controller_create(const skyglass_controller_options* options,
                                                         skyglass_controller** result) {
  if (skyglass_status status = Begin(options && result ? options : nullptr)) return status;
  *result = nullptr;
  if (options->size < sizeof(skyglass_controller_options)) {
    return Fail(SKYGLASS_ERROR_INVALID_ARGUMENT, "the options' size field is %lu; fill them with "
                "skyglass_controller_options_init", static_cast<unsigned long>(options->size));
  }
  auto* controller = new (std::nothrow) skyglass_controller;
  if (!controller) return Fail(SKYGLASS_ERROR_NO_MEMORY, "no memory for a controller");
  controller->instanceId = options->instance_id;
  skyglass_status status = SKYGLASS_OK;
  auto fail = [&](skyglass_status failure) {
    Destroy(controller);
    return failure;
  };

  controller->mutex = CreateMutexW(nullptr, FALSE, kMultirunMutexName);
  if (!controller->mutex) return fail(SystemFailure("creating the single-instance mutex"));
  if (controller->instanceId != 0) {
    std::wstring name = Format(kInstanceSectionFormat, controller->instanceId);
    controller->section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, options->section_size,
                                             name.c_str());
    if (!controller->section) return fail(SystemFailure("creating the instance's section"));
    bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    if (!MapBlock(controller, &status)) return fail(status);
    // A section another controller made keeps its rectangle.
    if (!existed) {
      WriteField(controller->block, &MirrorControlBlock::x, options->x);
      WriteField(controller->block, &MirrorControlBlock::y, options->y);
      WriteField(controller->block, &MirrorControlBlock::width, options->width);
      WriteField(controller->block, &MirrorControlBlock::height, options->height);
    }
  }
  // Auto-reset: each set lets exactly one wait through.
  if (!(options->flags & SKYGLASS_CREATE_NO_NEW_COMMAND_EVENT)) {
    controller->newCommand =
        CreateEventW(nullptr, FALSE, FALSE, Format(kNewCommandEventFormat, controller->instanceId).c_str());
    if (!controller->newCommand) return fail(SystemFailure("creating the new-command event"));
  }
  if (!(options->flags & SKYGLASS_CREATE_NO_READY_EVENT)) {
    controller->readyForCommand =
        CreateEventW(nullptr, FALSE, FALSE, Format(kReadyForCommandEventFormat, controller->instanceId).c_str());
    if (!controller->readyForCommand) return fail(SystemFailure("creating the ready-for-command event"));
  }
  *result = controller;
  return SKYGLASS_OK;
}

skyglass_status SKYGLASS_CALL skyglass_controller_attach(int32_t instance_id, skyglass_controller** result) {
  if (skyglass_status status = Begin(result)) return status;
  *result = nullptr;
  auto* controller = new (std::nothrow) skyglass_controller;
  if (!controller) return Fail(SKYGLASS_ERROR_NO_MEMORY, "no memory for a controller");
  controller->instanceId = instance_id;
  controller->newCommand =
      OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, Format(kNewCommandEventFormat, instance_id).c_str());
  controller->readyForCommand =
      OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, Format(kReadyForCommandEventFormat, instance_id).c_str());
  skyglass_status status = SKYGLASS_OK;
  if (!controller->newCommand || !controller->readyForCommand || !MapBlock(controller, &status)) {
    Destroy(controller);
    return Fail(SKYGLASS_ERROR_NOT_FOUND, "instance %d has no %s (is it running?)", static_cast<int>(instance_id),
                status == SKYGLASS_OK ? "events" : "section");
  }
  *result = controller;
  return SKYGLASS_OK;
}

skyglass_status SKYGLASS_CALL skyglass_controller_start_mirror(skyglass_controller* controller, const char* path,
                                                               uint32_t flags) {
  if (skyglass_status status = Begin(controller && path ? path : nullptr)) return status;
  std::string text = path;
  if (text.empty()) return Fail(SKYGLASS_ERROR_INVALID_ARGUMENT, "the mirror's path is empty");
  // The path goes into the command line between double quotes, and nothing
  // can quote a double quote inside them; Windows file names cannot contain
  // one, so CreateProcessW refuses such a path as well.
  if (text.find('"') != std::string::npos) {
    return Fail(SKYGLASS_ERROR_INVALID_ARGUMENT, "the mirror's path contains a double quote, which a command "
                "line cannot quote (and no Windows file name holds): %s", path);
  }
  if (skyglass_status status = ClearPublishedWindow(controller)) return status;
  std::lock_guard<std::mutex> hold(controller->stateLock);
  if (controller->process.hProcess) {
    return Fail(SKYGLASS_ERROR_BAD_STATE, "this controller has started its mirror already (process %lu)",
                static_cast<unsigned long>(controller->process.dwProcessId));
  }
  std::wstring executable = Utf8ToWide(text);
  std::wstring line = L"\"" + executable + L"\" /id " + std::to_wstring(controller->instanceId);
  if (flags & SKYGLASS_START_NO_DEBUG_FILE) line += L" /nodebugfile";
  std::vector<wchar_t> writable(line.begin(), line.end());
  writable.push_back(L'\0');
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(executable.c_str(), writable.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    DWORD error = GetLastError();
    return Fail(SKYGLASS_ERROR_SYSTEM, "starting the mirror failed (error %lu): %s", static_cast<unsigned long>(error),
                path);
  }
  controller->process = process;
  return SKYGLASS_OK;
}

skyglass_status SKYGLASS_CALL skyglass_controller_process_id(skyglass_controller* controller, uint32_t* process_id) {
  if (skyglass_status status = Begin(controller && process_id ? controller : nullptr)) return status;
  std::lock_guard<std::mutex> hold(controller->stateLock);
  if (!controller->process.hProcess) return Fail(SKYGLASS_ERROR_NO_PROCESS, "this controller started no mirror");
  *process_id = controller->process.dwProcessId;
  return SKYGLASS_OK;
}

skyglass_status SKYGLASS_CALL skyglass_controller_process_handle(skyglass_controller* controller, void** process) {
  if (skyglass_status status = Begin(controller && process ? controller : nullptr)) return status;
  std::lock_guard<std::mutex> hold(controller->stateLock);
  if (!controller->process.hProcess) return Fail(SKYGLASS_ERROR_NO_PROCESS, "this controller started no mirror");
  *process = controller->process.hProcess;
  return SKYGLASS_OK;
}

skyglass_status SKYGLASS_CALL skyglass_controller_wait_block(skyglass_controller* controller, uint32_t timeout_ms) {
  if (skyglass_status status = Begin(controller)) return status;
  return PollUntil(controller, timeout_ms, "waiting for the instance's section",
                   [&](skyglass_status* status) { return MapBlock(controller, status); });
}

skyglass_status SKYGLASS_CALL skyglass_controller_wait_window(skyglass_controller* controller, uint32_t timeout_ms,
                                                              uint32_t* hwnd) {
  if (skyglass_status status = Begin(controller)) return status;
  return PollUntil(controller, timeout_ms, "waiting for the window handle", [&](skyglass_status* status) {
    if (!MapBlock(controller, status)) return false;
    uint32_t published = ReadField(controller->block, &MirrorControlBlock::hwnd);
    if (hwnd) *hwnd = published;
    return published != 0;
  });
}

skyglass_status SKYGLASS_CALL skyglass_controller_post(skyglass_controller* controller, int32_t command,
                                                       int32_t param1, int32_t param2) {
  if (skyglass_status status = Begin(controller)) return status;
  std::lock_guard<std::mutex> hold(controller->commandLock);
  if (skyglass_status status = Post(controller, command, param1, param2)) return status;
  if (controller->readyForCommand) controller->unacknowledged = true;
  return SKYGLASS_OK;
}

skyglass_status SKYGLASS_CALL skyglass_controller_send(skyglass_controller* controller, int32_t command,
                                                       int32_t param1, int32_t param2, uint32_t timeout_ms,
                                                       uint64_t* round_trip_ns) {
  if (skyglass_status status = Begin(controller)) return status;
  std::lock_guard<std::mutex> hold(controller->commandLock);
  if (!controller->readyForCommand) return Fail(SKYGLASS_ERROR_BAD_STATE, "this controller has no ready-for-command event");
  Deadline deadline(timeout_ms);
  if (controller->unacknowledged) {
    // The earlier command's late acknowledgement is that command's: this
    // one is written only once it has come.
    switch (skyglass_status status = AwaitAcknowledgement(controller, deadline)) {
      case SKYGLASS_OK:
        controller->unacknowledged = false;
        break;
      case SKYGLASS_ERROR_TIMEOUT:
        return Fail(SKYGLASS_ERROR_TIMEOUT, "an earlier command is still not acknowledged after %lu ms more, so this "
                    "one was not sent", static_cast<unsigned long>(timeout_ms));
      default:
        return status;
    }
  }
  LARGE_INTEGER start;
  QueryPerformanceCounter(&start);
  if (skyglass_status status = Post(controller, command, param1, param2)) return status;
  skyglass_status status = AwaitAcknowledgement(controller, deadline);
  if (round_trip_ns) *round_trip_ns = ElapsedNanoseconds(start);
  if (status == SKYGLASS_ERROR_TIMEOUT) {
    controller->unacknowledged = true;
    return Fail(SKYGLASS_ERROR_TIMEOUT, "no acknowledgement within %lu ms", static_cast<unsigned long>(timeout_ms));
  }
  return status;
}

skyglass_status SKYGLASS_CALL skyglass_controller_move(skyglass_controller* controller, int32_t x, int32_t y,
                                                       uint32_t timeout_ms, uint64_t* round_trip_ns) {
  return skyglass_controller_send(controller, SKYGLASS_COMMAND_MOVE, x, y, timeout_ms, round_trip_ns);
}

skyglass_status SKYGLASS_CALL skyglass_controller_resize(skyglass_controller* controller, int32_t width,
                                                         int32_t height, uint32_t timeout_ms,
                                                         uint64_t* round_trip_ns) {
  return skyglass_controller_send(controller, SKYGLASS_COMMAND_RESIZE, width, height, timeout_ms, round_trip_ns);
}

skyglass_status SKYGLASS_CALL skyglass_controller_show(skyglass_controller* controller, int32_t show,
                                                       uint32_t timeout_ms, uint64_t* round_trip_ns) {
  return skyglass_controller_send(controller, SKYGLASS_COMMAND_SHOW, show, 0, timeout_ms, round_trip_ns);
}

skyglass_status SKYGLASS_CALL skyglass_controller_quit(skyglass_controller* controller, uint32_t timeout_ms,
                                                       uint64_t* round_trip_ns) {
  return skyglass_controller_send(controller, SKYGLASS_COMMAND_QUIT, 0, 0, timeout_ms, round_trip_ns);
}

skyglass_status SKYGLASS_CALL skyglass_controller_read_block(skyglass_controller* controller, skyglass_block* block) {
  if (skyglass_status status = Begin(controller && block ? controller : nullptr)) return status;
  skyglass_status status = SKYGLASS_OK;
  if (!MapBlock(controller, &status)) return status;
  MirrorControlBlock* shared = controller->block;
  block->x = ReadField(shared, &MirrorControlBlock::x);
  block->y = ReadField(shared, &MirrorControlBlock::y);
  block->width = ReadField(shared, &MirrorControlBlock::width);
  block->height = ReadField(shared, &MirrorControlBlock::height);
  block->hwnd = ReadField(shared, &MirrorControlBlock::hwnd);
  block->command = ReadField(shared, &MirrorControlBlock::command);
  block->param1 = ReadField(shared, &MirrorControlBlock::param1);
  block->param2 = ReadField(shared, &MirrorControlBlock::param2);
  return SKYGLASS_OK;
}

skyglass_status SKYGLASS_CALL skyglass_controller_block_address(skyglass_controller* controller, void** block) {
  if (skyglass_status status = Begin(controller && block ? controller : nullptr)) return status;
  skyglass_status status = SKYGLASS_OK;
  if (!MapBlock(controller, &status)) return status;
  *block = controller->block;
  return SKYGLASS_OK;
}

skyglass_status SKYGLASS_CALL skyglass_controller_release_mutex(skyglass_controller* controller) {
  if (skyglass_status status = Begin(controller)) return status;
  std::lock_guard<std::mutex> hold(controller->stateLock);
  if (controller->mutex) {
    CloseHandle(controller->mutex);
    controller->mutex = nullptr;
  }
  return SKYGLASS_OK;
}

skyglass_status SKYGLASS_CALL skyglass_controller_wait_exit(skyglass_controller* controller, uint32_t timeout_ms,
                                                            uint32_t* exit_code) {
  if (skyglass_status status = Begin(controller)) return status;
  HANDLE process = nullptr;
  {
    std::lock_guard<std::mutex> hold(controller->stateLock);
    process = controller->process.hProcess;
  }
  if (!process) return Fail(SKYGLASS_ERROR_NO_PROCESS, "this controller started no mirror, so cannot wait for it");
  switch (WaitForSingleObject(process, timeout_ms)) {
    case WAIT_OBJECT_0:
      break;
    case WAIT_TIMEOUT:
      return Fail(SKYGLASS_ERROR_TIMEOUT, "the mirror did not end within %lu ms", static_cast<unsigned long>(timeout_ms));
    default:
      return SystemFailure("waiting for the mirror to end");
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return SystemFailure("reading the mirror's exit code");
  if (exit_code) *exit_code = code;
  return SKYGLASS_OK;
}

skyglass_status SKYGLASS_CALL skyglass_controller_close(skyglass_controller* controller) {
  lastError[0] = '\0';
  if (controller) Destroy(controller);
  return SKYGLASS_OK;
}

}  // extern "C"

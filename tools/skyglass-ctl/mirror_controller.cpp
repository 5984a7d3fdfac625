/*
 * Creates or opens the kernel objects shared with a mirror process and drives the mirror through
 * them: fields of a mapped control block carry a command, one event announces it and another
 * acknowledges it. CreateObjects comes first, because StartMirror passes on the instance id stored
 * there and Post sets the event made there. It also maps the block of a non-zero instance; for
 * instance 0 AttachBlock does so, and until then Post, Send and WaitForWindowHandle return false.
 * The handles and the view belong to the object and are closed by its destructor.
 */
#include "mirror_controller.h"

#include <stdio.h>

#include <vector>

#include "channel/object_names.h"

namespace {

// _snwprintf writes no terminator when the text fills its limit, hence the limit of 127 and the
// null set by hand.
std::wstring Format(const wchar_t* format, int32_t id) {
  wchar_t text[128];
  _snwprintf(text, 127, format, static_cast<int>(id));
  text[127] = L'\0';
  return text;
}

// The error code is a parameter so that callers read it before the formatting here can change it.
std::string Failure(const char* what, DWORD error) {
  char text[160];
  snprintf(text, sizeof text, "%s failed (error %lu)", what, static_cast<unsigned long>(error));
  return text;
}

// 25000 ticks at a frequency of 10000000 per second are 2500 microseconds.
double ElapsedMicroseconds(const LARGE_INTEGER& start) {
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(now.QuadPart - start.QuadPart) * 1e6 / static_cast<double>(frequency.QuadPart);
}

// Polls until `ready` holds or the time runs out; the mirror publishes its
// section and handle without telling anybody.
template <typename Condition>
bool PollUntil(DWORD timeoutMs, Condition ready) {
  // The condition is tried before the clock is looked at, so a time-out of 0 still tests it once.
  ULONGLONG deadline = GetTickCount64() + timeoutMs;
  for (;;) {
    if (ready()) return true;
    if (GetTickCount64() >= deadline) return false;
    Sleep(2);
  }
}

}  // namespace

MirrorController::~MirrorController() {
  if (block_) UnmapViewOfFile(block_);
  // Closing the process handles does not end the mirror, which may outlive this object. Handles
  // that were never obtained are null and skipped.
  for (HANDLE handle : {section_, newCommand_, readyForCommand_, mutex_, process_.hProcess, process_.hThread}) {
    if (handle) CloseHandle(handle);
  }
}

// On failure the objects made so far stay in their members for the destructor to close.
bool MirrorController::CreateObjects(const ControllerSetup& setup, std::string* error) {
  instanceId_ = setup.instanceId;
  // Ownership is not requested: what counts is that the name exists, and the open handle sees to
  // that.
  mutex_ = CreateMutexW(nullptr, FALSE, kMultirunMutexName);
  if (!mutex_) {
    *error = Failure("creating the single-instance mutex", GetLastError());
    return false;
  }
  if (instanceId_ != 0) {
    std::wstring name = Format(kInstanceSectionFormat, instanceId_);
    section_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, setup.sectionSize, name.c_str());
    if (!section_) {
      *error = Failure("creating the instance's section", GetLastError());
      return false;
    }
    // Creating a section whose name exists succeeds and shows only in the last error, which has to
    // be read before the mapping call can replace it.
    bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    block_ = static_cast<MirrorControlBlock*>(MapViewOfFile(section_, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    if (!block_) {
      *error = Failure("mapping the instance's section", GetLastError());
      return false;
    }
    // A section another controller made keeps its rectangle.
    if (!existed) {
      WriteField(block_, &MirrorControlBlock::x, setup.x);
      WriteField(block_, &MirrorControlBlock::y, setup.y);
      WriteField(block_, &MirrorControlBlock::width, setup.width);
      WriteField(block_, &MirrorControlBlock::height, setup.height);
    }
  }
  // Auto-reset: each set lets exactly one wait through.
  if (setup.newCommandEvent) {
    // If the name already exists, this opens that event, so two controllers of one instance share
    // it.
    newCommand_ = CreateEventW(nullptr, FALSE, FALSE, Format(kNewCommandEventFormat, instanceId_).c_str());
    if (!newCommand_) {
      *error = Failure("creating the new-command event", GetLastError());
      return false;
    }
  }
  if (setup.readyForCommandEvent) {
    readyForCommand_ = CreateEventW(nullptr, FALSE, FALSE, Format(kReadyForCommandEventFormat, instanceId_).c_str());
    if (!readyForCommand_) {
      *error = Failure("creating the ready-for-command event", GetLastError());
      return false;
    }
  }
  return true;
}

bool MirrorController::StartMirror(const std::wstring& executable, bool noDebugFile, std::string* error) {
  // The quotes keep a path with spaces in one piece; instance 3 gives "skyglass.exe" /id 3.
  std::wstring line = L"\"" + executable + L"\" /id " + std::to_wstring(instanceId_);
  if (noDebugFile) line += L" /nodebugfile";
  // CreateProcessW may write into its command line, so it gets a mutable, null-terminated copy.
  std::vector<wchar_t> writable(line.begin(), line.end());
  writable.push_back(L'\0');
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  if (!CreateProcessW(executable.c_str(), writable.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process_)) {
    *error = Failure("starting the mirror", GetLastError());
    // Keeps the destructor and WaitForExit from taking leftovers for handles.
    process_ = {};
    return false;
  }
  return true;
}

bool MirrorController::AttachBlock(DWORD timeoutMs, std::string* error) {
  // A non-zero instance was mapped by CreateObjects, and a repeated call ends here too.
  if (block_) return true;
  // A failed attempt leaves section_ null, so there is nothing to close between polls.
  bool opened = PollUntil(timeoutMs, [&] {
    section_ = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, kDefaultSectionName);
    return section_ != nullptr;
  });
  if (!opened) {
    *error = "the default section does not exist (is the mirror of instance 0 running?)";
    return false;
  }
  block_ = static_cast<MirrorControlBlock*>(MapViewOfFile(section_, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
  if (!block_) {
    *error = Failure("mapping the default section", GetLastError());
    return false;
  }
  return true;
}

bool MirrorController::Post(int32_t command, int32_t param1, int32_t param2, std::string* error) {
  if (!block_) {
    *error = "no control block";
    return false;
  }
  // The command is complete before the signal, and is not touched again
  // until the acknowledgement.
  WriteField(block_, &MirrorControlBlock::param1, param1);
  WriteField(block_, &MirrorControlBlock::param2, param2);
  WriteField(block_, &MirrorControlBlock::command, command);
  // A setup without this event leaves the handle null, and the call then fails with the fields
  // already written.
  if (!SetEvent(newCommand_)) {
    *error = Failure("setting the new-command event", GetLastError());
    return false;
  }
  return true;
}

bool MirrorController::Send(int32_t command, int32_t param1, int32_t param2, DWORD timeoutMs, double* microseconds,
                            std::string* error) {
  LARGE_INTEGER start;
  QueryPerformanceCounter(&start);
  if (!Post(command, param1, param2, error)) return false;
  DWORD result = WaitForSingleObject(readyForCommand_, timeoutMs);
  // Filled in on a time-out as well. The clock started before Post, so writing the fields counts
  // too.
  if (microseconds) *microseconds = ElapsedMicroseconds(start);
  if (result != WAIT_OBJECT_0) {
    char text[96];
    snprintf(text, sizeof text, "no acknowledgement within %lu ms", static_cast<unsigned long>(timeoutMs));
    *error = text;
    return false;
  }
  return true;
}

bool MirrorController::WaitForWindowHandle(DWORD timeoutMs, uint32_t* hwnd) {
  if (!block_) return false;
  // Zero means not yet published, and it is what *hwnd holds after a time-out.
  return PollUntil(timeoutMs, [&] {
    *hwnd = ReadField(block_, &MirrorControlBlock::hwnd);
    return *hwnd != 0;
  });
}

void MirrorController::ReleaseSingleInstanceMutex() {
  if (mutex_) {
    CloseHandle(mutex_);
    // Stops the destructor from closing the handle a second time.
    mutex_ = nullptr;
  }
}

bool MirrorController::WaitForExit(DWORD timeoutMs, DWORD* exitCode) {
  // Also false at once when this object has started no process.
  if (!process_.hProcess || WaitForSingleObject(process_.hProcess, timeoutMs) != WAIT_OBJECT_0) return false;
  return GetExitCodeProcess(process_.hProcess, exitCode) != FALSE;
}

// The fields are read one after another, so a line made while the mirror is writing can mix old
// and new values.
std::string DescribeBlock(MirrorControlBlock* block) {
  char text[200];
  snprintf(text, sizeof text, "x=%d y=%d width=%d height=%d hwnd=0x%08X command=%d param1=%d param2=%d",
           ReadField(block, &MirrorControlBlock::x), ReadField(block, &MirrorControlBlock::y),
           ReadField(block, &MirrorControlBlock::width), ReadField(block, &MirrorControlBlock::height),
           ReadField(block, &MirrorControlBlock::hwnd), ReadField(block, &MirrorControlBlock::command),
           ReadField(block, &MirrorControlBlock::param1), ReadField(block, &MirrorControlBlock::param2));
  return text;
}

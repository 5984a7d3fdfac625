// Processes: starting programs, waiting for them, their exit codes.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "command_line.h"
#include "handles.h"
#include "identity.h"
#include "modules.h"
#include "paths.h"
#include "text.h"

extern char** environ;

namespace winlayer {
namespace {

// What all handles to one started process share.
struct ChildState {
  pid_t pid = 0;
  std::atomic<bool> terminated{false};
  std::atomic<DWORD> terminateCode{0};
};

class ProcessObject : public HandleObject, public Waitable {
 public:
  ProcessObject(std::shared_ptr<ChildState> child, int pidfd)
      : HandleObject(HandleKind::Process, PROCESS_ALL_ACCESS), child_(std::move(child)), pidfd_(pidfd) {}
  ~ProcessObject() override;
  Waitable* AsWaitable() override { return this; }
  WaitOutcome TryWait() override { return Exited() ? WaitOutcome::Signaled : WaitOutcome::NotReady; }
  void AddPollFds(std::vector<pollfd>& fds) override { fds.push_back({pidfd_, POLLIN, 0}); }
  pid_t pid() const { return child_->pid; }
  bool Exited() const {
    pollfd entry = {pidfd_, POLLIN, 0};
    return poll(&entry, 1, 0) > 0;
  }
  bool ExitCode(DWORD* code) const;
  bool Terminate(UINT code);

 private:
  std::shared_ptr<ChildState> child_;
  int pidfd_;
};

// The exit code without reaping the child, so that every handle can ask.
bool ProcessObject::ExitCode(DWORD* code) const {
  siginfo_t info = {};
  if (waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  if (info.si_pid == 0) {
    *code = STILL_ACTIVE;
  } else if (child_->terminated.load()) {
    *code = child_->terminateCode.load();
  } else if (info.si_code == CLD_EXITED) {
    *code = static_cast<DWORD>(info.si_status);
  } else {
    // Ended by a signal: reported as a shell does.
    *code = 128 + static_cast<DWORD>(info.si_status);
  }
  return true;
}

bool ProcessObject::Terminate(UINT code) {
  if (Exited()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  child_->terminateCode.store(code);
  child_->terminated.store(true);
  if (syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

ProcessObject::~ProcessObject() {
  // The last handle reaps the child; one that still runs is reaped by a
  // thread of its own when it ends, so that no zombie is left behind.
  if (child_.use_count() == 1) {
    siginfo_t info = {};
    if (waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) == 0 && info.si_pid == 0) {
      int fd = pidfd_;
      std::thread([fd] {
        siginfo_t ended;
        while (waitid(P_PIDFD, static_cast<id_t>(fd), &ended, WEXITED) != 0 && errno == EINTR) {
        }
        close(fd);
      }).detach();
      return;
    }
  }
  close(pidfd_);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Where a program named without a directory is found: beside this program,
// in the current directory, then along PATH, as Windows searches.
std::string FindProgram(const std::wstring& name) {
  std::string posix = ToPosixPath(name.c_str(), false);
  if (posix.find('/') != std::string::npos) return posix;
  std::vector<std::string> places;
  WCHAR self[4096];
  DWORD length = GetModuleFileNameW(nullptr, self, 4096);
  if (length > 0 && length < 4096) {
    std::string exe = ToPosixBytes(std::wstring_view(self, length));
    places.push_back(exe.substr(0, exe.rfind('/')));
  }
  places.push_back(".");
  if (const char* path = getenv("PATH")) {
    std::string list = path;
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      if (end > start) places.push_back(list.substr(start, end - start));
      start = end + 1;
    }
  }
  for (const std::string& place : places) {
    std::string candidate = place + "/" + posix;
    if (IsExecutableFile(candidate)) return candidate;
    if (IsExecutableFile(candidate + ".exe")) return candidate + ".exe";
  }
  return posix;
}

// A program that is missing from its directory is a file that was not
// found; one whose directory is missing, a path that was not found.
DWORD SpawnErrorToWin32(int error, const std::string& executable) {
  switch (error) {
    case ENOENT: {
      size_t slash = executable.rfind('/');
      std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : executable.substr(0, slash);
      struct stat st;
      return stat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    }
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOEXEC:
      return ERROR_BAD_EXE_FORMAT;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// A Windows environment block: "NAME=value" strings, each terminated, with
// one more terminator at the end.
std::vector<std::string> EnvironmentFromBlock(const WCHAR* block) {
  std::vector<std::string> variables;
  for (const WCHAR* p = block; *p; p += wcslen(p) + 1) variables.push_back(ToUtf8(p));
  return variables;
}

}  // namespace
}  // namespace winlayer

using namespace winlayer;

#define CREATE_UNICODE_ENVIRONMENT_FLAG 0x00000400

extern "C" {

BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES,
                           LPSECURITY_ATTRIBUTES, BOOL, DWORD dwCreationFlags, LPVOID lpEnvironment,
                           LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                           LPPROCESS_INFORMATION lpProcessInformation) {
  if (!lpProcessInformation || (!lpApplicationName && !lpCommandLine)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<std::wstring> arguments = SplitCommandLine(lpCommandLine);
  std::wstring program = lpApplicationName ? std::wstring(lpApplicationName)
                                           : (arguments.empty() ? std::wstring() : arguments[0]);
  if (program.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  if (arguments.empty()) arguments.push_back(program);
  std::string executable = FindProgram(program);

  std::vector<std::string> argvText;
  for (const std::wstring& argument : arguments) argvText.push_back(ToUtf8(argument));
  std::vector<char*> argv;
  for (std::string& text : argvText) argv.push_back(text.data());
  argv.push_back(nullptr);

  std::vector<std::string> envText;
  if (lpEnvironment && (dwCreationFlags & CREATE_UNICODE_ENVIRONMENT_FLAG)) {
    envText = EnvironmentFromBlock(static_cast<const WCHAR*>(lpEnvironment));
  } else if (lpEnvironment) {
    for (const char* p = static_cast<const char*>(lpEnvironment); *p; p += strlen(p) + 1) envText.push_back(p);
  } else {
    for (char** p = environ; *p; ++p) envText.push_back(*p);
  }
  // The show command of the start-up information reaches the child's first
  // ShowWindow(SW_SHOWDEFAULT).
  std::erase_if(envText, [](const std::string& entry) { return entry.rfind("WINLAYER_SHOWWINDOW=", 0) == 0; });
  if (lpStartupInfo && (lpStartupInfo->dwFlags & STARTF_USESHOWWINDOW)) {
    envText.push_back("WINLAYER_SHOWWINDOW=" + std::to_string(lpStartupInfo->wShowWindow));
  }
  std::vector<char*> envp;
  for (std::string& text : envText) envp.push_back(text.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string directory;
  if (lpCurrentDirectory) {
    directory = ToPosixPath(lpCurrentDirectory, false);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with default signal handling and nothing blocked, as a
  // new Windows process starts with none of its parent's state.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int error = posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    SetLastError(SpawnErrorToWin32(error, executable));
    return FALSE;
  }
  // The child is not reaped before the descriptors exist, so the id cannot
  // have been reused.
  int processFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  int threadFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (processFd < 0 || threadFd < 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  fcntl(processFd, F_SETFD, FD_CLOEXEC);
  fcntl(threadFd, F_SETFD, FD_CLOEXEC);
  auto child = std::make_shared<ChildState>();
  child->pid = pid;
  lpProcessInformation->hProcess = InsertHandle(std::make_shared<ProcessObject>(child, processFd));
  // The child's main thread: waitable until the process ends.
  lpProcessInformation->hThread = InsertHandle(std::make_shared<ProcessObject>(child, threadFd));
  lpProcessInformation->dwProcessId = static_cast<DWORD>(pid);
  lpProcessInformation->dwThreadId = static_cast<DWORD>(pid);
  return TRUE;
}

BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
  auto process = LookupHandleAs<ProcessObject>(hProcess, HandleKind::Process);
  if (!process) return FALSE;
  if (!lpExitCode || !process->ExitCode(lpExitCode)) {
    SetLastError(lpExitCode ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode) {
  if (hProcess == GetCurrentProcess()) ExitProcess(uExitCode);
  auto process = LookupHandleAs<ProcessObject>(hProcess, HandleKind::Process);
  if (!process) return FALSE;
  return process->Terminate(uExitCode) ? TRUE : FALSE;
}

DWORD WINAPI GetProcessId(HANDLE Process) {
  if (Process == GetCurrentProcess()) return GetCurrentProcessId();
  auto process = LookupHandleAs<ProcessObject>(Process, HandleKind::Process);
  return process ? static_cast<DWORD>(process->pid()) : 0;
}

HANDLE WINAPI GetCurrentProcess(void) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

DWORD WINAPI GetCurrentProcessId(void) { return static_cast<DWORD>(ThisProcessId()); }

DWORD WINAPI GetCurrentThreadId(void) { return static_cast<DWORD>(ThisThreadId()); }

void WINAPI ExitProcess(UINT uExitCode) {
  // Buffered output is written; static destructors of the program do not
  // run, as when a Windows program calls ExitProcess itself.
  fflush(nullptr);
  _exit(static_cast<int>(uExitCode));
}

}  // extern "C"

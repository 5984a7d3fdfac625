// Processes: starting programs, waiting for them, their exit codes.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "command_line.h"
#include "handles.h"
#include "identity.h"
#include "modules.h"
#include "paths.h"
#include "posix_call.h"
#include "text.h"

extern char** environ;

namespace winlayer {
namespace {

// What all handles to one started process (its process and thread handles)
// share: its id and the pidfd that it is waited for and reaped through.
struct ChildState {
  ChildState(pid_t childPid, int childPidfd) : pid(childPid), pidfd(childPidfd) {}
  ~ChildState();
  ChildState(const ChildState&) = delete;
  ChildState& operator=(const ChildState&) = delete;

  pid_t pid;
  int pidfd;
  std::atomic<bool> terminated{false};
  std::atomic<DWORD> terminateCode{0};
};

// The last handle reaps the child; one that still runs is reaped by a thread
// of its own when it ends, so that no zombie is left behind.
ChildState::~ChildState() {
  siginfo_t info = {};
  if (waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) == 0 && info.si_pid == 0) {
    int fd = pidfd;
    try {
      std::thread([fd] {
        siginfo_t ended;
        while (waitid(P_PIDFD, static_cast<id_t>(fd), &ended, WEXITED) != 0 && errno == EINTR) {
        }
        close(fd);
      }).detach();
      return;
    } catch (const std::system_error&) {
      // No thread to be had: the child is reaped when this process ends.
    }
  }
  close(pidfd);
}

class ProcessObject : public HandleObject, public Waitable {
 public:
  explicit ProcessObject(std::shared_ptr<ChildState> child)
      : HandleObject(HandleKind::Process, PROCESS_ALL_ACCESS), child_(std::move(child)) {}
  Waitable* AsWaitable() override { return this; }
  WaitOutcome TryWait() override { return Exited() ? WaitOutcome::Signaled : WaitOutcome::NotReady; }
  void AddPollFds(std::vector<pollfd>& fds) override { fds.push_back({child_->pidfd, POLLIN, 0}); }
  pid_t pid() const { return child_->pid; }
  bool Exited() const {
    pollfd entry = {child_->pidfd, POLLIN, 0};
    return poll(&entry, 1, 0) > 0;
  }
  bool ExitCode(DWORD* code) const;
  bool Terminate(UINT code);

 private:
  std::shared_ptr<ChildState> child_;
};

// The exit code without reaping the child, so that every handle can ask.
bool ProcessObject::ExitCode(DWORD* code) const {
  siginfo_t info = {};
  if (waitid(P_PIDFD, static_cast<id_t>(child_->pidfd), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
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
  if (syscall(SYS_pidfd_send_signal, child_->pidfd, SIGKILL, nullptr, 0) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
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
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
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

// Creation flags after which a console program has no console of its
// parent's: it is detached, or given a new console.
constexpr DWORD kDetachedProcess = 0x00000008;
constexpr DWORD kCreateNewConsole = 0x00000010;

// An open descriptor that survives exec: what an inheritable handle is here.
bool Inheritable(int fd) {
  int flags = fcntl(fd, F_GETFD);
  return flags >= 0 && !(flags & FD_CLOEXEC);
}

// The descriptor behind a handle given as a standard handle; -1 for a
// handle of no file.
int DescriptorOf(HANDLE handle) {
  DWORD saved = GetLastError();
  std::shared_ptr<HandleObject> object = LookupHandle(handle);
  SetLastError(saved);
  return object ? object->Descriptor() : -1;
}

// The descriptors a started process begins with, as Windows passes handles
// on to a new process:
// - bInheritHandles TRUE: every inheritable handle is inherited, so every
//   descriptor without FD_CLOEXEC stays at its number. The standard handles
//   are this process's, or with STARTF_USESTDHANDLES those of the start-up
//   information, each when it is inheritable.
// - FALSE: no handle is inherited; only the console is, unless the process
//   is detached or given a new console. A standard handle that is a
//   terminal is this console; a pipe, a file or a socket is not passed on.
// A standard handle that the child does not get is /dev/null, so that the
// child's next open never takes a standard descriptor's number. Winlayer's
// own descriptors are all close-on-exec: none of them is ever passed on.
class ChildDescriptors {
 public:
  ChildDescriptors() { posix_spawn_file_actions_init(&actions_); }
  ~ChildDescriptors() { posix_spawn_file_actions_destroy(&actions_); }
  ChildDescriptors(const ChildDescriptors&) = delete;
  ChildDescriptors& operator=(const ChildDescriptors&) = delete;

  // False, with the last error set, when the descriptors cannot be made:
  // nothing may be started then.
  bool Prepare(bool inherit, DWORD flags, const STARTUPINFOW* startup, const std::string* directory);
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  // Closes this side's descriptors of the start, after the spawn: at least
  // one descriptor is free again then, for the child's pidfd.
  void Release() {
    nullDevice_.reset();
    for (UniqueFd& copy : copies_) copy.reset();
  }

 private:
  posix_spawn_file_actions_t actions_;
  UniqueFd nullDevice_;
  UniqueFd copies_[3];
};

bool ChildDescriptors::Prepare(bool inherit, DWORD flags, const STARTUPINFOW* startup, const std::string* directory) {
  if (directory) posix_spawn_file_actions_addchdir_np(&actions_, directory->c_str());
  // Opened first whatever comes: it also keeps a descriptor in reserve for
  // the pidfd, so that a process is only started when it can be held.
  nullDevice_.reset(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!nullDevice_) {
    SetLastError(errno == EMFILE || errno == ENFILE ? ERROR_TOO_MANY_OPEN_FILES : ERROR_FILE_NOT_FOUND);
    return false;
  }
  bool given = startup && (startup->dwFlags & STARTF_USESTDHANDLES);
  bool console = !given && !(flags & (kDetachedProcess | kCreateNewConsole));
  for (int slot = 0; slot < 3; ++slot) {
    int source = -1;
    if (inherit && given) {
      HANDLE handle = slot == 0 ? startup->hStdInput : slot == 1 ? startup->hStdOutput : startup->hStdError;
      source = DescriptorOf(handle);
      if (source >= 0 && !Inheritable(source)) source = -1;
    } else if (inherit) {
      source = Inheritable(slot) ? slot : -1;
    } else if (console && isatty(slot)) {
      source = slot;
    }
    if (source == slot && Inheritable(slot)) continue;  // stays where it is
    int from = nullDevice_.get();
    if (source >= 0) {
      // A copy above the standard numbers, so that no dup2 of the child
      // overwrites another's source first.
      copies_[slot].reset(fcntl(source, F_DUPFD_CLOEXEC, 3));
      if (!copies_[slot]) {
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return false;
      }
      from = copies_[slot].get();
    }
    posix_spawn_file_actions_adddup2(&actions_, from, slot);
  }
  if (!inherit) posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  return true;
}

}  // namespace
}  // namespace winlayer

using namespace winlayer;

#define CREATE_UNICODE_ENVIRONMENT_FLAG 0x00000400

extern "C" {

BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES,
                           LPSECURITY_ATTRIBUTES, BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment,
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

  std::string directory;
  if (lpCurrentDirectory) directory = ToPosixPath(lpCurrentDirectory, false);
  ChildDescriptors descriptors;
  if (!descriptors.Prepare(bInheritHandles != FALSE, dwCreationFlags, lpStartupInfo,
                           lpCurrentDirectory ? &directory : nullptr)) {
    return FALSE;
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
  int error = posix_spawn(&pid, executable.c_str(), descriptors.actions(), &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  descriptors.Release();
  if (error != 0) {
    SetLastError(SpawnErrorToWin32(error, executable));
    return FALSE;
  }
  // The child is not reaped before its pidfd exists, so the id cannot have
  // been reused. The pidfd is close-on-exec.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Another thread took the descriptor set free meanwhile: a process that
    // cannot be held is not left running.
    int failure = errno;
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    SetLastError(failure == EMFILE || failure == ENFILE ? ERROR_TOO_MANY_OPEN_FILES : ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  auto child = std::make_shared<ChildState>(pid, pidfd);
  lpProcessInformation->hProcess = InsertHandle(std::make_shared<ProcessObject>(child));
  // The child's main thread: waitable until the process ends.
  lpProcessInformation->hThread = InsertHandle(std::make_shared<ProcessObject>(child));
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

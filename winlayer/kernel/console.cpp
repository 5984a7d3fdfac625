// Console control handlers: SIGINT and SIGTERM reach the program's handler
// routines on a thread of their own, as control events do on Windows.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <windows.h>

namespace {

// A signal handler may do very little, so it only passes the signal number through a pipe to a
// detached thread, which runs the registered routines until one returns nonzero. The first
// SetConsoleCtrlHandler call sets up the pipe, then the signal actions, then the thread. They
// share this state, whose lock guards the handler list.
struct ControlState {
  std::mutex lock;
  std::vector<PHANDLER_ROUTINE> handlers;  // the latest added is called first
  std::atomic<bool> ignoreCtrlC{false};
  int pipe[2] = {-1, -1};
};

// Never freed, so the detached thread can still use it while static objects are destroyed at exit.
ControlState& State() {
  static ControlState* state = new ControlState;
  return *state;
}

void OnSignal(int signal) {
  // write may change errno, which the interrupted code may be about to read.
  int saved = errno;
  unsigned char number = static_cast<unsigned char>(signal);
  ssize_t ignored = write(State().pipe[1], &number, 1);
  (void)ignored;
  errno = saved;
}

void Dispatch(int signal) {
  ControlState& state = State();
  if (signal == SIGINT && state.ignoreCtrlC.load()) return;
  DWORD event = signal == SIGINT ? CTRL_C_EVENT : CTRL_CLOSE_EVENT;
  std::vector<PHANDLER_ROUTINE> handlers;
  {
    // Calling from a copy lets a routine use SetConsoleCtrlHandler itself without deadlocking on
    // this non-recursive mutex.
    std::lock_guard<std::mutex> guard(state.lock);
    handlers = state.handlers;
  }
  for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
    if ((*it)(event)) return;
  }
  // Nobody handled it: the default action ends the process.
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigaction(signal, &fallback, nullptr);
  raise(signal);
}

void StartDispatcher() {
  ControlState& state = State();
  if (pipe2(state.pipe, O_CLOEXEC) != 0) return;
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::thread([read = state.pipe[0]] {
    for (;;) {
      unsigned char number;
      ssize_t got = ::read(read, &number, 1);
      if (got == 1) {
        Dispatch(number);
      } else if (got < 0 && errno != EINTR) {
        return;
      }
    }
  }).detach();
}

}  // namespace

extern "C" BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add) {
  static std::once_flag started;
  std::call_once(started, StartDispatcher);
  ControlState& state = State();
  if (!HandlerRoutine) {
    state.ignoreCtrlC.store(Add != FALSE);
    return TRUE;
  }
  std::lock_guard<std::mutex> guard(state.lock);
  if (Add) {
    state.handlers.push_back(HandlerRoutine);
    return TRUE;
  }
  auto found = std::find(state.handlers.rbegin(), state.handlers.rend(), HandlerRoutine);
  if (found == state.handlers.rend()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // base() points one past the element its reverse iterator names, hence the step. Removing A from
  // {A, B, A} finds index 2, next(found).base() is index 2 as well, and the latest A goes.
  state.handlers.erase(std::next(found).base());
  return TRUE;
}

// Waiting on kernel objects, optionally together with other sources of input
// (the thread's message queue and the X connection) in one poll().
#pragma once

#include <windows.h>
#include <poll.h>

#include <vector>

namespace winlayer {

// Another source that can end a wait, reported as WAIT_OBJECT_0 + count.
class WaitExtra {
 public:
  virtual ~WaitExtra() = default;
  // True when the source has what the waiter asked for.
  virtual bool Ready() = 0;
  // Descriptors whose readiness may make Ready() true.
  virtual void AddPollFds(std::vector<pollfd>& fds) = 0;
  // Milliseconds until Ready() may become true without any descriptor
  // becoming readable (a timer falling due); -1 when there is no such time.
  virtual int TimeoutMs() = 0;
  // Called after every poll with the descriptors this source added, starting
  // at fds[first].
  virtual void AfterPoll(const std::vector<pollfd>& fds, size_t first) = 0;
};

// Waits until one of the objects is signaled (the lowest index wins), the
// extra source is ready, or the time-out passes. Results as
// WaitForMultipleObjects gives them; `extra` ready is WAIT_OBJECT_0 + count.
DWORD WaitForObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds, WaitExtra* extra);

}  // namespace winlayer

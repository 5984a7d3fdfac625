// Handle objects of events and mutexes.
#pragma once

#include <time.h>

#include <memory>

#include "handles.h"
#include "objects.h"

namespace winlayer {

class EventObject : public HandleObject, public Waitable {
 public:
  EventObject(std::unique_ptr<ob::ObjectRef> ref, ACCESS_MASK access);
  Waitable* AsWaitable() override { return this; }
  WaitOutcome TryWait() override;
  void AddPollFds(std::vector<pollfd>& fds) override;
  void Drain() override;
  void BeginPolling() override;
  void EndPolling() override;
  // Waits for this event alone, sleeping on its futex; `deadline` in
  // CLOCK_MONOTONIC milliseconds, -1 for none.
  WaitOutcome WaitAlone(int64_t deadline);
  void Set();
  void Reset();

 private:
  std::unique_ptr<ob::ObjectRef> ref_;
};

class MutexObject : public HandleObject, public Waitable {
 public:
  enum class LockMode { Try, Until, Forever };

  MutexObject(std::unique_ptr<ob::ObjectRef> ref, ACCESS_MASK access);
  ~MutexObject() override;
  Waitable* AsWaitable() override { return this; }
  WaitOutcome TryWait() override;
  void AddPollFds(std::vector<pollfd>& fds) override;
  void Drain() override;
  void BeginPolling() override;
  void EndPolling() override;
  // Acquires the mutex for the calling thread; `deadline` is on
  // CLOCK_MONOTONIC. NotReady with *error 0 means the time ran out.
  WaitOutcome Lock(LockMode mode, const timespec* deadline, DWORD* error);
  // False with ERROR_NOT_OWNER when the calling thread does not own it.
  bool Release();

 private:
  std::unique_ptr<ob::ObjectRef> ref_;
  int pidfd_ = -1;
  int32_t pidfdOwner_ = 0;
};

}  // namespace winlayer

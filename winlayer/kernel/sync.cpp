// Events, mutexes and waits.
#include <errno.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>

#include "handles.h"
#include "identity.h"
#include "objects.h"
#include "sync_objects.h"
#include "wait.h"

namespace winlayer {
namespace {

// Milliseconds on the clock that setting the system time does not move. The deadlines in WaitAlone
// and WaitForObjects are values of this function plus a timeout, in 64 bits so that they do not
// wrap.
int64_t MonotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// An absolute time for pthread_mutex_clocklock, which wants tv_nsec below one second. Both parts
// added are below 1000000000, so one carry is enough: 2500 ms added at 700000000 ns gives
// 1200000000, which becomes 3 seconds more and 200000000 ns.
timespec DeadlineAfter(DWORD milliseconds) {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000;
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000;
  }
  return deadline;
}

// The name of a Create/Open call as an object path; null for an unnamed
// object. Sets the last error and returns false for a name that cannot be.
bool PathOfName(LPCWSTR name, std::wstring* path, bool* unnamed) {
  *unnamed = name == nullptr || name[0] == L'\0';
  // *path is left untouched here, so the caller must look at *unnamed before using it.
  if (*unnamed) return true;
  NtStatus status = ob::Win32NameToPath(name, path);
  if (status != kStatusSuccess) {
    SetLastError(StatusToWin32(status));
    return false;
  }
  return true;
}

// Backs both Create calls: the name becomes a path, the object is made or found under it, and a
// new handle owns the reference. A null return means that the last error tells why the name or the
// object was refused.
template <typename Object>
HANDLE CreateNamed(LPCWSTR name, ob::ObjectType type, const ob::CreateParams& params, ACCESS_MASK access) {
  std::wstring path;
  bool unnamed;
  if (!PathOfName(name, &path, &unnamed)) return nullptr;
  std::unique_ptr<ob::ObjectRef> ref;
  bool existed = false;
  NtStatus status = ob::CreateObject(unnamed ? nullptr : &path, type, params, &ref, &existed);
  if (status != kStatusSuccess) {
    SetLastError(StatusToWin32(status));
    return nullptr;
  }
  HANDLE handle = InsertHandle(std::make_shared<Object>(std::move(ref), access));
  // Set last, after the handle is inserted, and also on plain success: a caller tells a new object
  // from an existing one by this value alone, as both give a handle.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

// Opening needs a name, so null and empty are refused here where CreateNamed takes them for an
// unnamed object. A failed name translation skips OpenObject and shares its error path.
template <typename Object>
HANDLE OpenNamed(LPCWSTR name, ob::ObjectType type, ACCESS_MASK access) {
  if (name == nullptr || name[0] == L'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::wstring path;
  NtStatus status = ob::Win32NameToPath(name, &path);
  std::unique_ptr<ob::ObjectRef> ref;
  if (status == kStatusSuccess) status = ob::OpenObject(path, type, &ref);
  if (status != kStatusSuccess) {
    SetLastError(StatusToWin32(status));
    return nullptr;
  }
  return InsertHandle(std::make_shared<Object>(std::move(ref), access));
}

// Generic rights as events and mutexes map them.
ACCESS_MASK MapGeneric(ACCESS_MASK access, ACCESS_MASK all, ACCESS_MASK modify) {
  if (access & GENERIC_ALL) access |= all;
  if (access & GENERIC_READ) access |= READ_CONTROL | SYNCHRONIZE;
  if (access & GENERIC_WRITE) access |= READ_CONTROL | modify;
  if (access & GENERIC_EXECUTE) access |= READ_CONTROL | SYNCHRONIZE;
  if (access & MAXIMUM_ALLOWED) access |= all;
  // Rights named one by one pass through unchanged; only the generic bits go, now that they are
  // spelled out. An event opened with GENERIC_READ gets SYNCHRONIZE but not EVENT_MODIFY_STATE, so
  // it can be waited on while SetEvent refuses it.
  return access & ~(GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | MAXIMUM_ALLOWED);
}

}  // namespace

// ---- Events -------------------------------------------------------------

EventObject::EventObject(std::unique_ptr<ob::ObjectRef> ref, ACCESS_MASK access)
    : HandleObject(HandleKind::Event, access), ref_(std::move(ref)) {}

// Looks at the state without sleeping, and takes the signal where there is one to take. A
// manual-reset event stays set for every waiter until Reset. For the other kind the exchange from
// 1 to 0 is one atomic step, so of several threads that race for one Set a single one gets
// Signaled.
WaitOutcome EventObject::TryWait() {
  ob::ObjectHeader* header = ref_->header();
  if (header->manualReset) {
    return header->signaled.load(std::memory_order_acquire) ? WaitOutcome::Signaled : WaitOutcome::NotReady;
  }
  uint32_t expected = 1;
  return header->signaled.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)
             ? WaitOutcome::Signaled
             : WaitOutcome::NotReady;
}

void EventObject::AddPollFds(std::vector<pollfd>& fds) { fds.push_back({ref_->doorbellRead, POLLIN, 0}); }

void EventObject::Drain() { ref_->DrainDoorbell(); }

// Set reads this count to decide whether to ring the doorbell. It must be raised before the state
// is tested, or a Set between the test and the poll would ring nothing and the waiter would sleep
// on.
void EventObject::BeginPolling() { ref_->header()->pollWaiters.fetch_add(1); }

void EventObject::EndPolling() { ref_->header()->pollWaiters.fetch_sub(1); }

// Sleeps on the state word itself, without the doorbell. The deadline is in MonotonicMs time and a
// negative one means forever; NotReady is returned once it has passed. An event already set
// returns before any waiter is counted.
WaitOutcome EventObject::WaitAlone(int64_t deadline) {
  ob::ObjectHeader* header = ref_->header();
  WaitOutcome outcome = TryWait();
  if (outcome != WaitOutcome::NotReady) return outcome;
  // Registered before the state is looked at again, so that a Set that
  // comes in between sees a waiter to wake (both sides are sequentially
  // consistent).
  header->futexWaiters.fetch_add(1);
  for (;;) {
    outcome = TryWait();
    if (outcome != WaitOutcome::NotReady) break;
    timespec relative;
    timespec* timeout = nullptr;
    // The futex timeout is relative, so it is worked out anew each round: a wake-up may be
    // spurious, or another thread may have taken the signal first. With 1500 ms left it is 1
    // second and 500000000 ns.
    if (deadline >= 0) {
      int64_t remaining = deadline - MonotonicMs();
      if (remaining <= 0) break;
      relative.tv_sec = remaining / 1000;
      relative.tv_nsec = (remaining % 1000) * 1000000;
      timeout = &relative;
    }
    // A thread about to sleep first does the sweep its process owes.
    ob::RunPendingSweeps();
    // Sleeps only while the word still says "not signaled".
    syscall(SYS_futex, &header->signaled, FUTEX_WAIT, 0, timeout, nullptr, 0);
  }
  header->futexWaiters.fetch_sub(1);
  return outcome;
}

// The state is stored before either count is read, while a waiter raises its count before it tests
// the state, so at least one side sees the other. An auto-reset event wakes one sleeper, as only
// one could take the signal; a manual-reset one wakes them all.
void EventObject::Set() {
  ob::ObjectHeader* header = ref_->header();
  header->signaled.store(1);
  if (header->futexWaiters.load() > 0) {
    syscall(SYS_futex, &header->signaled, FUTEX_WAKE, header->manualReset ? INT32_MAX : 1, nullptr, nullptr, 0);
  }
  if (header->pollWaiters.load() > 0) ref_->Ring();
}

// Nobody needs waking for this. A waiter already woken by an earlier Set tests the state again,
// finds 0 and goes back to sleep.
void EventObject::Reset() { ref_->header()->signaled.store(0, std::memory_order_release); }

// ---- Mutexes ------------------------------------------------------------

MutexObject::MutexObject(std::unique_ptr<ob::ObjectRef> ref, ACCESS_MASK access)
    : HandleObject(HandleKind::Mutex, access), ref_(std::move(ref)) {}

MutexObject::~MutexObject() {
  // Ownership outlives the handle, as on Windows; the header must stay mapped
  // while the robust list of the owning thread points into it.
  ob::ObjectHeader* header = ref_->header();
  if (header->ownerPid.load() == ThisProcessId() && header->recursion > 0) ref_->PinMapping();
  if (pidfd_ >= 0) close(pidfd_);
}

// All ways of taking the mutex end here, so the owner fields are kept in one place. NotReady
// covers both a busy mutex and a failed call; *error, where given, tells them apart and is
// ERROR_SUCCESS for the busy one. The deadline is read only in the timed mode.
WaitOutcome MutexObject::Lock(LockMode mode, const timespec* deadline, DWORD* error) {
  ob::ObjectHeader* header = ref_->header();
  int result;
  switch (mode) {
    case LockMode::Try:
      result = pthread_mutex_trylock(&header->mutex);
      break;
    case LockMode::Forever:
      result = pthread_mutex_lock(&header->mutex);
      break;
    default:
      // The deadline is absolute, so trying again after an interruption does not lengthen the
      // wait.
      do {
        result = pthread_mutex_clocklock(&header->mutex, CLOCK_MONOTONIC, deadline);
      } while (result == EINTR);
      break;
  }
  pid_t self = ThisThreadId();
  if (result == 0) {
    // The fields are written only with the mutex held. A thread that locks three times brings
    // recursion to 3 and has locked the pthread mutex three times as well, which Release undoes
    // one by one.
    if (header->ownerTid.load() == self && header->recursion > 0) {
      ++header->recursion;
    } else {
      header->ownerTid.store(self);
      header->ownerPid.store(ThisProcessId());
      header->recursion = 1;
    }
    return WaitOutcome::Signaled;
  }
  if (result == EOWNERDEAD) {
    // The owner died holding it: the mutex is ours, and abandoned.
    pthread_mutex_consistent(&header->mutex);
    // The count starts afresh, whatever depth the dead owner had reached, so one Release frees the
    // mutex. It had to be marked consistent first: unlocked without that, a robust mutex gives
    // every later locker ENOTRECOVERABLE.
    header->ownerTid.store(self);
    header->ownerPid.store(ThisProcessId());
    header->recursion = 1;
    return WaitOutcome::Abandoned;
  }
  if (error) *error = (result == EBUSY || result == ETIMEDOUT) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
  return WaitOutcome::NotReady;
}

WaitOutcome MutexObject::TryWait() { return Lock(LockMode::Try, nullptr, nullptr); }

void MutexObject::AddPollFds(std::vector<pollfd>& fds) {
  fds.push_back({ref_->doorbellRead, POLLIN, 0});
  // A holder that dies rings no doorbell: watch its process instead.
  int32_t owner = ref_->header()->ownerPid.load();
  // The process descriptor is kept from round to round and replaced only when the owner changes.
  // It is -1 when nobody holds the mutex, when this process does, or when the open fails; then the
  // doorbell alone is polled. A pidfd turns readable when its process exits.
  if (owner != pidfdOwner_) {
    if (pidfd_ >= 0) close(pidfd_);
    pidfd_ = owner > 0 && owner != ThisProcessId() ? static_cast<int>(syscall(SYS_pidfd_open, owner, 0)) : -1;
    pidfdOwner_ = owner;
  }
  if (pidfd_ >= 0) fds.push_back({pidfd_, POLLIN, 0});
}

void MutexObject::Drain() { ref_->DrainDoorbell(); }

void MutexObject::BeginPolling() { ref_->header()->pollWaiters.fetch_add(1); }

void MutexObject::EndPolling() { ref_->header()->pollWaiters.fetch_sub(1); }

// Undoes one Lock by the calling thread. Any other thread gets ERROR_NOT_OWNER and changes
// nothing.
bool MutexObject::Release() {
  ob::ObjectHeader* header = ref_->header();
  if (header->ownerTid.load() != ThisThreadId() || header->recursion == 0) {
    SetLastError(ERROR_NOT_OWNER);
    return false;
  }
  bool last = --header->recursion == 0;
  if (last) {
    // Cleared while the mutex is still held. After the unlock a new owner may already have written
    // its own ids, and clearing them then would wipe those out.
    header->ownerTid.store(0);
    header->ownerPid.store(0);
  }
  pthread_mutex_unlock(&header->mutex);
  // Waiters that sleep in the mutex itself are woken by it; only those that
  // poll it among other objects need the doorbell.
  if (last && header->pollWaiters.load() > 0) ref_->Ring();
  return true;
}

// ---- Waits --------------------------------------------------------------

namespace {

// One mutex alone: the robust mutex itself sleeps in the kernel and wakes at
// once when its owner dies.
DWORD WaitForMutex(MutexObject* mutex, DWORD milliseconds) {
  // Only the timed mode reads this deadline, so for INFINITE any value will do.
  timespec deadline = DeadlineAfter(milliseconds == INFINITE ? 0 : milliseconds);
  DWORD error = ERROR_SUCCESS;
  WaitOutcome outcome = mutex->Lock(milliseconds == INFINITE ? MutexObject::LockMode::Forever
                                    : milliseconds == 0      ? MutexObject::LockMode::Try
                                                             : MutexObject::LockMode::Until,
                                    &deadline, &error);
  if (outcome == WaitOutcome::Signaled) return WAIT_OBJECT_0;
  if (outcome == WaitOutcome::Abandoned) return WAIT_ABANDONED_0;
  // Lock gives NotReady for a timeout too, and only the error code separates that from a call that
  // failed.
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return WAIT_FAILED;
  }
  return WAIT_TIMEOUT;
}

}  // namespace

// Waits until one object can be taken or the extra source is ready, and returns WAIT_OBJECT_0 plus
// its index, with count standing for the extra source. A lone mutex or event sleeps in its own
// primitive; everything else goes through the poll loop. The count may be 0 only when there is an
// extra source.
DWORD WaitForObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds, WaitExtra* extra) {
  if (count > MAXIMUM_WAIT_OBJECTS || (count > 0 && handles == nullptr) || (count == 0 && extra == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (waitAll && count > 1) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return WAIT_FAILED;
  }
  // One object alone, the most common wait, takes no list at all.
  if (count == 1 && !extra) {
    // This reference keeps the object alive through the sleep, even if another thread closes the
    // handle meanwhile.
    std::shared_ptr<HandleObject> object = LookupHandle(handles[0]);
    if (!object) return WAIT_FAILED;
    if (!object->AsWaitable()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    if (!object->HasAccess(SYNCHRONIZE)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return WAIT_FAILED;
    }
    if (object->kind() == HandleKind::Mutex) return WaitForMutex(static_cast<MutexObject*>(object.get()), milliseconds);
    if (object->kind() == HandleKind::Event) {
      // With 0 ms the deadline is already reached, so WaitAlone tests the event and returns
      // without sleeping.
      int64_t deadline = milliseconds == INFINITE ? -1 : MonotonicMs() + milliseconds;
      WaitOutcome outcome = static_cast<EventObject*>(object.get())->WaitAlone(deadline);
      return outcome == WaitOutcome::Signaled ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }
  }

  // Waits are the heart of every loop: the lists live on the stack.
  std::array<std::shared_ptr<HandleObject>, MAXIMUM_WAIT_OBJECTS> objects;
  // Borrowed pointers into `objects`, which must outlive them. Only the first `count` entries are
  // ever filled in.
  std::array<Waitable*, MAXIMUM_WAIT_OBJECTS> waitables;
  for (DWORD i = 0; i < count; ++i) {
    objects[i] = LookupHandle(handles[i]);
    if (!objects[i]) return WAIT_FAILED;
    waitables[i] = objects[i]->AsWaitable();
    if (!waitables[i]) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    if (!objects[i]->HasAccess(SYNCHRONIZE)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return WAIT_FAILED;
    }
  }

  const int64_t deadline = milliseconds == INFINITE ? -1 : MonotonicMs() + milliseconds;

  // Counts this thread as a poller of each object before the first test, and takes it off again on
  // every return below. It is declared after `objects`, so it is destroyed first and its pointers
  // still hold.
  struct PollingScope {
    std::array<Waitable*, MAXIMUM_WAIT_OBJECTS>& waitables;
    DWORD count;
    PollingScope(std::array<Waitable*, MAXIMUM_WAIT_OBJECTS>& list, DWORD n) : waitables(list), count(n) {
      for (DWORD i = 0; i < count; ++i) waitables[i]->BeginPolling();
    }
    ~PollingScope() {
      for (DWORD i = 0; i < count; ++i) waitables[i]->EndPolling();
    }
  } polling(waitables, count);
  std::vector<pollfd> fds;
  // A mutex may add two descriptors, its doorbell and its owner's pidfd; the rest is room for the
  // extra source. Three objects reserve 14.
  fds.reserve(2 * count + 8);
  bool yielded = false;
  for (;;) {
    for (DWORD i = 0; i < count; ++i) {
      // A successful try has already taken the object, so it must be reported at once. The lowest
      // index wins: with auto-reset events 0 and 2 both set, 0 is returned and 2 stays set for a
      // later wait.
      WaitOutcome outcome = waitables[i]->TryWait();
      if (outcome == WaitOutcome::Signaled) return WAIT_OBJECT_0 + i;
      if (outcome == WaitOutcome::Abandoned) return WAIT_ABANDONED_0 + i;
    }
    if (extra && extra->Ready()) return WAIT_OBJECT_0 + count;

    int timeout = -1;
    if (deadline >= 0) {
      int64_t remaining = deadline - MonotonicMs();
      if (remaining <= 0) return WAIT_TIMEOUT;
      // poll takes an int. A wait of 3000000000 ms is cut to 2147483647 for one sleep, and the
      // loop then goes on with what remains.
      timeout = static_cast<int>(remaining > INT32_MAX ? INT32_MAX : remaining);
    }
    fds.clear();
    for (DWORD i = 0; i < count; ++i) waitables[i]->AddPollFds(fds);
    size_t extraFirst = fds.size();
    if (extra) {
      extra->AddPollFds(fds);
      int extraTimeout = extra->TimeoutMs();
      // The shorter limit wins, and a negative one sets none: with 100 ms left and 20 from the
      // extra source, poll sleeps 20. Waking at that limit is no timeout of the wait, since only
      // the deadline test above returns WAIT_TIMEOUT.
      if (extraTimeout >= 0 && (timeout < 0 || extraTimeout < timeout)) timeout = extraTimeout;
    }
    // Before the first sleep, a thread that this one has just woken (by a
    // set, say) and that waits for this CPU runs first, as Windows' boost
    // of a woken thread would have it: its answer then comes without this
    // thread's sleep, doorbell and wake-up.
    if (!yielded && timeout != 0) {
      yielded = true;
      sched_yield();
      for (DWORD i = 0; i < count; ++i) {
        WaitOutcome outcome = waitables[i]->TryWait();
        if (outcome == WaitOutcome::Signaled) return WAIT_OBJECT_0 + i;
        if (outcome == WaitOutcome::Abandoned) return WAIT_ABANDONED_0 + i;
      }
    }
    ob::RunPendingSweeps();
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    // Notifications are consumed before the objects are tried again, so that
    // a signal that arrives in between leaves a byte for the next poll.
    for (DWORD i = 0; i < count; ++i) waitables[i]->Drain();
    if (extra) extra->AfterPoll(fds, extraFirst);
  }
}

}  // namespace winlayer

using namespace winlayer;

extern "C" {

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
  ob::CreateParams params;
  params.manualReset = bManualReset != FALSE;
  params.initialState = bInitialState != FALSE;
  return CreateNamed<EventObject>(lpName, ob::ObjectType::Event, params, EVENT_ALL_ACCESS);
}

HANDLE WINAPI OpenEventW(DWORD dwDesiredAccess, BOOL, LPCWSTR lpName) {
  return OpenNamed<EventObject>(lpName, ob::ObjectType::Event,
                                MapGeneric(dwDesiredAccess, EVENT_ALL_ACCESS, EVENT_MODIFY_STATE));
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
  auto event = LookupHandleAs<EventObject>(hEvent, HandleKind::Event);
  if (!event) return FALSE;
  // The right was fixed when the handle was made, so a handle opened only for waiting cannot set
  // the event.
  if (!event->HasAccess(EVENT_MODIFY_STATE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  event->Set();
  return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
  auto event = LookupHandleAs<EventObject>(hEvent, HandleKind::Event);
  if (!event) return FALSE;
  if (!event->HasAccess(EVENT_MODIFY_STATE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  event->Reset();
  return TRUE;
}

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName) {
  ob::CreateParams params;
  params.initialState = bInitialOwner != FALSE;
  return CreateNamed<MutexObject>(lpName, ob::ObjectType::Mutex, params, MUTEX_ALL_ACCESS);
}

HANDLE WINAPI OpenMutexW(DWORD dwDesiredAccess, BOOL, LPCWSTR lpName) {
  return OpenNamed<MutexObject>(lpName, ob::ObjectType::Mutex,
                                MapGeneric(dwDesiredAccess, MUTEX_ALL_ACCESS, MUTEX_MODIFY_STATE));
}

// Asks for no access right: being the owning thread is what counts, and Release checks that.
BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
  auto mutex = LookupHandleAs<MutexObject>(hMutex, HandleKind::Mutex);
  if (!mutex) return FALSE;
  return mutex->Release() ? TRUE : FALSE;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return WaitForObjects(1, &hHandle, FALSE, dwMilliseconds, nullptr);
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
  if (nCount == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // Without an extra source, the index returned is always below nCount.
  return WaitForObjects(nCount, lpHandles, bWaitAll, dwMilliseconds, nullptr);
}

void WINAPI Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == INFINITE) {
    // pause returns after each signal handler, hence the loop.
    for (;;) pause();
  }
  timespec remaining = {static_cast<time_t>(dwMilliseconds / 1000),
                        static_cast<long>(dwMilliseconds % 1000) * 1000000};
  // The unslept part is written back into the same variable, so an interrupted Sleep goes on with
  // the rest and does not start over.
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // extern "C"

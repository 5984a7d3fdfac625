// The process-wide handle table and the objects that handles refer to.
#pragma once

#include <windows.h>
#include <poll.h>

#include <memory>
#include <vector>

namespace winlayer {

enum class HandleKind { Event, Mutex, Section, File, MailslotServer, MailslotClient, Process, Directory };

// Outcome of one attempt to satisfy a wait on an object.
enum class WaitOutcome { NotReady, Signaled, Abandoned };

// An object that a wait can be satisfied by.
class Waitable {
 public:
  virtual ~Waitable() = default;
  // Takes the object if it is signaled (consuming an auto-reset event,
  // acquiring a mutex); never blocks.
  virtual WaitOutcome TryWait() = 0;
  // Descriptors that become readable when TryWait may succeed.
  virtual void AddPollFds(std::vector<pollfd>& fds) = 0;
  // Consumes the notifications that woke a poll.
  virtual void Drain() {}
  // Bracket a wait that polls AddPollFds' descriptors: between the two the
  // object knows that somebody polls it and must be woken through them.
  virtual void BeginPolling() {}
  virtual void EndPolling() {}
};

// What a handle refers to. Every handle owns its own object.
class HandleObject {
 public:
  explicit HandleObject(HandleKind kind, ACCESS_MASK access) : kind_(kind), access_(access) {}
  virtual ~HandleObject() = default;
  HandleObject(const HandleObject&) = delete;
  HandleObject& operator=(const HandleObject&) = delete;

  HandleKind kind() const { return kind_; }
  ACCESS_MASK access() const { return access_; }
  bool HasAccess(ACCESS_MASK rights) const { return (access_ & rights) == rights; }
  virtual Waitable* AsWaitable() { return nullptr; }
  // The descriptor behind a handle of a file or pipe, which a started
  // process can be given as a standard handle; -1 for other objects.
  virtual int Descriptor() const { return -1; }

 private:
  HandleKind kind_;
  ACCESS_MASK access_;
};

// Adds an object to the table and returns its new handle (never NULL or
// INVALID_HANDLE_VALUE).
HANDLE InsertHandle(std::shared_ptr<HandleObject> object);

// The object behind a handle, or null with ERROR_INVALID_HANDLE set.
std::shared_ptr<HandleObject> LookupHandle(HANDLE handle);

// The object behind a handle when it is of the given kind; otherwise null
// with ERROR_INVALID_HANDLE set.
template <typename T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle, HandleKind kind) {
  std::shared_ptr<HandleObject> object = LookupHandle(handle);
  if (!object) return nullptr;
  if (object->kind() != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return std::static_pointer_cast<T>(object);
}

// Removes a handle from the table; the object goes when its last user does.
bool RemoveHandle(HANDLE handle);

}  // namespace winlayer

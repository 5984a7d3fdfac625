// Named kernel objects shared between processes.
//
// Every named object is an entry of the user's object namespace directory: a
// directory whose member file holds one header page (type, state, security
// descriptor) followed, for sections, by the section's data. Events and
// mutexes have a FIFO beside it in the entry that serves as a doorbell for
// waiters. Every handle holds a shared flock on the member file; an object
// exists exactly as long as somebody holds such a lock, which the kernel
// drops when a holder dies. No call waits for another process without bound:
// the rules that make this safe are written at the top of objects.cpp.
#pragma once

#include <windows.h>
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ntstatus.h"
#include "posix_call.h"

namespace winlayer::ob {

using winlayer::NtStatus;

enum class ObjectType : uint32_t { Section = 1, Event = 2, Mutex = 3 };

constexpr size_t kHeaderSize = 4096;
constexpr size_t kMaxSecurityDescriptor = 2048;

// The shared header page of an object.
struct ObjectHeader {
  uint32_t magic;
  ObjectType type;
  uint64_t pathHash;  // of the full object path, to tell apart shortened names
  uint64_t sectionSize;
  uint32_t sectionProtection;  // PAGE_READWRITE or PAGE_READONLY
  // Event state. `signaled` is also the futex word of waiters that wait for
  // the event alone; waiters that poll several sources use the doorbell and
  // are counted in `pollWaiters` (for mutexes as well).
  std::atomic<uint32_t> signaled;
  uint32_t manualReset;
  std::atomic<uint32_t> futexWaiters;
  std::atomic<uint32_t> pollWaiters;
  // Mutex state: a robust, recursive, process-shared mutex, and who holds it.
  pthread_mutex_t mutex;
  std::atomic<int32_t> ownerPid;
  std::atomic<int32_t> ownerTid;
  uint32_t recursion;  // written by the owning thread only
  // Security descriptor in self-relative form; empty until one is set. Read
  // and written under `securityGuard`, a robust process-shared mutex that is
  // only ever waited for with a time-out.
  pthread_mutex_t securityGuard;
  uint32_t securityDescriptorSize;
  uint8_t securityDescriptor[kMaxSecurityDescriptor];
};
static_assert(sizeof(ObjectHeader) <= kHeaderSize);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// The header page as mapped into this process; one mapping per object and
// process, shared by all of the process's handles to that object.
class HeaderMapping {
 public:
  HeaderMapping(ObjectHeader* header, dev_t device, ino_t inode) : header_(header), device_(device), inode_(inode) {}
  ~HeaderMapping();
  HeaderMapping(const HeaderMapping&) = delete;
  HeaderMapping& operator=(const HeaderMapping&) = delete;
  ObjectHeader* header() const { return header_; }

 private:
  ObjectHeader* header_;
  dev_t device_;
  ino_t inode_;
};

struct CreateParams {
  uint64_t sectionSize = 0;   // sections
  uint32_t protection = PAGE_READWRITE;  // sections
  bool manualReset = false;   // events
  bool initialState = false;  // events: signaled; mutexes: owned by the caller
};

// One holder's reference to an object: the descriptor that carries the
// holder's lock, the shared header mapping, and the doorbell.
class ObjectRef {
 public:
  ObjectRef() = default;
  ~ObjectRef();
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;

  ObjectHeader* header() const { return mapping ? mapping->header() : nullptr; }
  // Wakes every waiter of the object.
  void Ring() const;
  // Consumes pending doorbell bytes.
  void DrainDoorbell() const;
  // Opens a second descriptor on the object file that holds a lock of its
  // own (for mapped views, which keep the object alive after its handle has
  // been closed). Returns -1 on failure.
  int OpenLockedDescriptor() const;
  // Keeps the header mapped until the process ends (a mutex that is still
  // owned when its last handle closes: the kernel's robust-list entry points
  // into this mapping).
  void PinMapping() const;

  int fd = -1;             // the object file; carries this holder's shared lock
  int doorbellRead = -1;   // FIFO (named objects, read and write) or pipe read end
  int doorbellWrite = -1;  // pipe write end of an unnamed object; -1 when named
  std::shared_ptr<HeaderMapping> mapping;
  std::string path;  // the object's entry in the namespace; empty when unnamed
};

// Creates an object under a full object path (as "\Sessions\1\BaseNamedObjects\x"),
// or an unnamed one when `path` is null. When an object of that name exists,
// it is opened instead and *existed is set; an object of another type gives
// STATUS_OBJECT_TYPE_MISMATCH. The object's directory must exist (the
// system's own directories always do): a missing one gives
// STATUS_OBJECT_PATH_NOT_FOUND, as on Windows.
NtStatus CreateObject(const std::wstring* path, ObjectType type, const CreateParams& params,
                      std::unique_ptr<ObjectRef>* out, bool* existed);

// Makes the object directory at a full object path, whose parent must exist;
// *existed is set when it was there already. A directory stays as long as
// the namespace does.
NtStatus CreateObjectDirectory(const std::wstring& path, bool* existed);

// Opens an existing object of the given type by its full object path.
NtStatus OpenObject(const std::wstring& path, ObjectType type, std::unique_ptr<ObjectRef>* out);

// Opens an existing object of any type by its full object path.
NtStatus OpenAnyObject(const std::wstring& path, std::unique_ptr<ObjectRef>* out, ObjectType* type);

// The full object path of a Win32 object name: "Global\x" lives in
// \BaseNamedObjects, "Local\x" and plain names in the session's directory.
NtStatus Win32NameToPath(const wchar_t* name, std::wstring* path);

// The session the objects of this process belong to (1, or WINLAYER_SESSION).
DWORD CurrentSessionId();

// Stored security descriptor of a named object, and the facts of the object
// file from which a default one is derived when none is stored.
struct SecurityInfo {
  std::vector<uint8_t> descriptor;  // empty when none is stored
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
};
NtStatus QuerySecurity(const std::wstring& path, SecurityInfo* info);
// Reads and replaces the stored descriptor in one step: `update` gets what
// QuerySecurity gives and fills in the replacement, or returns false to
// leave it as it is. A descriptor larger than kMaxSecurityDescriptor gives
// STATUS_INSUFFICIENT_RESOURCES.
NtStatus UpdateSecurity(const std::wstring& path,
                        const std::function<bool(const SecurityInfo&, std::vector<uint8_t>*)>& update);

// The namespace directory, checked (owned by this user, mode 0700, not a
// symlink) and created when missing. Returns a descriptor of it of the
// caller's own, or -1 with the last error set: ERROR_ACCESS_DENIED when it is
// refused (one line on stderr says why), ERROR_DISK_FULL when it cannot be
// made, ERROR_TOO_MANY_OPEN_FILES when the process is out of descriptors.
int OpenNamespaceRoot(std::string* pathOut);

// Sweeps each namespace this process has used and not yet swept: takes
// apart what killed holders left there (objects.cpp, rule 6). Runs where a
// thread is about to block in a wait, and at exit; cheap when there is
// nothing to do.
void RunPendingSweeps();

// ---- Entries: the life of named things in the namespace -------------------
// A named object or mailslot is an entry: a directory in the namespace that
// holds a member file every holder keeps a shared flock on, and members of
// its own (a doorbell, a socket).

// The name of the entry for an encoded name.
std::string EntryName(const std::string& encoded);

// An entry as opened: its directory, and its member file with this holder's
// shared lock.
struct Entry {
  UniqueFd dir;
  UniqueFd member;
};

// Opens the live entry `name` of the directory `parent`. A dead one met on the
// way is taken apart. false with errno ENOENT when there is no live entry.
bool OpenEntry(int parent, const std::string& name, Entry* out);

// Opens the live entry `name`, or makes it: `build` fills in a new entry
// (given its directory and its locked member file) before the entry takes
// the name, so that nobody ever sees half an entry. *existed tells which.
NtStatus MakeEntry(int parent, const std::string& name, const std::function<NtStatus(int dir, int member)>& build,
                   Entry* out, bool* existed);

// Opens the member file of the entry directory `dir` for reading and writing
// and takes no lock on it (the entry's opener and the mailslot clients'
// share locks both open it so); -1 when it has gone.
int OpenEntryMember(int dir);

// Lets go of a holder's lock on the entry at `path` (a path of the file
// system): when nobody else holds the entry, it is taken apart.
void ReleaseEntry(const std::string& path, UniqueFd member);

// The file name that stands for one component of an object path: letters,
// digits, '_' and '-' as they are, '.' except in front, everything else as
// %XX of its UTF-8 bytes; a long result is shortened and ends in '~' and a
// hash. No result is "." or "..", contains '/', or starts with '.'.
std::string EncodeComponent(std::wstring_view component);

uint64_t HashPath(std::wstring_view path);

}  // namespace winlayer::ob

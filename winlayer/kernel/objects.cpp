// The object namespace without a lock of its own.
//
// A named object is an entry (objects.h): the directory "<encoded name>~obj"
// in the namespace directory of its path, holding the member file "object"
// (header and data) and, for events and mutexes, the doorbell FIFO "bell".
// Mailslots are entries of the same kind (files.cpp). The rules:
//
// 1. An entry is live while somebody holds a shared flock on its member file.
//    Every holder (handle, mapped view, mailslot server) holds one; the
//    kernel drops it when the holder dies.
// 2. Only an entry that nobody holds can be locked exclusively, and whoever
//    holds the exclusive lock takes the entry apart. So an entry whose member
//    refuses a shared lock (LOCK_SH|LOCK_NB fails) is dead for good: it is
//    treated as absent, and anyone may help take it apart.
// 3. An entry is made complete under a private name (".new-...", which no
//    encoded name can be), its member locked shared before anything else,
//    and then renamed into place. rename() refuses a directory that is not
//    empty, so a name is taken atomically and never from a live entry, and
//    nobody ever sees half an entry. The sweep never takes apart an entry
//    under a private name where it is (its maker may not have made or
//    locked the member yet): it renames it to a grave (".dead-...") first,
//    and a maker whose private name has gone starts again.
// 4. Taking apart removes the member file first (the entry is then dead to
//    every opener), then the other members, through the descriptor of that
//    very directory, and finally the name with rmdir(), which only succeeds
//    on an empty directory. No step can touch a newer entry of the same name
//    (a newer entry is never empty), so taking apart needs no lock over the
//    name, and helpers and a remover that was stopped half-way do no harm.
// 5. An opener takes its shared lock, then checks that the member file is
//    still linked: a member unlinked meanwhile belonged to an entry that had
//    died. A linked member lies in a non-empty entry, which is at its name.
// 6. A holder lets go by dropping its lock and then trying for an exclusive
//    one without waiting: whoever lets go last finds nobody and takes the
//    entry apart. Entries whose last holder was killed are taken apart by the
//    next opener of the name, and by the sweep that every process runs over
//    each namespace it has used, once: in its first wait that would block,
//    or at its exit, so that a process starts as fast beside many others'
//    entries as alone.
// 7. The security descriptor in the header is read and written under a
//    robust mutex of the object, waited for at most kGuardWaitMs: a holder
//    killed inside leaves it to the next, one stopped inside costs others a
//    failed call, never a hang.
//
// Every flock is taken with LOCK_NB, and the guard's wait is bounded, so no
// call waits for another process without bound.
#include "objects.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "identity.h"
#include "paths.h"
#include "posix_call.h"
#include "text.h"

namespace winlayer::ob {
namespace {

constexpr uint32_t kMagic = 0x424F4C57;  // "WLOB"
constexpr char kEntrySuffix[] = "~obj";
constexpr char kTemporaryPrefix[] = ".new-";
constexpr char kGravePrefix[] = ".dead-";
constexpr char kMember[] = "object";
constexpr char kDoorbell[] = "bell";
// Making an entry starts again when another process takes the name, or a
// sweep takes the half-made entry, meanwhile; each new attempt means another
// process got somewhere, and the bound only stops a pathological storm.
constexpr int kMaxMakeAttempts = 1000;
constexpr int kGuardWaitMs = 1000;
constexpr int kMaxSweepDepth = 32;
constexpr int kMaxJunkDepth = 8;
constexpr size_t kMaxEncodedComponent = 200;
constexpr size_t kMaxPathChars = 32767;  // a UNICODE_STRING holds at most this many characters
// Object directories kept open per process (see OpenedNamespace).
constexpr size_t kMaxKeptDirectories = 16;

using SharedFd = std::shared_ptr<const UniqueFd>;

// The status of a call on the namespace that failed with `error`: a full
// file system, and a process out of descriptors or memory, say so; anything
// else is a namespace that refuses the call.
NtStatus StatusOfErrno(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return kStatusDiskFull;
    case EMFILE:
    case ENFILE:
      return kStatusTooManyOpenedFiles;
    case ENOMEM:
      return kStatusNoMemory;
    default:
      return kStatusAccessDenied;
  }
}

// ---- Where the namespace lives ----------------------------------------------

// Whether `path` leads to a directory of this user's that is closed to group
// and others (a runtime directory may be reached through a symbolic link).
bool IsOwnPrivateDirectory(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 077) == 0 && access(path.c_str(), W_OK | X_OK) == 0;
}

// The host's name as a file name: what is not a letter, a digit, '-' or '.'
// becomes '_'.
std::string HostFileName() {
  utsname names;
  std::string host = uname(&names) == 0 ? names.nodename : "";
  for (char& c : host) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!plain) c = '_';
  }
  return host.empty() ? "localhost" : host;
}

// Where the namespace directory is, and whether its parents may be made.
struct NamespacePlace {
  std::string path;
  bool makeParents = false;
};

// The namespace directory, chosen the same way by every process of the
// user, whatever other users have made: WINLAYER_OBJECTS; else "winlayer" in
// the user's runtime directory ($XDG_RUNTIME_DIR, or /run/user/<uid> where
// the system makes one without naming it) when that is the user's own; else
// a directory per host in the user's home, since any name in a directory
// that all users can write (/dev/shm) could have been taken by another user
// first; and only without any home /dev/shm/winlayer-<uid>.
NamespacePlace ChooseNamespace() {
  const char* chosen = getenv("WINLAYER_OBJECTS");
  if (chosen && *chosen) return {chosen};
  std::string uid = std::to_string(geteuid());
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  for (const std::string& directory : {std::string(runtime ? runtime : ""), "/run/user/" + uid}) {
    if (directory[0] == '/' && IsOwnPrivateDirectory(directory)) return {directory + "/winlayer"};
  }
  std::string home = HomeDirectory();
  if (!home.empty()) return {home + "/.cache/winlayer/objects-" + HostFileName(), true};
  return {"/dev/shm/winlayer-" + uid};
}

// The settings of the environment that ChooseNamespace reads.
std::string NamespaceSettings() {
  std::string settings;
  for (const char* name : {"WINLAYER_OBJECTS", "XDG_RUNTIME_DIR", "HOME"}) {
    const char* value = getenv(name);
    settings += value ? value : "";
    settings += '\0';
  }
  return settings;
}

// A path split into its directories and the object's own name.
struct ParsedPath {
  std::vector<std::wstring> directories;
  std::wstring name;
};

NtStatus ParsePath(const std::wstring& path, ParsedPath* parsed) {
  if (path.size() > kMaxPathChars) return kStatusNameTooLong;
  if (path.empty() || path[0] != L'\\') return kStatusObjectPathSyntaxBad;
  std::vector<std::wstring> components;
  size_t start = 1;
  while (true) {
    size_t end = path.find(L'\\', start);
    std::wstring component = path.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    if (component.empty()) return kStatusObjectNameInvalid;
    components.push_back(std::move(component));
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  parsed->name = std::move(components.back());
  components.pop_back();
  parsed->directories = std::move(components);
  return kStatusSuccess;
}

bool IsDecimal(const std::wstring& text) {
  if (text.empty()) return false;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
  }
  return true;
}

// The directories that always exist: \BaseNamedObjects, and for every session
// \Sessions\<n>\BaseNamedObjects and \Sessions\<n>\AppContainerNamedObjects,
// with their parents. An application container's own directory does not.
bool IsFixedDirectory(const std::vector<std::wstring>& dirs, size_t depth) {
  if (depth == 1) return dirs[0] == L"BaseNamedObjects" || dirs[0] == L"Sessions";
  if (dirs[0] != L"Sessions" || !IsDecimal(dirs[1])) return false;
  if (depth == 2) return true;
  if (depth == 3) return dirs[2] == L"BaseNamedObjects" || dirs[2] == L"AppContainerNamedObjects";
  return false;
}

// Opens the directory chain of an object below the namespace root (`dirs`,
// and `encoded`, their file names). Missing fixed directories are made; any
// other missing one is STATUS_OBJECT_PATH_NOT_FOUND.
NtStatus OpenDirectories(int rootFd, const std::vector<std::wstring>& dirs, const std::vector<std::string>& encoded,
                         UniqueFd* out) {
  UniqueFd current(fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
  if (!current) return StatusOfErrno(errno);
  for (size_t i = 0; i < dirs.size(); ++i) {
    const char* name = encoded[i].c_str();
    UniqueFd next(openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next && errno == ENOENT && IsFixedDirectory(dirs, i + 1)) {
      if (mkdirat(current.get(), name, 0700) != 0 && errno != EEXIST) return StatusOfErrno(errno);
      next.reset(openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!next) return errno == ENOENT || errno == ENOTDIR ? kStatusObjectPathNotFound : StatusOfErrno(errno);
    current = std::move(next);
  }
  *out = std::move(current);
  return kStatusSuccess;
}

bool StillLinked(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// Removes everything in `dir`: a dead entry's members, and whatever else
// was put among them (directories too, down to kMaxJunkDepth), so that
// nothing keeps the entry's name taken.
void RemoveMembers(int dir, int depth) {
  UniqueFd listing(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* members = listing ? fdopendir(listing.release()) : nullptr;
  if (!members) return;
  while (dirent* member = readdir(members)) {
    const char* name = member->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    if (unlinkat(dir, name, 0) == 0 || errno != EISDIR || depth >= kMaxJunkDepth) continue;
    UniqueFd below(openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (below) RemoveMembers(below.get(), depth + 1);
    unlinkat(dir, name, AT_REMOVEDIR);
  }
  closedir(members);
}

// Takes apart the entry whose directory is `dir`, known to be dead (rule 4).
void TakeApart(int parent, const std::string& name, int dir) {
  unlinkat(dir, kMember, 0);
  RemoveMembers(dir, 0);
  unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

bool StartsWith(const std::string& text, const char* prefix) { return text.compare(0, strlen(prefix), prefix) == 0; }

// Whether `name` in `parent` is still the directory `dir`; the open `dir`
// keeps its inode number from being given to another.
bool StillNamed(int parent, const std::string& name, int dir) {
  struct stat named, mine;
  return fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(dir, &mine) == 0 &&
         named.st_dev == mine.st_dev && named.st_ino == mine.st_ino;
}

// A name nobody else uses, for an entry being made or one being buried.
std::string PrivateName(const char* prefix) {
  static std::atomic<uint32_t> counter{0};
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  char name[64];
  snprintf(name, sizeof name, "%s%d-%u-%lx", prefix, static_cast<int>(getpid()), counter.fetch_add(1),
           static_cast<unsigned long>(now.tv_nsec));
  return name;
}

// Takes apart an entry under a private name whose maker has died. One
// being made may still lack its member, or its lock, so it is not taken
// apart where it is: it is first renamed to a grave, which its maker notices
// and starts again. A grave is dead whatever it holds.
void SweepPrivate(int dir, const std::string& name) {
  if (StartsWith(name, kTemporaryPrefix)) {
    UniqueFd entry(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!entry) return;
    UniqueFd member(openat(entry.get(), kMember, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (member && flock(member.get(), LOCK_EX | LOCK_NB) != 0) return;  // its maker holds it
    std::string grave = PrivateName(kGravePrefix);
    if (renameat(dir, name.c_str(), dir, grave.c_str()) != 0) return;
    UniqueFd buried(openat(dir, grave.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (buried) TakeApart(dir, grave, buried.get());
    return;
  }
  UniqueFd buried(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (buried) TakeApart(dir, name, buried.get());
}

// Takes apart the entries of a namespace directory that nobody holds, and
// walks into the directories below it. Waits for nobody.
void SweepDirectory(int dir, int depth) {
  UniqueFd listing(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* entries = listing ? fdopendir(listing.release()) : nullptr;
  if (!entries) return;
  std::vector<std::string> names;
  std::vector<std::string> below;
  while (dirent* entry = readdir(entries)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isEntry = StartsWith(name, kTemporaryPrefix) || StartsWith(name, kGravePrefix) ||
                   (name.size() > strlen(kEntrySuffix) &&
                    name.compare(name.size() - strlen(kEntrySuffix), std::string::npos, kEntrySuffix) == 0);
    if (isEntry) {
      names.push_back(name);
    } else if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) {
      below.push_back(name);
    }
  }
  closedir(entries);
  for (const std::string& name : names) {
    if (name[0] == '.') {
      SweepPrivate(dir, name);
      continue;
    }
    Entry found;
    // A live entry is let go of at once, as any holder does (rule 6).
    if (OpenEntry(dir, name, &found)) {
      if (flock(found.member.get(), LOCK_UN) == 0 && flock(found.member.get(), LOCK_EX | LOCK_NB) == 0) {
        TakeApart(dir, name, found.dir.get());
      }
    }
  }
  if (depth >= kMaxSweepDepth) return;
  for (const std::string& name : below) {
    UniqueFd next(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next) SweepDirectory(next.get(), depth + 1);
  }
}

// The sweeps this process owes: one for each namespace it has used, run in
// its first wait that would block or at its exit (RunPendingSweeps), so that
// what others have left behind costs a starting process nothing.
struct PendingSweeps {
  std::mutex lock;
  std::set<std::string> scheduled;  // namespace paths, swept or to be swept
  std::vector<SharedFd> roots;      // to be swept
  std::atomic<bool> any{false};
};

PendingSweeps& Pending() {
  static auto* pending = new PendingSweeps;
  return *pending;
}

void ScheduleSweep(const std::string& path, const SharedFd& root) {
  PendingSweeps& pending = Pending();
  std::lock_guard<std::mutex> guard(pending.lock);
  if (!pending.scheduled.insert(path).second) return;
  pending.roots.push_back(root);
  pending.any.store(true, std::memory_order_release);
  static bool atExit = atexit(RunPendingSweeps) == 0;
  (void)atExit;
}

// ---- The namespace as this process keeps it open ----------------------------

// The namespace this process uses, opened once and kept, with the object
// directories met in it, for as long as the settings that chose it stay the
// same and its path still names that very directory.
struct OpenedNamespace {
  std::mutex lock;
  std::string settings;
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  SharedFd root;
  std::map<std::string, SharedFd> directories;  // by their path below the root, as "a/b/"
};

OpenedNamespace& Opened() {
  static auto* opened = new OpenedNamespace;
  return *opened;
}

// Opens the namespace directory at `place`, made when missing; a directory
// that is not private to this user is refused.
NtStatus OpenRoot(const NamespacePlace& place, UniqueFd* out) {
  int made = 0;
  if (place.makeParents) {
    made = MakePrivateDirectories(place.path);
  } else if (mkdir(place.path.c_str(), 0700) != 0 && errno != EEXIST) {
    made = errno;
  }
  if (made == ENOSPC || made == EDQUOT) return kStatusDiskFull;
  out->reset(OpenPrivateDirectory(place.path, "object namespace"));
  if (*out) return kStatusSuccess;
  DWORD error = GetLastError();
  return error == ERROR_TOO_MANY_OPEN_FILES ? kStatusTooManyOpenedFiles
         : error == ERROR_NOT_ENOUGH_MEMORY ? kStatusNoMemory
                                            : kStatusAccessDenied;
}

// Makes `opened` hold the current namespace: the one it keeps when that is
// still the one, else the one the settings choose now. Called under its lock.
NtStatus HoldCurrentRoot(OpenedNamespace& opened) {
  std::string settings = NamespaceSettings();
  struct stat st;
  if (opened.root && settings == opened.settings && lstat(opened.path.c_str(), &st) == 0 &&
      st.st_dev == opened.device && st.st_ino == opened.inode) {
    return kStatusSuccess;
  }
  opened.root.reset();
  opened.directories.clear();
  NamespacePlace place = ChooseNamespace();
  UniqueFd root;
  NtStatus status = OpenRoot(place, &root);
  if (status != kStatusSuccess) return status;
  if (fstat(root.get(), &st) != 0) return StatusOfErrno(errno);
  opened.settings = settings;
  opened.path = place.path;
  opened.device = st.st_dev;
  opened.inode = st.st_ino;
  opened.root = std::make_shared<const UniqueFd>(std::move(root));
  ScheduleSweep(opened.path, opened.root);
  return kStatusSuccess;
}

// The object directory of `dirs` in the current namespace, and its path
// (with a closing '/').
NtStatus ObjectDirectory(const std::vector<std::wstring>& dirs, SharedFd* dir, std::string* path) {
  std::vector<std::string> encoded;
  std::string relative;
  for (const std::wstring& component : dirs) {
    encoded.push_back(EncodeComponent(component));
    relative += encoded.back() + "/";
  }
  OpenedNamespace& opened = Opened();
  std::lock_guard<std::mutex> guard(opened.lock);
  NtStatus status = HoldCurrentRoot(opened);
  if (status != kStatusSuccess) return status;
  auto found = opened.directories.find(relative);
  if (found == opened.directories.end()) {
    UniqueFd opening;
    status = OpenDirectories(opened.root->get(), dirs, encoded, &opening);
    if (status != kStatusSuccess) return status;
    // A program that names many directories keeps only some open.
    if (opened.directories.size() >= kMaxKeptDirectories) opened.directories.clear();
    found = opened.directories.emplace(relative, std::make_shared<const UniqueFd>(std::move(opening))).first;
  }
  *dir = found->second;
  *path = opened.path + "/" + relative;
  return kStatusSuccess;
}

// Mappings of object headers in this process, by file identity.
struct MappingCache {
  std::mutex lock;
  std::map<std::pair<dev_t, ino_t>, std::weak_ptr<HeaderMapping>> entries;
};

MappingCache& Mappings() {
  static MappingCache* cache = new MappingCache;
  return *cache;
}

std::shared_ptr<HeaderMapping> MapHeader(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return nullptr;
  MappingCache& cache = Mappings();
  std::lock_guard<std::mutex> guard(cache.lock);
  auto key = std::make_pair(st.st_dev, st.st_ino);
  auto found = cache.entries.find(key);
  if (found != cache.entries.end()) {
    if (std::shared_ptr<HeaderMapping> existing = found->second.lock()) return existing;
  }
  void* address = mmap(nullptr, kHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) return nullptr;
  auto mapping = std::make_shared<HeaderMapping>(static_cast<ObjectHeader*>(address), st.st_dev, st.st_ino);
  cache.entries[key] = mapping;
  return mapping;
}

// Keeps references alive until the process ends.
std::vector<std::shared_ptr<HeaderMapping>>& PinnedMappings() {
  static auto* pinned = new std::vector<std::shared_ptr<HeaderMapping>>;
  return *pinned;
}

void InitialiseHeader(ObjectHeader* header, ObjectType type, uint64_t pathHash, const CreateParams& params) {
  header->type = type;
  header->pathHash = pathHash;
  header->sectionSize = params.sectionSize;
  header->sectionProtection = params.protection;
  header->signaled.store(type == ObjectType::Event && params.initialState ? 1 : 0);
  header->manualReset = params.manualReset ? 1 : 0;
  header->futexWaiters.store(0);
  header->pollWaiters.store(0);
  header->ownerPid.store(0);
  header->ownerTid.store(0);
  header->recursion = 0;
  header->securityDescriptorSize = 0;
  {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&header->securityGuard, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  if (type == ObjectType::Mutex) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&header->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (params.initialState) {
      pthread_mutex_lock(&header->mutex);
      header->ownerPid.store(ThisProcessId());
      header->ownerTid.store(ThisThreadId());
      header->recursion = 1;
    }
  }
  // The magic goes last: a header with it is complete.
  __atomic_store_n(&header->magic, kMagic, __ATOMIC_RELEASE);
}

size_t PageSize() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

uint64_t RoundUpToPage(uint64_t value) {
  uint64_t page = PageSize();
  return (value + page - 1) / page * page;
}

uint64_t ObjectFileSize(ObjectType type, uint64_t sectionSize) {
  return kHeaderSize + (type == ObjectType::Section ? RoundUpToPage(sectionSize) : 0);
}

bool NeedsDoorbell(ObjectType type) { return type == ObjectType::Event || type == ObjectType::Mutex; }

// Gives an object file its size with every page reserved. A page of a
// sparse file is only found wanting when it is first touched through a
// mapping, which on a full file system raises SIGBUS; so the header is
// reserved before it is written, and a full file system is
// STATUS_DISK_FULL. A section's memory is committed when it is created, as
// a paging-file section is on Windows: a section that cannot be backed
// fails here rather than faulting later.
NtStatus ReserveObjectFile(int fd, ObjectType type, uint64_t sectionSize) {
  uint64_t size = ObjectFileSize(type, sectionSize);
  if (type == ObjectType::Section) {
    if (size > static_cast<uint64_t>(INT64_MAX) || ftruncate(fd, static_cast<off_t>(size)) != 0) {
      return kStatusSectionTooBig;
    }
    return posix_fallocate(fd, 0, static_cast<off_t>(size)) == 0 ? kStatusSuccess : kStatusNoMemory;
  }
  int error = posix_fallocate(fd, 0, static_cast<off_t>(size));
  return error == 0 ? kStatusSuccess : StatusOfErrno(error);
}

// Gives an unnamed object a memory file and a pipe for its doorbell.
NtStatus CreateUnnamed(ObjectType type, const CreateParams& params, std::unique_ptr<ObjectRef>* out) {
  auto ref = std::make_unique<ObjectRef>();
  ref->fd = memfd_create("winlayer-object", MFD_CLOEXEC);
  if (ref->fd < 0) return StatusOfErrno(errno);
  NtStatus status = ReserveObjectFile(ref->fd, type, params.sectionSize);
  if (status != kStatusSuccess) return status;
  ref->mapping = MapHeader(ref->fd);
  if (!ref->mapping) return kStatusNoMemory;
  if (NeedsDoorbell(type)) {
    int ends[2];
    if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return StatusOfErrno(errno);
    ref->doorbellRead = ends[0];
    ref->doorbellWrite = ends[1];
  }
  InitialiseHeader(ref->header(), type, 0, params);
  *out = std::move(ref);
  return kStatusSuccess;
}

// Finishes a reference to a live entry: maps its header, checks it and
// opens its doorbell.
NtStatus AttachToEntry(Entry entry, const std::string& path, uint64_t pathHash, const ObjectType* expected,
                       std::unique_ptr<ObjectRef>* out, ObjectType* actual) {
  auto ref = std::make_unique<ObjectRef>();
  ref->fd = entry.member.release();
  ref->path = path;
  struct stat st;
  if (fstat(ref->fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) < kHeaderSize) {
    return kStatusObjectTypeMismatch;
  }
  ref->mapping = MapHeader(ref->fd);
  if (!ref->mapping) return kStatusNoMemory;
  ObjectHeader* header = ref->header();
  if (__atomic_load_n(&header->magic, __ATOMIC_ACQUIRE) != kMagic || header->pathHash != pathHash) {
    return kStatusObjectNameCollision;
  }
  if (expected && header->type != *expected) return kStatusObjectTypeMismatch;
  if (actual) *actual = header->type;
  if (NeedsDoorbell(header->type)) {
    ref->doorbellRead = openat(entry.dir.get(), kDoorbell, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (ref->doorbellRead < 0) return errno == EMFILE || errno == ENFILE ? kStatusTooManyOpenedFiles
                                                                          : kStatusInsufficientResources;
    // Anything else in its place (a regular file is always readable) would
    // keep every waiter awake.
    if (fstat(ref->doorbellRead, &st) != 0 || !S_ISFIFO(st.st_mode)) return kStatusObjectNameCollision;
  }
  *out = std::move(ref);
  return kStatusSuccess;
}

// Where an object lives: its namespace directory and its entry's name there.
struct Location {
  SharedFd dir;
  std::string component; // the path's last component, encoded (a directory's name in dir)
  std::string entry;     // the entry's name in dir
  std::string fullPath;  // absolute path of the entry
  uint64_t pathHash = 0;
};

NtStatus Locate(const std::wstring& path, Location* where) {
  ParsedPath parsed;
  NtStatus status = ParsePath(path, &parsed);
  if (status != kStatusSuccess) return status;
  std::string directory;
  status = ObjectDirectory(parsed.directories, &where->dir, &directory);
  if (status != kStatusSuccess) return status;
  where->component = EncodeComponent(parsed.name);
  where->entry = EntryName(where->component);
  where->fullPath = directory + where->entry;
  where->pathHash = HashPath(path);
  return kStatusSuccess;
}

NtStatus OpenLocated(const Location& where, const ObjectType* expected, std::unique_ptr<ObjectRef>* out,
                     ObjectType* actual) {
  Entry entry;
  if (!OpenEntry(where.dir->get(), where.entry, &entry)) {
    return errno == ENOENT ? kStatusObjectNameNotFound : StatusOfErrno(errno);
  }
  return AttachToEntry(std::move(entry), where.fullPath, where.pathHash, expected, out, actual);
}

// Fills in a new object's entry: the member's size, the doorbell, the header.
NtStatus BuildObject(int dir, int member, ObjectType type, uint64_t pathHash, const CreateParams& params) {
  NtStatus status = ReserveObjectFile(member, type, params.sectionSize);
  if (status != kStatusSuccess) return status;
  if (NeedsDoorbell(type) && mkfifoat(dir, kDoorbell, 0600) != 0) return StatusOfErrno(errno);
  std::shared_ptr<HeaderMapping> mapping = MapHeader(member);
  if (!mapping) return kStatusNoMemory;
  InitialiseHeader(mapping->header(), type, pathHash, params);
  return kStatusSuccess;
}

// Holds an object's security guard (rule 7).
class SecurityGuard {
 public:
  explicit SecurityGuard(ObjectHeader* header) : header_(header) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += kGuardWaitMs / 1000;
    deadline.tv_nsec += (kGuardWaitMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    int result = pthread_mutex_clocklock(&header_->securityGuard, CLOCK_MONOTONIC, &deadline);
    if (result == EOWNERDEAD) {
      // A writer that died half-way left the size at 0: no descriptor stored.
      pthread_mutex_consistent(&header_->securityGuard);
      result = 0;
    }
    held_ = result == 0;
  }
  ~SecurityGuard() {
    if (held_) pthread_mutex_unlock(&header_->securityGuard);
  }
  SecurityGuard(const SecurityGuard&) = delete;
  SecurityGuard& operator=(const SecurityGuard&) = delete;
  bool held() const { return held_; }

 private:
  ObjectHeader* header_;
  bool held_ = false;
};

}  // namespace

HeaderMapping::~HeaderMapping() {
  MappingCache& cache = Mappings();
  {
    std::lock_guard<std::mutex> guard(cache.lock);
    auto found = cache.entries.find(std::make_pair(device_, inode_));
    if (found != cache.entries.end() && found->second.expired()) cache.entries.erase(found);
  }
  munmap(header_, kHeaderSize);
}

ObjectRef::~ObjectRef() {
  if (doorbellRead >= 0) close(doorbellRead);
  if (doorbellWrite >= 0) close(doorbellWrite);
  mapping.reset();
  if (fd < 0) return;
  // The last holder takes the entry apart, so that the namespace holds only
  // live objects.
  if (path.empty()) {
    close(fd);
  } else {
    ReleaseEntry(path, UniqueFd(fd));
  }
}

void ObjectRef::Ring() const {
  static const char kByte = 1;
  int target = doorbellWrite >= 0 ? doorbellWrite : doorbellRead;
  if (target < 0) return;
  // A full pipe already holds a wake-up for every waiter.
  RetryInterrupted([&] { return static_cast<int>(write(target, &kByte, 1)); });
}

void ObjectRef::DrainDoorbell() const {
  if (doorbellRead < 0) return;
  // A read that returns less than it asked for has emptied the pipe.
  char buffer[256];
  int got;
  do {
    got = RetryInterrupted([&] { return static_cast<int>(read(doorbellRead, buffer, sizeof buffer)); });
  } while (got == static_cast<int>(sizeof buffer));
}

int ObjectRef::OpenLockedDescriptor() const {
  // Reopening through /proc gives a new open file description, whose lock is
  // independent of the handle's.
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  int second = open(self.c_str(), O_RDWR | O_CLOEXEC);
  if (second < 0) return -1;
  // The handle's own lock keeps out every exclusive one, so this cannot wait.
  if (flock(second, LOCK_SH | LOCK_NB) != 0) {
    close(second);
    return -1;
  }
  return second;
}

void ObjectRef::PinMapping() const {
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  PinnedMappings().push_back(mapping);
  OpenLockedDescriptor();  // deliberately kept open until the process ends
}

int OpenNamespaceRoot(std::string* pathOut) {
  OpenedNamespace& opened = Opened();
  std::lock_guard<std::mutex> guard(opened.lock);
  NtStatus status = HoldCurrentRoot(opened);
  if (status != kStatusSuccess) {
    SetLastError(StatusToWin32(status));
    return -1;
  }
  if (pathOut) *pathOut = opened.path;
  int fd = fcntl(opened.root->get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) SetLastError(StatusToWin32(StatusOfErrno(errno)));
  return fd;
}

void RunPendingSweeps() {
  PendingSweeps& pending = Pending();
  if (!pending.any.load(std::memory_order_acquire)) return;
  std::vector<SharedFd> roots;
  {
    std::lock_guard<std::mutex> guard(pending.lock);
    roots.swap(pending.roots);
    pending.any.store(false, std::memory_order_relaxed);
  }
  for (const SharedFd& root : roots) SweepDirectory(root->get(), 0);
}

std::string EntryName(const std::string& encoded) { return encoded + kEntrySuffix; }

bool OpenEntry(int parent, const std::string& name, Entry* out) {
  Entry entry;
  entry.dir.reset(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!entry.dir) {
    if (errno == ENOTDIR) errno = ENOENT;
    return false;
  }
  entry.member.reset(OpenEntryMember(entry.dir.get()));
  if (!entry.member) {
    if (errno != ENOENT) return false;
    // Being taken apart (rule 4): help.
    TakeApart(parent, name, entry.dir.get());
    errno = ENOENT;
    return false;
  }
  // Nobody holds it: it died with its last holder (rule 6).
  if (flock(entry.member.get(), LOCK_EX | LOCK_NB) == 0) {
    TakeApart(parent, name, entry.dir.get());
    errno = ENOENT;
    return false;
  }
  // Somebody takes it apart (rule 2): help.
  if (flock(entry.member.get(), LOCK_SH | LOCK_NB) != 0) {
    TakeApart(parent, name, entry.dir.get());
    errno = ENOENT;
    return false;
  }
  // Taken apart between the open and the lock (rule 5).
  if (!StillLinked(entry.member.get())) {
    errno = ENOENT;
    return false;
  }
  *out = std::move(entry);
  return true;
}

NtStatus MakeEntry(int parent, const std::string& name, const std::function<NtStatus(int dir, int member)>& build,
                   Entry* out, bool* existed) {
  for (int attempt = 0; attempt < kMaxMakeAttempts; ++attempt) {
    if (OpenEntry(parent, name, out)) {
      *existed = true;
      return kStatusSuccess;
    }
    if (errno != ENOENT) return StatusOfErrno(errno);
    std::string temporary = PrivateName(kTemporaryPrefix);
    if (mkdirat(parent, temporary.c_str(), 0700) != 0) return StatusOfErrno(errno);
    Entry fresh;
    fresh.dir.reset(openat(parent, temporary.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fresh.dir) {
      fresh.member.reset(
          openat(fresh.dir.get(), kMember, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    NtStatus status = kStatusAccessDenied;
    int error = errno;
    bool locked =
        fresh.member && flock(fresh.member.get(), LOCK_SH | LOCK_NB) == 0 && StillLinked(fresh.member.get());
    if (locked) {
      status = build(fresh.dir.get(), fresh.member.get());
      if (status == kStatusSuccess && renameat(parent, temporary.c_str(), parent, name.c_str()) == 0) {
        *out = std::move(fresh);
        *existed = false;
        return kStatusSuccess;
      }
      error = errno;
    }
    // A sweep that took the entry for a dead maker's buries it (it holds the
    // member's lock until then): start again.
    bool buried = !fresh.dir || !StillNamed(parent, temporary, fresh.dir.get()) || (fresh.member && !locked);
    if (fresh.dir) TakeApart(parent, temporary, fresh.dir.get());
    if (buried) continue;
    if (!fresh.member) return StatusOfErrno(error);
    if (status != kStatusSuccess) return status;
    // Another entry has taken the name meanwhile (rule 3): open that one.
    if (error != ENOTEMPTY && error != EEXIST) return StatusOfErrno(error);
  }
  return kStatusInsufficientResources;
}

int OpenEntryMember(int dir) { return openat(dir, kMember, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }

void ReleaseEntry(const std::string& path, UniqueFd member) {
  // Rule 6: let go, then see whether anybody else still holds the entry.
  if (flock(member.get(), LOCK_UN) != 0 || flock(member.get(), LOCK_EX | LOCK_NB) != 0) return;
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return;
  std::string name = path.substr(slash + 1);
  UniqueFd parent(open(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd dir(parent ? openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1);
  if (!dir) return;
  // Only the entry of this very member is taken apart; the open member keeps
  // its inode number from being given to another file.
  struct stat mine, found;
  if (fstat(member.get(), &mine) != 0 || fstatat(dir.get(), kMember, &found, AT_SYMLINK_NOFOLLOW) != 0 ||
      mine.st_dev != found.st_dev || mine.st_ino != found.st_ino) {
    return;
  }
  TakeApart(parent.get(), name, dir.get());
}

NtStatus CreateObject(const std::wstring* path, ObjectType type, const CreateParams& params,
                      std::unique_ptr<ObjectRef>* out, bool* existed) {
  *existed = false;
  if (!path) return CreateUnnamed(type, params, out);
  Location where;
  NtStatus status = Locate(*path, &where);
  if (status != kStatusSuccess) return status;
  Entry entry;
  status = MakeEntry(
      where.dir->get(), where.entry,
      [&](int dir, int member) { return BuildObject(dir, member, type, where.pathHash, params); }, &entry, existed);
  if (status != kStatusSuccess) return status;
  return AttachToEntry(std::move(entry), where.fullPath, where.pathHash, &type, out, nullptr);
}

NtStatus CreateObjectDirectory(const std::wstring& path, bool* existed) {
  *existed = false;
  Location where;
  NtStatus status = Locate(path, &where);
  if (status != kStatusSuccess) return status;
  const char* name = where.component.c_str();
  if (mkdirat(where.dir->get(), name, 0700) == 0) return kStatusSuccess;
  if (errno != EEXIST) return StatusOfErrno(errno);
  // Only a directory may hold the name: the entries of objects have names of
  // their own, so anything else there is not the namespace's.
  UniqueFd there(openat(where.dir->get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!there) return kStatusAccessDenied;
  *existed = true;
  return kStatusSuccess;
}

NtStatus OpenObject(const std::wstring& path, ObjectType type, std::unique_ptr<ObjectRef>* out) {
  Location where;
  NtStatus status = Locate(path, &where);
  if (status != kStatusSuccess) return status;
  return OpenLocated(where, &type, out, nullptr);
}

NtStatus OpenAnyObject(const std::wstring& path, std::unique_ptr<ObjectRef>* out, ObjectType* type) {
  Location where;
  NtStatus status = Locate(path, &where);
  if (status != kStatusSuccess) return status;
  return OpenLocated(where, nullptr, out, type);
}

DWORD CurrentSessionId() {
  const char* chosen = getenv("WINLAYER_SESSION");
  if (chosen && *chosen) {
    char* end = nullptr;
    unsigned long value = strtoul(chosen, &end, 10);
    if (end && *end == '\0' && value <= 0xFFFFFFFFul) return static_cast<DWORD>(value);
  }
  return 1;
}

NtStatus Win32NameToPath(const wchar_t* name, std::wstring* path) {
  std::wstring_view rest(name);
  std::wstring directory = L"\\Sessions\\" + std::to_wstring(CurrentSessionId()) + L"\\BaseNamedObjects";
  if (rest.substr(0, 7) == L"Global\\") {
    directory = L"\\BaseNamedObjects";
    rest.remove_prefix(7);
  } else if (rest.substr(0, 6) == L"Local\\") {
    rest.remove_prefix(6);
  }
  if (rest.empty()) return kStatusObjectNameInvalid;
  // A name has no directories of its own.
  if (rest.find(L'\\') != std::wstring_view::npos) return kStatusObjectPathNotFound;
  *path = directory + L"\\" + std::wstring(rest);
  return kStatusSuccess;
}

namespace {

// Opens an object of any type and hands it to `use` under its security guard.
template <typename Use>
NtStatus WithGuardedObject(const std::wstring& path, Use use) {
  Location where;
  NtStatus status = Locate(path, &where);
  if (status != kStatusSuccess) return status;
  std::unique_ptr<ObjectRef> ref;
  status = OpenLocated(where, nullptr, &ref, nullptr);
  if (status != kStatusSuccess) return status;
  SecurityGuard guard(ref->header());
  if (!guard.held()) return kStatusSharingViolation;
  return use(*ref);
}

SecurityInfo ReadSecurity(const ObjectRef& ref) {
  SecurityInfo info;
  const ObjectHeader* header = ref.header();
  uint32_t size = header->securityDescriptorSize;
  info.descriptor.assign(header->securityDescriptor,
                         header->securityDescriptor + (size <= kMaxSecurityDescriptor ? size : 0));
  struct stat st;
  if (fstat(ref.fd, &st) == 0) {
    info.owner = st.st_uid;
    info.group = st.st_gid;
    info.mode = st.st_mode & 07777;
  }
  return info;
}

}  // namespace

NtStatus QuerySecurity(const std::wstring& path, SecurityInfo* info) {
  return WithGuardedObject(path, [info](ObjectRef& ref) {
    *info = ReadSecurity(ref);
    return kStatusSuccess;
  });
}

NtStatus UpdateSecurity(const std::wstring& path,
                        const std::function<bool(const SecurityInfo&, std::vector<uint8_t>*)>& update) {
  return WithGuardedObject(path, [&update](ObjectRef& ref) {
    std::vector<uint8_t> replacement;
    if (!update(ReadSecurity(ref), &replacement)) return kStatusSuccess;
    if (replacement.size() > kMaxSecurityDescriptor) return kStatusInsufficientResources;
    ObjectHeader* header = ref.header();
    // The size goes to 0 first: a writer killed half-way leaves no torn
    // descriptor behind, only none.
    __atomic_store_n(&header->securityDescriptorSize, 0, __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    memcpy(header->securityDescriptor, replacement.data(), replacement.size());
    __atomic_store_n(&header->securityDescriptorSize, static_cast<uint32_t>(replacement.size()), __ATOMIC_RELEASE);
    return kStatusSuccess;
  });
}

std::string EncodeComponent(std::wstring_view component) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string utf8 = ToUtf8(component);
  std::string encoded;
  encoded.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                 c == '-' || (c == '.' && i > 0);
    if (plain) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  if (encoded.size() > kMaxEncodedComponent) {
    char hash[24];
    snprintf(hash, sizeof hash, "~%016llx", static_cast<unsigned long long>(HashPath(component)));
    encoded.resize(kMaxEncodedComponent - 40);
    encoded += hash;
  }
  return encoded;
}

uint64_t HashPath(std::wstring_view path) {
  // FNV-1a over the code points.
  uint64_t hash = 0xcbf29ce484222325ull;
  for (wchar_t c : path) {
    uint32_t value = static_cast<uint32_t>(c);
    for (int shift = 0; shift < 32; shift += 8) {
      hash ^= (value >> shift) & 0xFF;
      hash *= 0x100000001b3ull;
    }
  }
  return hash;
}

}  // namespace winlayer::ob

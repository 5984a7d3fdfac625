#include "objects.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "identity.h"
#include "posix_call.h"
#include "text.h"

namespace winlayer::ob {
namespace {

constexpr uint32_t kMagic = 0x424F4C57;  // "WLOB"
constexpr char kLockFile[] = ".lock";
constexpr char kDoorbellSuffix[] = "~fifo";
constexpr size_t kMaxEncodedComponent = 200;
constexpr size_t kMaxPathChars = 32767;  // a UNICODE_STRING holds at most this many characters

// Says once per process and directory why the namespace was refused.
void ReportRefusal(const std::string& path, const std::string& reason) {
  static std::mutex lock;
  static std::set<std::string>* reported = new std::set<std::string>;
  std::lock_guard<std::mutex> guard(lock);
  if (reported->insert(path + reason).second) {
    fprintf(stderr, "winlayer: refusing object namespace %s: %s\n", path.c_str(), reason.c_str());
  }
}

// The namespace directory: WINLAYER_OBJECTS, else $XDG_RUNTIME_DIR/winlayer
// when the runtime directory is the user's own, else /dev/shm/winlayer-<uid>.
std::string NamespacePath() {
  const char* chosen = getenv("WINLAYER_OBJECTS");
  if (chosen && *chosen) return chosen;
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) {
    struct stat st;
    if (stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0 &&
        access(runtime, W_OK | X_OK) == 0) {
      return std::string(runtime) + "/winlayer";
    }
  }
  return "/dev/shm/winlayer-" + std::to_string(geteuid());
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

// Opens the directory chain of an object below the namespace root. Missing
// directories are made when `create` is set, or when they are fixed ones.
NtStatus OpenDirectories(int rootFd, const std::vector<std::wstring>& dirs, bool create, int* dirFd,
                         std::string* relative) {
  int current = dup(rootFd);
  if (current < 0) return kStatusInsufficientResources;
  relative->clear();
  for (size_t i = 0; i < dirs.size(); ++i) {
    std::string encoded = EncodeComponent(dirs[i]);
    int next = openat(current, encoded.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && (create || IsFixedDirectory(dirs, i + 1))) {
      if (mkdirat(current, encoded.c_str(), 0700) != 0 && errno != EEXIST) {
        close(current);
        return kStatusAccessDenied;
      }
      next = openat(current, encoded.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    close(current);
    if (next < 0) return errno == ENOENT || errno == ENOTDIR ? kStatusObjectPathNotFound : kStatusAccessDenied;
    current = next;
    *relative += encoded;
    *relative += '/';
  }
  *dirFd = current;
  return kStatusSuccess;
}

// Under the namespace lock: opens the object file when somebody holds it, and
// removes it (with its doorbell) when nobody does. The descriptor returned
// holds a shared lock. -1 with errno ENOENT when there is no live object.
int OpenLiveObjectFile(int dirFd, const std::string& file) {
  int fd = openat(dirFd, file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    unlinkat(dirFd, file.c_str(), 0);
    unlinkat(dirFd, (file + kDoorbellSuffix).c_str(), 0);
    close(fd);
    errno = ENOENT;
    return -1;
  }
  if (RetryInterrupted([&] { return flock(fd, LOCK_SH); }) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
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

// Gives an unnamed object a memory file and a pipe for its doorbell.
NtStatus CreateUnnamed(ObjectType type, const CreateParams& params, std::unique_ptr<ObjectRef>* out) {
  auto ref = std::make_unique<ObjectRef>();
  ref->fd = memfd_create("winlayer-object", MFD_CLOEXEC);
  if (ref->fd < 0) return kStatusInsufficientResources;
  uint64_t size = ObjectFileSize(type, params.sectionSize);
  if (ftruncate(ref->fd, static_cast<off_t>(size)) != 0) return kStatusNoMemory;
  if (type == ObjectType::Section && posix_fallocate(ref->fd, 0, static_cast<off_t>(size)) != 0) {
    return kStatusNoMemory;
  }
  ref->mapping = MapHeader(ref->fd);
  if (!ref->mapping) return kStatusNoMemory;
  if (NeedsDoorbell(type)) {
    int ends[2];
    if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return kStatusInsufficientResources;
    ref->doorbellRead = ends[0];
    ref->doorbellWrite = ends[1];
  }
  InitialiseHeader(ref->header(), type, 0, params);
  *out = std::move(ref);
  return kStatusSuccess;
}

// Finishes a reference to a live object file: maps its header, checks it and
// opens its doorbell. Takes ownership of `fd`.
NtStatus AttachToFile(int fd, int dirFd, const std::string& file, const std::string& path, uint64_t pathHash,
                      const ObjectType* expected, std::unique_ptr<ObjectRef>* out, ObjectType* actual) {
  auto ref = std::make_unique<ObjectRef>();
  ref->fd = fd;
  ref->path = path;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) < kHeaderSize) {
    return kStatusObjectTypeMismatch;
  }
  ref->mapping = MapHeader(fd);
  if (!ref->mapping) return kStatusNoMemory;
  ObjectHeader* header = ref->header();
  if (__atomic_load_n(&header->magic, __ATOMIC_ACQUIRE) != kMagic || header->pathHash != pathHash) {
    return kStatusObjectNameCollision;
  }
  if (expected && header->type != *expected) return kStatusObjectTypeMismatch;
  if (actual) *actual = header->type;
  if (NeedsDoorbell(header->type)) {
    ref->doorbellRead =
        openat(dirFd, (file + kDoorbellSuffix).c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (ref->doorbellRead < 0) return kStatusInsufficientResources;
  }
  *out = std::move(ref);
  return kStatusSuccess;
}

// Where an object lives: the namespace root and its directory, under the
// namespace lock, for the duration of one operation.
struct Location {
  std::string rootPath;
  int rootFd = -1;
  int dirFd = -1;
  std::string file;      // object file name in dirFd
  std::string fullPath;  // absolute path of the object file
  uint64_t pathHash = 0;
  std::unique_ptr<NamespaceLock> lock;
  ~Location() {
    lock.reset();
    if (dirFd >= 0) close(dirFd);
    if (rootFd >= 0) close(rootFd);
  }
};

NtStatus Locate(const std::wstring& path, bool create, Location* where) {
  ParsedPath parsed;
  NtStatus status = ParsePath(path, &parsed);
  if (status != kStatusSuccess) return status;
  where->rootFd = OpenNamespaceRoot(&where->rootPath);
  if (where->rootFd < 0) return kStatusAccessDenied;
  where->lock = std::make_unique<NamespaceLock>(where->rootFd);
  if (!where->lock->held()) return kStatusAccessDenied;
  std::string relative;
  status = OpenDirectories(where->rootFd, parsed.directories, create, &where->dirFd, &relative);
  if (status != kStatusSuccess) return status;
  where->file = EncodeComponent(parsed.name);
  where->fullPath = where->rootPath + "/" + relative + where->file;
  where->pathHash = HashPath(path);
  return kStatusSuccess;
}

NtStatus OpenLocated(Location& where, const ObjectType* expected, std::unique_ptr<ObjectRef>* out,
                     ObjectType* actual) {
  int fd = OpenLiveObjectFile(where.dirFd, where.file);
  if (fd < 0) return errno == ENOENT ? kStatusObjectNameNotFound : kStatusAccessDenied;
  return AttachToFile(fd, where.dirFd, where.file, where.fullPath, where.pathHash, expected, out, actual);
}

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
  if (fd >= 0) close(fd);
  if (path.empty() || fd < 0) return;
  // The last holder removes the name, so that the namespace holds only live
  // objects. Whoever holds a lock keeps the object; a probe under the
  // namespace lock tells whether anybody still does.
  std::string rootPath;
  int rootFd = OpenNamespaceRoot(&rootPath);
  if (rootFd < 0) return;
  if (path.compare(0, rootPath.size() + 1, rootPath + "/") == 0) {
    NamespaceLock lock(rootFd);
    int probe = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (probe >= 0) {
      if (flock(probe, LOCK_EX | LOCK_NB) == 0) {
        unlink(path.c_str());
        unlink((path + kDoorbellSuffix).c_str());
      }
      close(probe);
    }
  }
  close(rootFd);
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
  if (RetryInterrupted([&] { return flock(second, LOCK_SH); }) != 0) {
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

// Threads of this process take turns through a recursive mutex, and only the
// outermost holder takes the file lock: flock locks belong to open file
// descriptions, so a nested flock on a second descriptor would wait for
// ourselves (an object reference released while the lock is held cleans up
// under the same lock).
namespace {
std::recursive_mutex& ProcessNamespaceMutex() {
  static auto* mutex = new std::recursive_mutex;
  return *mutex;
}
thread_local int t_namespaceLockDepth = 0;
}  // namespace

NamespaceLock::NamespaceLock(int rootFd) {
  ProcessNamespaceMutex().lock();
  if (t_namespaceLockDepth++ > 0) {
    fd_ = kNested;
    return;
  }
  fd_ = openat(rootFd, kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ >= 0 && RetryInterrupted([&] { return flock(fd_, LOCK_EX); }) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

NamespaceLock::~NamespaceLock() {
  if (fd_ >= 0) close(fd_);  // releases the file lock
  --t_namespaceLockDepth;
  ProcessNamespaceMutex().unlock();
}

int OpenNamespaceRoot(std::string* pathOut) {
  std::string path = NamespacePath();
  if (pathOut) *pathOut = path;
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    ReportRefusal(path, std::string("cannot create it: ") + strerror(errno));
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ReportRefusal(path, errno == ELOOP || errno == ENOTDIR ? "it is a symbolic link or not a directory"
                                                           : std::string("cannot open it: ") + strerror(errno));
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  struct stat st;
  std::string reason;
  if (fstat(fd, &st) != 0) {
    reason = std::string("cannot examine it: ") + strerror(errno);
  } else if (st.st_uid != geteuid()) {
    reason = "it is owned by uid " + std::to_string(st.st_uid) + ", not by this user";
  } else if ((st.st_mode & 077) != 0) {
    char mode[16];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    reason = std::string("it is open to group or others (mode ") + mode + ")";
  }
  if (!reason.empty()) {
    close(fd);
    ReportRefusal(path, reason);
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  return fd;
}

NtStatus CreateObject(const std::wstring* path, ObjectType type, const CreateParams& params,
                      std::unique_ptr<ObjectRef>* out, bool* existed) {
  *existed = false;
  if (!path) return CreateUnnamed(type, params, out);
  Location where;
  NtStatus status = Locate(*path, true, &where);
  if (status != kStatusSuccess) return status;

  int fd = OpenLiveObjectFile(where.dirFd, where.file);
  if (fd >= 0) {
    *existed = true;
    return AttachToFile(fd, where.dirFd, where.file, where.fullPath, where.pathHash, &type, out, nullptr);
  }
  if (errno != ENOENT) return kStatusAccessDenied;

  fd = openat(where.dirFd, where.file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return kStatusAccessDenied;
  // From here on a failure leaves a file that nobody holds, which the next
  // look-up removes; it is removed at once all the same.
  auto fail = [&](NtStatus failure) {
    unlinkat(where.dirFd, where.file.c_str(), 0);
    unlinkat(where.dirFd, (where.file + kDoorbellSuffix).c_str(), 0);
    close(fd);
    return failure;
  };
  if (RetryInterrupted([&] { return flock(fd, LOCK_SH); }) != 0) return fail(kStatusAccessDenied);
  uint64_t size = ObjectFileSize(type, params.sectionSize);
  if (size > static_cast<uint64_t>(INT64_MAX) || ftruncate(fd, static_cast<off_t>(size)) != 0) {
    return fail(kStatusSectionTooBig);
  }
  // A section's memory is committed when it is created, as a paging-file
  // section is on Windows: a section that cannot be backed fails here rather
  // than faulting later.
  if (type == ObjectType::Section && posix_fallocate(fd, 0, static_cast<off_t>(size)) != 0) {
    return fail(kStatusNoMemory);
  }
  if (NeedsDoorbell(type)) {
    std::string doorbell = where.file + kDoorbellSuffix;
    unlinkat(where.dirFd, doorbell.c_str(), 0);
    if (mkfifoat(where.dirFd, doorbell.c_str(), 0600) != 0) return fail(kStatusInsufficientResources);
  }
  std::shared_ptr<HeaderMapping> mapping = MapHeader(fd);
  if (!mapping) return fail(kStatusNoMemory);
  InitialiseHeader(mapping->header(), type, where.pathHash, params);
  mapping.reset();
  std::unique_ptr<ObjectRef> ref;
  status = AttachToFile(fd, where.dirFd, where.file, where.fullPath, where.pathHash, &type, &ref, nullptr);
  if (status != kStatusSuccess) return status;
  *out = std::move(ref);
  return kStatusSuccess;
}

NtStatus OpenObject(const std::wstring& path, ObjectType type, std::unique_ptr<ObjectRef>* out) {
  Location where;
  NtStatus status = Locate(path, false, &where);
  if (status != kStatusSuccess) return status;
  return OpenLocated(where, &type, out, nullptr);
}

NtStatus OpenAnyObject(const std::wstring& path, std::unique_ptr<ObjectRef>* out, ObjectType* type) {
  Location where;
  NtStatus status = Locate(path, false, &where);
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

// Opens an object of any type and hands it to `use` while the namespace lock
// is held, which serialises the writers of its security descriptor.
template <typename Use>
NtStatus WithLockedObject(const std::wstring& path, Use use) {
  Location where;
  NtStatus status = Locate(path, false, &where);
  if (status != kStatusSuccess) return status;
  std::unique_ptr<ObjectRef> ref;
  status = OpenLocated(where, nullptr, &ref, nullptr);
  if (status != kStatusSuccess) return status;
  use(*ref);
  return kStatusSuccess;
}

}  // namespace

NtStatus QuerySecurity(const std::wstring& path, SecurityInfo* info) {
  return WithLockedObject(path, [info](ObjectRef& ref) {
    ObjectHeader* header = ref.header();
    uint32_t size = header->securityDescriptorSize;
    info->descriptor.assign(header->securityDescriptor,
                            header->securityDescriptor + (size <= kMaxSecurityDescriptor ? size : 0));
    struct stat st;
    if (fstat(ref.fd, &st) == 0) {
      info->owner = st.st_uid;
      info->group = st.st_gid;
      info->mode = st.st_mode & 07777;
    }
  });
}

NtStatus StoreSecurity(const std::wstring& path, const std::vector<uint8_t>& descriptor) {
  if (descriptor.size() > kMaxSecurityDescriptor) return kStatusInsufficientResources;
  return WithLockedObject(path, [&descriptor](ObjectRef& ref) {
    ObjectHeader* header = ref.header();
    memcpy(header->securityDescriptor, descriptor.data(), descriptor.size());
    header->securityDescriptorSize = static_cast<uint32_t>(descriptor.size());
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

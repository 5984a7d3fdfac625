// The security descriptors of named objects.
//
// Kernel objects keep theirs in the object's shared header (at most
// ob::kMaxSecurityDescriptor bytes; a larger one gives ERROR_NOT_ENOUGH_QUOTA).
// Files and directories keep theirs in the extended attribute
// "user.winlayer.security". Both are stored self-relative. An object without
// a stored descriptor has one derived from its POSIX owner and mode: owner
// S-1-22-1-<uid>, group S-1-22-2-<gid>, and a DACL that allows the owner,
// the group and Everyone what their permission bits allow, r, w and x being
// GENERIC_READ, GENERIC_WRITE and GENERIC_EXECUTE. A stored descriptor does
// not change the POSIX permissions.
//
// The SACL is two sets of entries: mandatory labels, read and replaced with
// LABEL_SECURITY_INFORMATION, and the other entries, read and replaced with
// SACL_SECURITY_INFORMATION. No privilege is needed for either.
#include <aclapi.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "ntstatus.h"
#include "objects.h"
#include "paths.h"
#include "posix_call.h"
#include "security_model.h"

namespace winlayer::security {
namespace {

constexpr char kSecurityAttribute[] = "user.winlayer.security";
constexpr size_t kMaxFileDescriptor = 64 * 1024;

// A named object whose descriptor is read and written.
struct Target {
  SE_OBJECT_TYPE type = SE_UNKNOWN_OBJECT_TYPE;
  std::wstring objectPath;  // kernel objects
  std::string filePath;     // files
};

DWORD FileError(int error, const std::string& path) {
  switch (error) {
    case ENOENT: {
      // A missing file in an existing directory, or a missing directory.
      size_t slash = path.find_last_of('/');
      if (slash == std::string::npos) return ERROR_FILE_NOT_FOUND;
      struct stat st;
      std::string parent = slash == 0 ? "/" : path.substr(0, slash);
      return stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    }
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOTSUP:
      return ERROR_NOT_SUPPORTED;
    case ENOSPC:
    case E2BIG:
    case EDQUOT:
      return ERROR_NOT_ENOUGH_QUOTA;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_GEN_FAILURE;
  }
}

DWORD LocateTarget(const wchar_t* name, SE_OBJECT_TYPE type, Target* target) {
  if (!name) return ERROR_INVALID_PARAMETER;
  target->type = type;
  if (type == SE_KERNEL_OBJECT) return StatusToWin32(ob::Win32NameToPath(name, &target->objectPath));
  if (type == SE_FILE_OBJECT) {
    target->filePath = ToPosixPath(name, false);
    return ERROR_SUCCESS;
  }
  return ERROR_INVALID_PARAMETER;
}

uint32_t RightsOfBits(mode_t mode, mode_t read, mode_t write, mode_t execute) {
  return ((mode & read) ? GENERIC_READ : 0) | ((mode & write) ? GENERIC_WRITE : 0) |
         ((mode & execute) ? GENERIC_EXECUTE : 0);
}

Descriptor DefaultDescriptor(uid_t owner, gid_t group, mode_t mode) {
  Descriptor descriptor;
  descriptor.control = SE_DACL_PRESENT;
  descriptor.owner = UnixUserSid(owner);
  descriptor.group = UnixGroupSid(group);
  const struct {
    Bytes sid;
    uint32_t rights;
  } grants[] = {
      {*descriptor.owner, RightsOfBits(mode, S_IRUSR, S_IWUSR, S_IXUSR)},
      {*descriptor.group, RightsOfBits(mode, S_IRGRP, S_IWGRP, S_IXGRP)},
      {MakeSid(1, {0}), RightsOfBits(mode, S_IROTH, S_IWOTH, S_IXOTH)},
  };
  Acl dacl;
  for (const auto& grant : grants) {
    if (!grant.rights) continue;
    Ace ace;
    ace.type = ACCESS_ALLOWED_ACE_TYPE;
    ace.mask = grant.rights;
    ace.sid = grant.sid;
    dacl.aces.push_back(std::move(ace));
  }
  descriptor.dacl = std::move(dacl);
  return descriptor;
}

// The descriptor of a kernel object: the stored one, or the default.
DWORD ObjectDescriptor(const ob::SecurityInfo& info, Descriptor* descriptor) {
  if (info.descriptor.empty()) {
    *descriptor = DefaultDescriptor(info.owner, info.group, info.mode);
    return ERROR_SUCCESS;
  }
  return ReadDescriptor(info.descriptor.data(), info.descriptor.size(), descriptor);
}

DWORD LoadDescriptor(const Target& target, Descriptor* descriptor) {
  if (target.type == SE_KERNEL_OBJECT) {
    ob::SecurityInfo info;
    NtStatus status = ob::QuerySecurity(target.objectPath, &info);
    if (status != kStatusSuccess) return StatusToWin32(status);
    return ObjectDescriptor(info, descriptor);
  }
  struct stat st;
  if (stat(target.filePath.c_str(), &st) != 0) return FileError(errno, target.filePath);
  Bytes stored(kMaxFileDescriptor);
  ssize_t size = getxattr(target.filePath.c_str(), kSecurityAttribute, stored.data(), stored.size());
  if (size < 0) {
    if (errno == ENODATA || errno == ENOTSUP) {
      *descriptor = DefaultDescriptor(st.st_uid, st.st_gid, st.st_mode);
      return ERROR_SUCCESS;
    }
    return errno == ERANGE ? ERROR_INVALID_SECURITY_DESCR : FileError(errno, target.filePath);
  }
  stored.resize(static_cast<size_t>(size));
  return ReadDescriptor(stored.data(), stored.size(), descriptor);
}

DWORD StoreFileDescriptor(const Target& target, const Bytes& bytes) {
  if (bytes.size() > kMaxFileDescriptor) return ERROR_NOT_ENOUGH_QUOTA;
  if (setxattr(target.filePath.c_str(), kSecurityAttribute, bytes.data(), bytes.size(), 0) != 0) {
    return FileError(errno, target.filePath);
  }
  return ERROR_SUCCESS;
}

bool IsLabel(const Ace& ace) { return ace.type == SYSTEM_MANDATORY_LABEL_ACE_TYPE; }

// The SACL entries that `info` names: labels, the others, or both.
Acl SaclPart(const Acl& sacl, SECURITY_INFORMATION info) {
  Acl part;
  part.revision = sacl.revision;
  for (const Ace& ace : sacl.aces) {
    if (IsLabel(ace) ? (info & LABEL_SECURITY_INFORMATION) : (info & SACL_SECURITY_INFORMATION)) {
      part.aces.push_back(ace);
    }
  }
  return part;
}

constexpr uint16_t kDaclControl =
    SE_DACL_PRESENT | SE_DACL_DEFAULTED | SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED | SE_DACL_AUTO_INHERIT_REQ;
constexpr uint16_t kSaclControl =
    SE_SACL_PRESENT | SE_SACL_DEFAULTED | SE_SACL_PROTECTED | SE_SACL_AUTO_INHERITED | SE_SACL_AUTO_INHERIT_REQ;

// The parts of a descriptor that `info` asks for.
Descriptor Select(const Descriptor& full, SECURITY_INFORMATION info) {
  Descriptor selected;
  if (info & OWNER_SECURITY_INFORMATION) {
    selected.owner = full.owner;
    selected.control |= full.control & SE_OWNER_DEFAULTED;
  }
  if (info & GROUP_SECURITY_INFORMATION) {
    selected.group = full.group;
    selected.control |= full.control & SE_GROUP_DEFAULTED;
  }
  if (info & DACL_SECURITY_INFORMATION) {
    selected.control |= full.control & kDaclControl;
    selected.dacl = full.dacl;
  }
  if (info & (SACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION)) {
    selected.control |= full.control & kSaclControl;
    if (full.sacl) selected.sacl = SaclPart(*full.sacl, info);
  }
  return selected;
}

void SetControl(Descriptor* descriptor, uint16_t bit, bool on) {
  descriptor->control = static_cast<uint16_t>(on ? (descriptor->control | bit) : (descriptor->control & ~bit));
}

// Reads an ACL argument; a null one stays absent.
DWORD ReadAclArgument(PACL acl, std::optional<Acl>* out) {
  if (!acl) return ERROR_SUCCESS;
  Acl read;
  if (ReadAcl(acl, kUnbounded, &read) != ERROR_SUCCESS) return ERROR_INVALID_ACL;
  *out = std::move(read);
  return ERROR_SUCCESS;
}

DWORD ReadSidArgument(PSID sid, std::optional<Bytes>* out) {
  if (!sid) return ERROR_INVALID_PARAMETER;
  size_t length = SidLength(sid, kMaxSidSize);
  if (!length) return ERROR_INVALID_SID;
  *out = Bytes(static_cast<const uint8_t*>(sid), static_cast<const uint8_t*>(sid) + length);
  return ERROR_SUCCESS;
}

// The parts that `info` names, taken from the arguments.
struct Changes {
  std::optional<Bytes> owner;
  std::optional<Bytes> group;
  std::optional<Acl> dacl;
  std::optional<Acl> sacl;
};

void ApplyChanges(const Changes& changes, SECURITY_INFORMATION info, Descriptor* descriptor) {
  if (info & OWNER_SECURITY_INFORMATION) {
    descriptor->owner = changes.owner;
    SetControl(descriptor, SE_OWNER_DEFAULTED, false);
  }
  if (info & GROUP_SECURITY_INFORMATION) {
    descriptor->group = changes.group;
    SetControl(descriptor, SE_GROUP_DEFAULTED, false);
  }
  if (info & DACL_SECURITY_INFORMATION) {
    descriptor->dacl = changes.dacl;  // absent: a null DACL
    SetControl(descriptor, SE_DACL_PRESENT, true);
    SetControl(descriptor, SE_DACL_DEFAULTED, false);
  }
  if (info & (PROTECTED_DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION)) {
    SetControl(descriptor, SE_DACL_PROTECTED, info & PROTECTED_DACL_SECURITY_INFORMATION);
  }
  if (info & (SACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION)) {
    // Labels first, then the other entries; each set from the arguments
    // when `info` names it, else as it was.
    Acl merged;
    SECURITY_INFORMATION all = SACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION;
    Acl kept = descriptor->sacl ? SaclPart(*descriptor->sacl, all & ~info) : Acl();
    Acl given = changes.sacl ? SaclPart(*changes.sacl, info) : Acl();
    merged.revision = std::max(kept.revision, given.revision);
    for (bool labels : {true, false}) {
      for (const Acl* source : {&kept, &given}) {
        for (const Ace& ace : source->aces) {
          if (IsLabel(ace) == labels) merged.aces.push_back(ace);
        }
      }
    }
    if ((descriptor->control & SE_SACL_PRESENT) || changes.sacl) {
      descriptor->sacl = std::move(merged);
      SetControl(descriptor, SE_SACL_PRESENT, true);
      SetControl(descriptor, SE_SACL_DEFAULTED, false);
    }
  }
  if (info & (PROTECTED_SACL_SECURITY_INFORMATION | UNPROTECTED_SACL_SECURITY_INFORMATION)) {
    SetControl(descriptor, SE_SACL_PROTECTED, info & PROTECTED_SACL_SECURITY_INFORMATION);
  }
}

// Serialises read-modify-write of a file's descriptor among this user's
// processes: an exclusive flock on the file itself, waited for a bounded
// time, so that a stopped process costs others a failed call, never a hang.
// A file that cannot be opened for reading is updated without it.
class FileUpdateLock {
 public:
  explicit FileUpdateLock(const std::string& path)
      : fd_(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)) {
    if (!fd_) return;
    timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int pause = 1; flock(fd_.get(), LOCK_EX | LOCK_NB) != 0; pause = pause < 32 ? pause * 2 : pause) {
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (errno != EWOULDBLOCK || (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 >=
                                      kFileLockWaitMs) {
        refused_ = true;
        return;
      }
      usleep(pause * 1000);
    }
  }
  bool refused() const { return refused_; }

 private:
  static constexpr int kFileLockWaitMs = 1000;
  UniqueFd fd_;
  bool refused_ = false;
};

}  // namespace
}  // namespace winlayer::security

using namespace winlayer::security;

DWORD WINAPI GetNamedSecurityInfoW(LPCWSTR pObjectName, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                                   PSID* ppsidOwner, PSID* ppsidGroup, PACL* ppDacl, PACL* ppSacl,
                                   PSECURITY_DESCRIPTOR* ppSecurityDescriptor) {
  if ((ppsidOwner || ppsidGroup || ppDacl || ppSacl) && !ppSecurityDescriptor) return ERROR_INVALID_PARAMETER;
  Target target;
  DWORD error = LocateTarget(pObjectName, ObjectType, &target);
  Descriptor full;
  if (error == ERROR_SUCCESS) error = LoadDescriptor(target, &full);
  if (error != ERROR_SUCCESS) return error;
  if (!ppSecurityDescriptor) return ERROR_SUCCESS;

  std::optional<Bytes> bytes = WriteDescriptor(Select(full, SecurityInfo));
  if (!bytes) return ERROR_INVALID_SECURITY_DESCR;
  void* copy = LocalCopy(bytes->data(), bytes->size());
  if (!copy) return ERROR_NOT_ENOUGH_MEMORY;
  *ppSecurityDescriptor = copy;
  auto* header = static_cast<SECURITY_DESCRIPTOR_RELATIVE*>(copy);
  auto at = [&](DWORD offset) { return offset ? static_cast<uint8_t*>(copy) + offset : nullptr; };
  if (ppsidOwner) *ppsidOwner = at(header->Owner);
  if (ppsidGroup) *ppsidGroup = at(header->Group);
  if (ppDacl) *ppDacl = reinterpret_cast<PACL>(at(header->Dacl));
  if (ppSacl) *ppSacl = reinterpret_cast<PACL>(at(header->Sacl));
  return ERROR_SUCCESS;
}

DWORD WINAPI SetNamedSecurityInfoW(LPWSTR pObjectName, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                                   PSID psidOwner, PSID psidGroup, PACL pDacl, PACL pSacl) {
  Changes changes;
  DWORD error = ERROR_SUCCESS;
  if (SecurityInfo & OWNER_SECURITY_INFORMATION) error = ReadSidArgument(psidOwner, &changes.owner);
  if (error == ERROR_SUCCESS && (SecurityInfo & GROUP_SECURITY_INFORMATION)) {
    error = ReadSidArgument(psidGroup, &changes.group);
  }
  if (error == ERROR_SUCCESS && (SecurityInfo & DACL_SECURITY_INFORMATION)) error = ReadAclArgument(pDacl, &changes.dacl);
  if (error == ERROR_SUCCESS && (SecurityInfo & (SACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION))) {
    error = ReadAclArgument(pSacl, &changes.sacl);
  }
  Target target;
  if (error == ERROR_SUCCESS) error = LocateTarget(pObjectName, ObjectType, &target);
  if (error != ERROR_SUCCESS) return error;

  if (ObjectType == SE_KERNEL_OBJECT) {
    auto update = [&](const winlayer::ob::SecurityInfo& info, Bytes* replacement) {
      Descriptor descriptor;
      error = ObjectDescriptor(info, &descriptor);
      if (error != ERROR_SUCCESS) return false;
      ApplyChanges(changes, SecurityInfo, &descriptor);
      std::optional<Bytes> bytes = WriteDescriptor(descriptor);
      if (!bytes || bytes->size() > winlayer::ob::kMaxSecurityDescriptor) {
        error = ERROR_NOT_ENOUGH_QUOTA;
        return false;
      }
      *replacement = std::move(*bytes);
      return true;
    };
    winlayer::NtStatus status = winlayer::ob::UpdateSecurity(target.objectPath, update);
    return status == winlayer::kStatusSuccess ? error : winlayer::StatusToWin32(status);
  }
  FileUpdateLock lock(target.filePath);
  if (lock.refused()) return ERROR_SHARING_VIOLATION;
  Descriptor descriptor;
  error = LoadDescriptor(target, &descriptor);
  if (error != ERROR_SUCCESS) return error;
  ApplyChanges(changes, SecurityInfo, &descriptor);
  std::optional<Bytes> bytes = WriteDescriptor(descriptor);
  if (!bytes) return ERROR_NOT_ENOUGH_QUOTA;
  return StoreFileDescriptor(target, *bytes);
}

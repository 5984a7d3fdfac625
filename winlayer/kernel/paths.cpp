#include "paths.h"

#include <windows.h>

#include <errno.h>
#include <limits.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <vector>

#include "posix_call.h"
#include "text.h"

namespace winlayer {
namespace {

// Links followed in one open, at most: the kernel's own bound for one lookup.
constexpr int kMaxLinksFollowed = 40;

// One line on stderr for each refused path and reason.
void ReportRefused(const char* what, const std::string& path, const std::string& reason) {
  static std::mutex lock;
  static std::set<std::string>* reported = new std::set<std::string>;
  std::lock_guard<std::mutex> guard(lock);
  if (reported->insert(path + reason).second) {
    fprintf(stderr, "winlayer: refusing %s %s: %s\n", what, path.c_str(), reason.c_str());
  }
}

// The error of a file that is not there: ERROR_PATH_NOT_FOUND when a
// directory on the way is missing, else ERROR_FILE_NOT_FOUND.
DWORD MissingFileError(int directory, const std::string& relative) {
  size_t slash = relative.rfind('/');
  if (slash == std::string::npos || slash == 0) return ERROR_FILE_NOT_FOUND;
  struct stat st;
  return fstatat(directory, relative.substr(0, slash).c_str(), &st, 0) == 0 ? ERROR_FILE_NOT_FOUND
                                                                              : ERROR_PATH_NOT_FOUND;
}

// Keeps what an open gave when it is a regular file (whose O_NONBLOCK, which
// kept the open from waiting at a FIFO, changes nothing); anything else is
// closed and refused as Windows refuses a file it cannot open as one: a
// directory with ERROR_ACCESS_DENIED, a FIFO, a socket or a device with
// ERROR_CANT_ACCESS_FILE (Windows' answer for such files of other systems).
int KeepRegularFile(int fd) {
  if (fd < 0) {
    SetLastError(errno == ENXIO ? ERROR_CANT_ACCESS_FILE : ErrnoToWin32(errno));
    return -1;
  }
  struct stat st = {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    DWORD error = S_ISDIR(st.st_mode) ? ERROR_ACCESS_DENIED : ERROR_CANT_ACCESS_FILE;
    close(fd);
    SetLastError(error);
    return -1;
  }
  return fd;
}

// The flags of every open of a file: no wait at a FIFO, no controlling
// terminal taken, nothing passed to programs started later.
int FileOpenFlags(int flags) { return flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC; }

// Opens a path with no symbolic link anywhere on it; -1 with ELOOP when
// there is one, and with ENOSYS or EPERM where the system has no openat2.
int OpenWithoutLinks(int directory, const std::string& relative, int flags, mode_t mode) {
  open_how how = {};
  how.flags = static_cast<uint64_t>(FileOpenFlags(flags));
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS;
  return static_cast<int>(syscall(SYS_openat2, directory, relative.c_str(), &how, sizeof how));
}

// The components of a path, the first last.
void PushComponents(const std::string& path, std::vector<std::string>* pending) {
  std::vector<std::string> components;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    components.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  pending->insert(pending->end(), components.rbegin(), components.rend());
}

// Opens a path one component at a time, so that each symbolic link on the
// way is looked at before it is followed: only a link that belongs to this
// user or to root is, since a process with other rights than the user who
// planted a link (root with the user's HOME) must not be sent elsewhere by
// it. Another's link is refused with ERROR_ACCESS_DENIED and a line on
// stderr. Nothing but a regular file is ever opened.
int OpenThroughLinks(int directory, const std::string& relative, int flags, mode_t mode) {
  auto fail = [](DWORD error) {
    SetLastError(error);
    return -1;
  };
  bool fromRoot = !relative.empty() && relative[0] == '/';
  UniqueFd current(fromRoot ? open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                   : directory == AT_FDCWD ? open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                           : fcntl(directory, F_DUPFD_CLOEXEC, 0));
  if (!current) return fail(ErrnoToWin32(errno));
  std::vector<std::string> pending;
  PushComponents(relative, &pending);
  int linksFollowed = 0;
  while (!pending.empty()) {
    std::string name = pending.back();
    pending.pop_back();
    bool last = pending.empty();
    if (name.empty() || name == ".") {
      if (last) return fail(ERROR_ACCESS_DENIED);  // the path names a directory
      continue;
    }
    struct stat st;
    if (fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT && last && (flags & O_CREAT)) {
        return KeepRegularFile(openat(current.get(), name.c_str(), FileOpenFlags(flags) | O_NOFOLLOW, mode));
      }
      return fail(errno == ENOENT ? (last ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND) : ErrnoToWin32(errno));
    }
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != geteuid() && st.st_uid != 0) {
        ReportRefused("the symbolic link", name + " on the way to " + relative,
                      "it belongs to uid " + std::to_string(st.st_uid) + ", neither to this user nor to root");
        return fail(ERROR_ACCESS_DENIED);
      }
      // A new file is never made through a link, as open(2) makes none.
      if (last && (flags & O_CREAT) && (flags & O_EXCL)) return fail(ERROR_FILE_EXISTS);
      if (++linksFollowed > kMaxLinksFollowed) return fail(ERROR_CANT_RESOLVE_FILENAME);
      char target[PATH_MAX];
      ssize_t length = readlinkat(current.get(), name.c_str(), target, sizeof target);
      if (length <= 0 || length == static_cast<ssize_t>(sizeof target)) return fail(ERROR_CANT_RESOLVE_FILENAME);
      std::string followed(target, static_cast<size_t>(length));
      if (followed[0] == '/') {
        current.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!current) return fail(ErrnoToWin32(errno));
      }
      PushComponents(followed, &pending);
      continue;
    }
    if (last) {
      if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? ERROR_ACCESS_DENIED : ERROR_CANT_ACCESS_FILE);
      return KeepRegularFile(openat(current.get(), name.c_str(), FileOpenFlags(flags) | O_NOFOLLOW, mode));
    }
    if (!S_ISDIR(st.st_mode)) return fail(ERROR_PATH_NOT_FOUND);
    // A link put in its place since the look is not followed.
    UniqueFd next(openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrnoToWin32(errno));
    current = std::move(next);
  }
  return fail(ERROR_ACCESS_DENIED);
}

// The drive's root directory, created when missing and opened when it is
// safe to use (see OpenablePath); -1 with the last error set otherwise.
int OpenDriveRoot(char letter) {
  std::string path = DriveDirectory(letter);
  if (path.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return -1;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) MakePrivateDirectories(path);
  return OpenPrivateDirectory(path, "drive directory");
}

}  // namespace

int MakePrivateDirectories(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0700);
  }
  return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST ? 0 : errno;
}

int OpenPrivateDirectory(const std::string& path, const char* what) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  std::string reason;
  struct stat st;
  // A process out of descriptors or memory refuses nothing: it cannot look.
  if (fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOMEM)) {
    SetLastError(errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_TOO_MANY_OPEN_FILES);
    return -1;
  }
  if (fd < 0) {
    reason = errno == ELOOP || errno == ENOTDIR ? "it is a symbolic link or not a directory"
                                                : std::string("cannot open it: ") + strerror(errno);
  } else if (fstat(fd, &st) != 0) {
    reason = std::string("cannot examine it: ") + strerror(errno);
  } else if (st.st_uid != geteuid()) {
    reason = "it is owned by uid " + std::to_string(st.st_uid) + ", not by this user";
  } else if ((st.st_mode & 077) != 0) {
    char mode[16];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    reason = std::string("it is open to group or others (mode ") + mode + ")";
  }
  if (reason.empty()) return fd;
  if (fd >= 0) close(fd);
  ReportRefused(what, path, reason);
  SetLastError(ERROR_ACCESS_DENIED);
  return -1;
}

DWORD ErrnoToWin32(int error) {
  switch (error) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:  // past the file-size limit (SIGXFSZ is set aside at start)
      return ERROR_DISK_FULL;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case ELOOP:
      return ERROR_CANT_RESOLVE_FILENAME;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case EPIPE:
    case ECONNREFUSED:
    case ENOTCONN:
    case ECONNRESET:
      return ERROR_BROKEN_PIPE;
    case EAGAIN:
      return ERROR_SEM_TIMEOUT;
    case EMSGSIZE:
      return ERROR_BAD_LENGTH;
    default:
      return ERROR_GEN_FAILURE;
  }
}

int OpenFileAt(int directory, const std::string& relative, int flags, mode_t mode) {
  int fd = OpenWithoutLinks(directory, relative, flags, mode);
  if (fd < 0 && (errno == ELOOP || errno == ENOSYS || errno == EPERM)) {
    return OpenThroughLinks(directory, relative, flags, mode);
  }
  if (fd < 0 && errno == ENOENT) {
    SetLastError(MissingFileError(directory, relative));
    return -1;
  }
  return KeepRegularFile(fd);
}

std::string HomeDirectory() {
  const char* home = getenv("HOME");
  if (home && *home) return home;
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  passwd entry;
  passwd* found = nullptr;
  int error;
  while ((error = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (error != 0 || !found || !found->pw_dir || found->pw_dir[0] != '/') return "";
  return found->pw_dir;
}

std::string DriveDirectory(char letter) {
  std::string base;
  if (const char* drives = getenv("WINLAYER_DRIVES"); drives && *drives) {
    base = drives;
  } else {
    std::string home = HomeDirectory();
    if (home.empty()) return "";
    base = home + "/.local/share/winlayer/drives";
  }
  return base + "/" + letter;
}

SplitPath SplitWindowsPath(const wchar_t* path) {
  std::wstring text(path ? path : L"");
  SplitPath split;
  if (text.size() >= 2 && text[1] == L':' && ((text[0] >= L'a' && text[0] <= L'z') || (text[0] >= L'A' && text[0] <= L'Z'))) {
    split.drive = static_cast<char>(AsciiLower(text[0]));
    size_t start = 2;
    while (start < text.size() && (text[start] == L'\\' || text[start] == L'/')) ++start;
    text.erase(0, start);
  }
  for (wchar_t& c : text) {
    if (c == L'\\') c = L'/';
  }
  split.rest = ToPosixBytes(text);
  if (split.drive && split.rest.empty()) split.rest = ".";
  return split;
}

std::string ToPosixPath(const wchar_t* path, bool createDrive) {
  SplitPath split = SplitWindowsPath(path);
  if (!split.drive) return split.rest;
  std::string drive = DriveDirectory(split.drive);
  if (drive.empty()) return "";
  if (createDrive) MakePrivateDirectories(drive);
  return drive + "/" + split.rest;
}

OpenablePath::~OpenablePath() {
  if (directory_ >= 0) close(directory_);
}

bool OpenablePath::Resolve(const SplitPath& path) {
  if (directory_ >= 0) close(directory_);
  directory_ = AT_FDCWD;
  relative_ = path.rest;
  if (!path.drive) return true;
  directory_ = OpenDriveRoot(path.drive);
  if (directory_ < 0) {
    directory_ = AT_FDCWD;
    return false;
  }
  return true;
}

}  // namespace winlayer

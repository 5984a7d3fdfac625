// Windows file paths as POSIX paths, and the directories behind drive
// letters.
#pragma once

#include <windows.h>

#include <fcntl.h>
#include <sys/types.h>

#include <string>

namespace winlayer {

// Opens a directory that must be private to this user: owned by the user,
// closed to group and others, and not a symbolic link. Returns its
// descriptor, or -1 with ERROR_ACCESS_DENIED set when it is refused; one
// line on stderr, once per directory and reason, says why (`what` names the
// directory's role, as "object namespace"). A process out of descriptors or
// memory gets ERROR_TOO_MANY_OPEN_FILES or ERROR_NOT_ENOUGH_MEMORY instead,
// without a line.
int OpenPrivateDirectory(const std::string& path, const char* what);

// Makes a directory and its parents, private to the user (mode 0700) where
// they are new. Returns 0 when the directory is there, else the errno of
// its mkdir.
int MakePrivateDirectories(const std::string& path);

// The Win32 error code of a failed file or socket call's errno.
DWORD ErrnoToWin32(int error);

// Opens the regular file `relative` below `directory` (AT_FDCWD, or a
// drive's root) with the open(2) `flags` and `mode`, as CreateFileW and
// _wfopen open files. Never waits: anything but a regular file is refused
// without being opened where a look can tell (a FIFO, a socket, a device:
// ERROR_CANT_ACCESS_FILE; a directory: ERROR_ACCESS_DENIED). A symbolic link
// on the way is followed only when it belongs to this user or to root;
// another user's is refused with ERROR_ACCESS_DENIED (one line on stderr
// says which). Returns the descriptor (close-on-exec), or -1 with the last
// error set.
int OpenFileAt(int directory, const std::string& relative, int flags, mode_t mode);

// The user's home directory: HOME, or when HOME is unset or empty the one
// the password database gives for this user; empty when there is none.
std::string HomeDirectory();

// The directory that stands for a drive letter (lower case): WINLAYER_DRIVES/c,
// by default <home>/.local/share/winlayer/drives/c. Empty when there is no
// home directory: no shared directory ever stands in for it.
std::string DriveDirectory(char letter);

// A Windows path split into its drive letter (lower case; 0 when it has
// none) and the rest as a POSIX path: backslashes become slashes, and with a
// drive the rest is relative to the drive's root ("." for the root itself;
// "c:name" is relative to the drive's current directory, its root here).
// "\\.\" device paths are not files and are left to their callers.
struct SplitPath {
  char drive = 0;
  std::string rest;
};
SplitPath SplitWindowsPath(const wchar_t* path);

// The whole POSIX path of a Windows path; empty when its drive has no
// directory. The drive's directory is created when `createDrive` is set.
std::string ToPosixPath(const wchar_t* path, bool createDrive);

// A Windows path ready for the *at calls: the drive's root directory, opened
// and checked, with the rest relative to it; AT_FDCWD and the path itself
// for a path without a drive. The root is created (mode 0700, with its
// parents) when missing, and it must belong to this user, be closed to group
// and others and not be a symbolic link, as the object namespace must: then
// nobody else can have planted anything inside it, and the symbolic links
// within it are the user's own, followed as any others.
class OpenablePath {
 public:
  OpenablePath() = default;
  ~OpenablePath();
  OpenablePath(const OpenablePath&) = delete;
  OpenablePath& operator=(const OpenablePath&) = delete;

  // False with the last error set: ERROR_ACCESS_DENIED for a refused root
  // (one line on stderr says why), ERROR_PATH_NOT_FOUND when the drive has
  // no directory.
  bool Resolve(const SplitPath& path);
  int directory() const { return directory_; }
  const char* relative() const { return relative_.c_str(); }

 private:
  int directory_ = AT_FDCWD;
  std::string relative_;
};

}  // namespace winlayer

// _wfopen: files opened by their Windows path; the runtime's calls on
// their descriptors.
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wchar.h>

#include <string>

#include <windows.h>

#include "paths.h"
#include "text.h"

namespace {

// The last path this thread split: a program that logs opens the same file
// for every line.
struct SplitCache {
  std::wstring windows;
  winlayer::SplitPath split;
};
thread_local SplitCache t_lastPath;

const winlayer::SplitPath& SplitOf(const wchar_t* filename) {
  SplitCache& last = t_lastPath;
  if (last.windows != filename) {
    last.split = winlayer::SplitWindowsPath(filename);
    last.windows = filename;
  }
  return last.split;
}

// The open(2) flags of a runtime mode: "r", "w" or "a", "+" for both
// directions, "x" with "w" for a file that must not exist yet. The other
// letters of the runtime (b, t, c, n, N, S, R, T, D) and "ccs=" change
// nothing here: files are written as the bytes given. -1 for a mode the
// runtime refuses.
int OpenFlags(const wchar_t* mode) {
  int flags;
  switch (mode[0]) {
    case L'r':
      flags = O_RDONLY;
      break;
    case L'w':
      flags = O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case L'a':
      flags = O_WRONLY | O_CREAT | O_APPEND;
      break;
    default:
      return -1;
  }
  for (const wchar_t* p = mode + 1; *p && *p != L','; ++p) {
    if (*p == L'+') flags = (flags & ~O_WRONLY) | O_RDWR;
    if (*p == L'x' && mode[0] == L'w') flags |= O_EXCL;
  }
  return flags | O_CLOEXEC;
}

// The errno of a failed open's Win32 error, as the runtime maps them; a
// code it does not list is EINVAL.
int ErrnoOfWin32(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_FILENAME_EXCED_RANGE:
      return ENOENT;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_NOT_ENOUGH_MEMORY:
      return ENOMEM;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
      return ENOSPC;
    default:
      return EINVAL;
  }
}

}  // namespace

extern "C" FILE* _wfopen(const wchar_t* filename, const wchar_t* mode) {
  int flags = filename && mode ? OpenFlags(mode) : -1;
  if (flags < 0) {
    errno = EINVAL;
    return nullptr;
  }
  winlayer::OpenablePath where;
  if (!where.Resolve(SplitOf(filename))) {
    errno = ErrnoOfWin32(GetLastError());
    return nullptr;
  }
  // A new file gets what fopen gives it: 0666 less the umask.
  int fd = winlayer::OpenFileAt(where.directory(), where.relative(), flags, 0666);
  if (fd < 0) {
    errno = ErrnoOfWin32(GetLastError());
    return nullptr;
  }
  const char* streamMode = (flags & O_RDWR) ? (mode[0] == L'r' ? "r+" : mode[0] == L'w' ? "w+" : "a+")
                                            : (mode[0] == L'r' ? "r" : mode[0] == L'w' ? "w" : "a");
  FILE* file = fdopen(fd, streamMode);
  if (!file) {
    int error = errno;
    close(fd);
    errno = error;
  }
  return file;
}

extern "C" int _fileno(FILE* stream) {
  if (!stream) {
    errno = EINVAL;
    return -1;
  }
  return fileno(stream);
}

extern "C" long long _filelengthi64(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    errno = EBADF;
    return -1;
  }
  return static_cast<long long>(st.st_size);
}

extern "C" int _chsize_s(int fd, long long size) {
  if (size < 0) {
    errno = EINVAL;
    return EINVAL;
  }
  if (ftruncate(fd, static_cast<off_t>(size)) == 0) return 0;
  // A descriptor open for reading only is refused as the runtime refuses it.
  int error = errno == EINVAL ? EACCES : errno == EFBIG ? ENOSPC : errno;
  errno = error;
  return error;
}

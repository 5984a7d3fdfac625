// _wfopen: files opened by their Windows path; the runtime's calls on
// their descriptors.
#include <errno.h>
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

// The last path this thread translated: a program that logs opens the same
// file for every line. Paths with a drive letter depend on the environment
// (WINLAYER_DRIVES, HOME), which is part of the key.
struct TranslatedPath {
  std::wstring windows;
  std::string environment;
  std::string posix;
};
thread_local TranslatedPath t_lastPath;

bool HasDriveLetter(const wchar_t* path) {
  return path[0] != L'\0' && path[1] == L':' && ((path[0] | 0x20) >= L'a' && (path[0] | 0x20) <= L'z');
}

const std::string& PosixPathOf(const wchar_t* filename) {
  std::string environment;
  if (HasDriveLetter(filename)) {
    const char* drives = getenv("WINLAYER_DRIVES");
    const char* home = getenv("HOME");
    environment = std::string(drives ? drives : "") + '\n' + (home ? home : "");
  }
  TranslatedPath& last = t_lastPath;
  if (last.windows != filename || last.environment != environment) {
    last.posix = winlayer::ToPosixPath(filename, true);
    last.windows = filename;
    last.environment = std::move(environment);
  }
  return last.posix;
}

}  // namespace

extern "C" FILE* _wfopen(const wchar_t* filename, const wchar_t* mode) {
  if (!filename || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  // The runtime's "t" (text) and "ccs=" flags have no meaning here: files are
  // written as the bytes given. "e": nothing is inherited across exec.
  char posixMode[16];
  size_t length = 0;
  for (const wchar_t* p = mode; *p && *p != L',' && length < sizeof posixMode - 2; ++p) {
    if (*p != L't') posixMode[length++] = static_cast<char>(*p);
  }
  posixMode[length++] = 'e';
  posixMode[length] = '\0';
  return fopen(PosixPathOf(filename).c_str(), posixMode);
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

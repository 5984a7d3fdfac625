#include "paths.h"

#include <windows.h>

#include <errno.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <vector>

#include "text.h"

namespace winlayer {
namespace {

// Makes a directory and its parents, private to the user where it is new.
void MakeDirectories(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0700);
  }
  mkdir(path.c_str(), 0700);
}

// One line on stderr for each refused directory and reason.
void ReportRefusedDirectory(const char* what, const std::string& path, const std::string& reason) {
  static std::mutex lock;
  static std::set<std::string>* reported = new std::set<std::string>;
  std::lock_guard<std::mutex> guard(lock);
  if (reported->insert(path + reason).second) {
    fprintf(stderr, "winlayer: refusing %s %s: %s\n", what, path.c_str(), reason.c_str());
  }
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
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) MakeDirectories(path);
  return OpenPrivateDirectory(path, "drive directory");
}

}  // namespace

int OpenPrivateDirectory(const std::string& path, const char* what) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  std::string reason;
  struct stat st;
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
  ReportRefusedDirectory(what, path, reason);
  SetLastError(ERROR_ACCESS_DENIED);
  return -1;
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
  if (createDrive) MakeDirectories(drive);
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

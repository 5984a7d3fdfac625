#include "paths.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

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

}  // namespace

std::string DriveDirectory(char letter) {
  std::string base;
  if (const char* drives = getenv("WINLAYER_DRIVES"); drives && *drives) {
    base = drives;
  } else {
    const char* home = getenv("HOME");
    base = std::string(home && *home ? home : "/tmp") + "/.local/share/winlayer/drives";
  }
  return base + "/" + letter;
}

std::string ToPosixPath(const wchar_t* path, bool createDrive) {
  std::wstring text(path ? path : L"");
  std::string prefix;
  if (text.size() >= 2 && text[1] == L':' && ((text[0] >= L'a' && text[0] <= L'z') || (text[0] >= L'A' && text[0] <= L'Z'))) {
    prefix = DriveDirectory(static_cast<char>(AsciiLower(text[0])));
    if (createDrive) MakeDirectories(prefix);
    text.erase(0, 2);
    // "c:name" is relative to the drive's current directory, its root here.
    if (text.empty() || (text[0] != L'\\' && text[0] != L'/')) prefix += '/';
  }
  for (wchar_t& c : text) {
    if (c == L'\\') c = L'/';
  }
  return prefix + ToUtf8(text);
}

}  // namespace winlayer

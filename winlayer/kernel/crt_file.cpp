// _wfopen: files opened by their Windows path.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>

#include <windows.h>

#include "paths.h"
#include "text.h"

extern "C" FILE* _wfopen(const wchar_t* filename, const wchar_t* mode) {
  if (!filename || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  std::string narrowMode = winlayer::ToUtf8(mode);
  // The runtime's "t" (text) and "ccs=" flags have no meaning here: files are
  // written as the bytes given. "b" is accepted by fopen as it is.
  std::string posixMode;
  for (char c : narrowMode) {
    if (c == ',') break;
    if (c != 't') posixMode += c;
  }
  posixMode += 'e';  // close on exec: nothing is inherited
  std::string path = winlayer::ToPosixPath(filename, true);
  return fopen(path.c_str(), posixMode.c_str());
}

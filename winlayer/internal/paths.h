// Windows file paths as POSIX paths.
#pragma once

#include <string>

namespace winlayer {

// Backslashes become slashes; a drive prefix such as "c:" names the
// directory WINLAYER_DRIVES/c, by default $HOME/.local/share/winlayer/drives/c,
// which is created when `createDrive` is set. "\\.\" device paths are not
// files and are left to their callers.
std::string ToPosixPath(const wchar_t* path, bool createDrive);

// The directory that stands for a drive letter (lower case).
std::string DriveDirectory(char letter);

}  // namespace winlayer

// Shell folders: the user's Documents and application-data directories.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <wchar.h>

#include <fstream>
#include <string>

#include <shlobj.h>

#include "paths.h"
#include "text.h"

namespace {

std::string XdgDirectory(const char* variable, const char* fallback) {
  const char* value = getenv(variable);
  if (value && *value == '/') return value;
  std::string home = winlayer::HomeDirectory();
  return home.empty() ? "" : home + "/" + fallback;
}

// XDG_DOCUMENTS_DIR from user-dirs.dirs: a line such as
// XDG_DOCUMENTS_DIR="$HOME/Documents", with $HOME as the only expansion.
std::string DocumentsDirectory() {
  std::ifstream dirs(XdgDirectory("XDG_CONFIG_HOME", ".config") + "/user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_DOCUMENTS_DIR=";
  while (std::getline(dirs, line)) {
    if (line.compare(0, key.size(), key) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.compare(0, 5, "$HOME") == 0) value = winlayer::HomeDirectory() + value.substr(5);
    if (!value.empty() && value[0] == '/') return value;
  }
  std::string home = winlayer::HomeDirectory();
  return home.empty() ? "" : home + "/Documents";
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

extern "C" HRESULT WINAPI SHGetFolderPathW(HWND, int csidl, HANDLE, DWORD dwFlags, LPWSTR pszPath) {
  if (!pszPath || dwFlags > SHGFP_TYPE_DEFAULT) return E_INVALIDARG;
  std::string folder;
  switch (csidl & ~CSIDL_FLAG_MASK) {
    case CSIDL_PERSONAL:
      folder = DocumentsDirectory();
      break;
    case CSIDL_APPDATA:
      folder = XdgDirectory("XDG_CONFIG_HOME", ".config");
      break;
    case CSIDL_LOCAL_APPDATA:
      folder = XdgDirectory("XDG_DATA_HOME", ".local/share");
      break;
    default:
      return E_INVALIDARG;
  }
  if ((csidl & CSIDL_FLAG_CREATE) && !folder.empty()) mkdir(folder.c_str(), 0700);
  // A folder that does not exist is a failure, as on Windows.
  if (!IsDirectory(folder)) return E_FAIL;
  std::wstring wide = winlayer::FromPosixBytes(folder);
  // The buffer holds MAX_PATH characters; a longer path cannot be given.
  if (wide.size() >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  wmemcpy(pszPath, wide.c_str(), wide.size() + 1);
  return S_OK;
}

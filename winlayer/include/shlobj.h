// Shell folders.
#pragma once

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CSIDL_PERSONAL 0x0005
#define CSIDL_MYDOCUMENTS CSIDL_PERSONAL
#define CSIDL_APPDATA 0x001A
#define CSIDL_LOCAL_APPDATA 0x001C
#define CSIDL_FLAG_CREATE 0x8000
#define CSIDL_FLAG_MASK 0xFF00

typedef enum {
  SHGFP_TYPE_CURRENT = 0,
  SHGFP_TYPE_DEFAULT = 1,
} SHGFP_TYPE;

// The path of a shell folder, at most MAX_PATH characters with the
// terminator. Here the Documents folder is the user's XDG documents
// directory, or $HOME/Documents; the application-data folders are
// $XDG_CONFIG_HOME and $XDG_DATA_HOME (or their defaults).
HRESULT WINAPI SHGetFolderPathW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPWSTR pszPath);

#ifdef __cplusplus
}
#endif

// The mirror window's class name and title.
#pragma once

#include <windows.h>

#include <string>

inline constexpr wchar_t kMirrorWindowClass[] = L"CorvalightSkyglassWindowClass";

// The title of the mirror window: the class name, for a non-zero instance
// followed by the instance id.
extern std::wstring g_windowTitle;

// Whether `hwnd` is a live mirror window with the title `title`, that is a
// running mirror of that instance. The class alone does not tell the
// instance, and the handle of a window that has gone may be another's now.
inline bool IsMirrorWindow(HWND hwnd, const wchar_t* title) {
  if (!hwnd || !IsWindow(hwnd)) return false;
  wchar_t text[64];
  if (GetClassNameW(hwnd, text, 64) == 0 || wcscmp(text, kMirrorWindowClass) != 0) return false;
  return GetWindowTextW(hwnd, text, 64) > 0 && wcscmp(text, title) == 0;
}

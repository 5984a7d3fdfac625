// The mirror window's class name and title.
#pragma once

#include <string>

inline constexpr wchar_t kMirrorWindowClass[] = L"CorvalightSkyglassWindowClass";

// The title of the mirror window: the class name, for a non-zero instance
// followed by the instance id.
extern std::wstring g_windowTitle;

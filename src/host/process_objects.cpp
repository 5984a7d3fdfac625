// The process-wide objects with static lifetime. They are defined here, in
// one translation unit, because only there does C++ fix the order of
// construction: the logger first (it must exist before anything reports),
// then the window title, then the default section; destruction runs in the
// reverse order.
#include "../log/debug_print.h"
#include "../window/window_title.h"

CDebugPrint g_debugPrint;
std::wstring g_windowTitle = kMirrorWindowClass;

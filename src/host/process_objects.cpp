// The process-wide objects with static lifetime. They are defined here, in
// one translation unit, because only there does C++ fix the order of
// construction: the logger first (it must exist before anything reports),
// then the window title, then the default section; destruction runs in the
// reverse order.
#include "../channel/object_names.h"
#include "../channel/shared_section.h"
#include "../log/debug_print.h"
#include "../window/window_title.h"

CDebugPrint g_debugPrint;
std::wstring g_windowTitle = kMirrorWindowClass;
CSharedSection g_sharedSection(kDefaultSectionName, kControlBlockBytes);

namespace {

// Every process creates and maps the default section at once, whatever
// instance it is later given. A failure is reported to a logger that is not
// initialised yet, so it goes nowhere.
const bool g_defaultSectionCreated = (g_sharedSection.CreateOrOpen(false), true);

}  // namespace

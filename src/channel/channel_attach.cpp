/*
 * Binds the mirror to one instance's control block and its two events, chosen by g_instanceId.
 * AttachChannel first settles which section g_sharedSection holds, then takes g_controlBlock from
 * its view, and opens the events last. An event that fails to open is logged and its global stays
 * null.
 */
#include "channel_attach.h"

#include "../host/start_up.h"
#include "../log/debug_print.h"
#include "../window/window_title.h"
#include "object_names.h"
#include "shared_section.h"

MirrorControlBlock* g_controlBlock = nullptr;
HANDLE g_newCommandEvent = nullptr;
HANDLE g_readyForCommandEvent = nullptr;

namespace {

// The default rectangle of instance 0.
constexpr int32_t kDefaultX = 300;
constexpr int32_t kDefaultY = 300;
constexpr int32_t kDefaultWidth = 640;
constexpr int32_t kDefaultHeight = 480;

HANDLE OpenInstanceEvent(const wchar_t* format, DWORD access, const char* what) {
  HANDLE event = OpenEventW(access, FALSE, FormatTemp(format, g_instanceId));
  if (!event) {
    // Read before any logging, since later calls may overwrite the thread's last error.
    DWORD error = GetLastError();
    g_debugPrint.m_severity = SeverityError;
    g_debugPrint << "[MIRROR]" << " Failed " << what << " : " << error;
    g_debugPrint.EndLine();
  }
  return event;
}

}  // namespace

void AttachChannel() {
  if (g_instanceId != 0) {
    g_windowTitle = FormatTemp(kInstanceTitleFormat, g_instanceId);
    CSharedSection instanceSection(FormatTemp(kInstanceSectionFormat, g_instanceId), kControlBlockBytes);
    instanceSection.OpenInPackage(L"");
    // Whether or not the open succeeded, the instance's section takes the
    // default one's place and the default one is closed.
    g_sharedSection.Swap(instanceSection);
    instanceSection.Close();
    // Taken only after the swap: before it, view() would belong to the default section that is now
    // closed.
    g_controlBlock = static_cast<MirrorControlBlock*>(g_sharedSection.view());
  } else {
    g_controlBlock = static_cast<MirrorControlBlock*>(g_sharedSection.view());
    // Only instance 0 writes a starting rectangle; other ids keep what their section already
    // holds.
    if (g_controlBlock) {
      WriteField(g_controlBlock, &MirrorControlBlock::x, kDefaultX);
      WriteField(g_controlBlock, &MirrorControlBlock::y, kDefaultY);
      WriteField(g_controlBlock, &MirrorControlBlock::width, kDefaultWidth);
      WriteField(g_controlBlock, &MirrorControlBlock::height, kDefaultHeight);
    }
  }
  g_newCommandEvent = OpenInstanceEvent(kNewCommandEventFormat, SYNCHRONIZE, "OpenEvent new command");
  // SetEvent needs EVENT_MODIFY_STATE; the new-command handle, opened with SYNCHRONIZE alone, can
  // only be waited on.
  g_readyForCommandEvent =
      OpenInstanceEvent(kReadyForCommandEventFormat, SYNCHRONIZE | EVENT_MODIFY_STATE, "OpenEvent ready command");
}

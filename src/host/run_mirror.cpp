#include "run_mirror.h"

#include <windows.h>

#include "../channel/channel_attach.h"
#include "../log/debug_print.h"
#include "../window/mirror_window.h"
#include "command_loop.h"

namespace {

// The end of the main sequence, after a quit or without a control block:
// both events and the log mutex are closed; everything else goes when the
// process ends.
void ShutDown() {
  if (g_newCommandEvent) {
    CloseHandle(g_newCommandEvent);
    g_newCommandEvent = nullptr;
  }
  if (g_readyForCommandEvent) {
    CloseHandle(g_readyForCommandEvent);
    g_readyForCommandEvent = nullptr;
  }
  g_debugPrint.Close();
}

}  // namespace

int32_t RunMirror() {
  AttachChannel();
  // The window and the command loop use the record without a test. Without
  // one (its section could not be opened or mapped; the error line has been
  // written) the process ends as after a quit.
  if (g_controlBlock) {
    ReportAnotherMirror();
    CreateMirrorWindow();
    RunCommandLoop();
  }
  ShutDown();
  return 0;
}

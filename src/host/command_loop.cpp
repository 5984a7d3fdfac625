#include "command_loop.h"

#include <windows.h>

#include "../channel/channel_attach.h"
#include "../log/debug_print.h"
#include "../window/mirror_window.h"

namespace {

// QS_ALLINPUT in its Windows 8 form: key, mouse move and button, posted
// messages, timer, paint, sent messages, hot keys, raw input, touch and
// pointer; QS_ALLPOSTMESSAGE is not part of it.
constexpr DWORD kWakeMask = 0x1CFF;
// QS_ALLINPUT as systems before Windows 8 know it: without touch and
// pointer input, which they refuse with ERROR_INVALID_PARAMETER.
constexpr DWORD kWakeMaskBeforeWindows8 = 0x04FF;

// Empties the queue; false when the quit message was taken.
bool PumpMessages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) return false;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return true;
}

}  // namespace

void RunCommandLoop() {
  DWORD wakeMask = kWakeMask;
  for (;;) {
    HANDLE newCommand = g_newCommandEvent;
    DWORD count = newCommand ? 1 : 0;
    DWORD result = MsgWaitForMultipleObjects(count, &newCommand, FALSE, INFINITE, wakeMask);
    if (result == WAIT_FAILED && wakeMask != kWakeMaskBeforeWindows8 && GetLastError() == ERROR_INVALID_PARAMETER) {
      // The running system does not know every bit of the mask: from now on
      // the wait uses the mask it knows, instead of failing at once forever.
      wakeMask = kWakeMaskBeforeWindows8;
      continue;
    }
    if (result == WAIT_OBJECT_0 + count) {
      if (!PumpMessages()) return;
    } else if (count == 0 || result != WAIT_OBJECT_0) {
      // A failed wait is repeated at once.
      continue;
    } else {
      ExecuteCommand();
    }
  }
}

void ExecuteCommand() {
  int32_t command = ReadField(g_controlBlock, &MirrorControlBlock::command);
  HWND window = PublishedWindow();
  switch (static_cast<MirrorCommand>(command)) {
    case MirrorCommand::Quit:
      PostQuitMessage(0);
      break;
    case MirrorCommand::Move: {
      int32_t x = ReadField(g_controlBlock, &MirrorControlBlock::param1);
      int32_t y = ReadField(g_controlBlock, &MirrorControlBlock::param2);
      WriteField(g_controlBlock, &MirrorControlBlock::x, x);
      WriteField(g_controlBlock, &MirrorControlBlock::y, y);
      // The window procedure publishes the position when the window moves.
      // A place beyond the coordinates the system carries is cut to the
      // nearest one; when the window already stands there, nothing changes
      // and no message comes, so the block is given the window's own place.
      uint32_t reports = g_positionReports;
      RECT placed;
      if (SetWindowPos(window, HWND_TOP, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER) && g_positionReports == reports &&
          GetWindowRect(window, &placed)) {
        WriteField(g_controlBlock, &MirrorControlBlock::x, static_cast<int32_t>(placed.left));
        WriteField(g_controlBlock, &MirrorControlBlock::y, static_cast<int32_t>(placed.top));
      }
      break;
    }
    case MirrorCommand::Resize: {
      int32_t width = ReadField(g_controlBlock, &MirrorControlBlock::param1);
      int32_t height = ReadField(g_controlBlock, &MirrorControlBlock::param2);
      WriteField(g_controlBlock, &MirrorControlBlock::width, width);
      WriteField(g_controlBlock, &MirrorControlBlock::height, height);
      SetWindowPos(window, HWND_TOP, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER);
      break;
    }
    case MirrorCommand::Show:
      ShowWindow(window, ReadShowFlag(g_controlBlock) ? SW_SHOW : SW_HIDE);
      break;
    default:
      // A code that names no command does nothing and is acknowledged.
      break;
  }
  // Acknowledged after every command, also when the window calls failed.
  if (!SetEvent(g_readyForCommandEvent)) {
    DWORD error = GetLastError();
    g_debugPrint.m_severity = SeverityError;
    g_debugPrint << "[MIRROR]" << " Failed " << "SetEvent" << " : " << error;
    g_debugPrint.EndLine();
  }
}

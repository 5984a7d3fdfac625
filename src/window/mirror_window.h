// The mirror window: its class, creation, and the window procedure that
// paints it, publishes its position, runs the watchdog and follows drags.
#pragma once

#include <windows.h>

#include <cstdint>

#include "window_title.h"

// Drag state, used by the window procedure alone.
extern bool g_dragActive;
extern int32_t g_dragLeft;   // the window's left edge as last placed by the drag
extern int32_t g_dragTop;    // the window's top edge as last placed by the drag
extern int32_t g_dragGrabX;  // the cursor's client position when the drag began
extern int32_t g_dragGrabY;

// Writes an error line when the control block names the window of a
// running mirror of this instance: two mirrors would each take some of the
// instance's commands. The start goes on.
void ReportAnotherMirror();

// How many position changes (WM_WINDOWPOSCHANGED) the window procedure has
// published in the block so far.
extern uint32_t g_positionReports;

// Registers the class, creates and shows the window at the control block's
// rectangle, publishes its handle in the block and starts the watchdog.
void CreateMirrorWindow();

LRESULT CALLBACK MirrorWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// The window whose handle stands in the control block.
HWND PublishedWindow();

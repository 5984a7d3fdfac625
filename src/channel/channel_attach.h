// Binding the process to its instance's record and events.
#pragma once

#include <windows.h>

#include "control_block.h"

// The record in use; null when the section in use has no view.
extern MirrorControlBlock* g_controlBlock;
// The instance's events; null when opening them failed.
extern HANDLE g_newCommandEvent;
extern HANDLE g_readyForCommandEvent;

// For a non-zero instance: takes the instance's title and section in place
// of the default ones. For instance 0: writes the default rectangle into the
// default section. Then opens the instance's two events.
void AttachChannel();

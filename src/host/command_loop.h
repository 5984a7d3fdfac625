// The process's only loop: window messages and commands.
#pragma once

// Waits for window messages and the new-command event until the quit
// message has been taken.
void RunCommandLoop();

// Carries out the command that stands in the control block and sets the
// ready-for-command event.
void ExecuteCommand();

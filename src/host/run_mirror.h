// The main sequence: channel, window, command loop, shutdown.
#pragma once

#include <cstdint>

// Runs the process after start-up; returns its exit code, always 0.
int32_t RunMirror();

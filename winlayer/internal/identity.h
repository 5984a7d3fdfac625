// The calling process's and thread's ids, cached: both are asked for on
// every mutex operation, and each would otherwise be a system call.
#pragma once

#include <sys/types.h>

namespace winlayer {

pid_t ThisProcessId();
pid_t ThisThreadId();

}  // namespace winlayer

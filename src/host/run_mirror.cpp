#include "run_mirror.h"

int32_t RunMirror() { return 0; }

// Windows, classes, messages and input.
#pragma once
#include <windef.h>

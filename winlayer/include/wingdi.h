// GDI: device contexts, brushes, regions.
#pragma once
#include <windef.h>

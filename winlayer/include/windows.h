// The Win32 API as this platform layer provides it.
#pragma once

#include <winnt.h>
#include <windef.h>
#include <winerror.h>
#include <winbase.h>
#include <winnls.h>
#include <wincon.h>
#include <wingdi.h>
#include <winuser.h>
#include <winlayer/crt.h>

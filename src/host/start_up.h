// Start-up: the instance handle, the command line and the log.
#pragma once

#include <windows.h>

#include <cstdint>

extern HINSTANCE g_hInstance;
extern int32_t g_instanceId;
extern bool g_noDebugFile;

// Reads "/id <n>" and "/nodebugfile" from the process's command line into
// g_instanceId and g_noDebugFile.
void ParseCommandLine();

// The same for a given command line (the program's path first).
void ParseCommandLineText(LPCWSTR commandLine);

// A signed decimal number: leading white space and one sign allowed, digits
// up to the first other character, no digits give 0, values outside the
// 32-bit range give the nearest limit.
int32_t ParseInstanceId(const wchar_t* text);

// The log file's path: "\Corvalight.txt" in the Documents folder, or in "c:"
// when that folder cannot be found or its path leaves no room for the name.
void BuildLogPath(wchar_t (&path)[MAX_PATH]);

// Initialises g_debugPrint with the product word, the log path and the
// module tag of this instance.
void StartLog();

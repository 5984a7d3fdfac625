// Extras of the Microsoft C runtime that Windows programs use, with the same
// results as on Windows.
#pragma once

#include <stdarg.h>
#include <stdio.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bounded wide formatting with the runtime's legacy wide conventions: in a wide
// format %s takes a wide string and %S a narrow one (widened byte by byte).
// At most `count` characters are stored; the result is the number stored, or
// -1 when the output did not fit. A terminator is stored only when it fits.
int _vsnwprintf(wchar_t* buffer, size_t count, const wchar_t* format, va_list args);
int _snwprintf(wchar_t* buffer, size_t count, const wchar_t* format, ...);

// Opens a file by its Windows path: backslashes separate components and a
// drive prefix such as "c:" names a per-user directory.
FILE* _wfopen(const wchar_t* filename, const wchar_t* mode);

// The descriptor of a stream, or -1 with errno EINVAL for a null stream.
int _fileno(FILE* stream);

// Comparison that ignores the case of ASCII letters.
int _wcsicmp(const wchar_t* a, const wchar_t* b);
int _wcsnicmp(const wchar_t* a, const wchar_t* b, size_t count);
int _stricmp(const char* a, const char* b);

#ifdef __cplusplus
}
#endif

// Extras of the Microsoft C runtime that Windows programs use, with the same
// results as on Windows.
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bounded wide formatting with the runtime's legacy wide conventions: in a wide
// format %s takes a wide string and %S a narrow one (widened byte by byte).
// At most `count` characters are stored; the result is the number stored, or
// -1 when the output did not fit. A terminator is stored only when it fits.
// These are the runtime's non-secure functions: a character after '%' that
// is no conversion is copied to the output, and %n stores the number of
// characters so far. A null format, or a null buffer with a count, gives -1
// and errno EINVAL.
int _vsnwprintf(wchar_t* buffer, size_t count, const wchar_t* format, va_list args);
int _snwprintf(wchar_t* buffer, size_t count, const wchar_t* format, ...);

// The handler that the runtime's secure functions call when they are handed
// an invalid parameter. None of the functions here calls it.
typedef void (*_invalid_parameter_handler)(const wchar_t* expression, const wchar_t* function, const wchar_t* file,
                                           unsigned int line, uintptr_t reserved);
// Installs a handler (nullptr: the default one); returns the one installed before.
_invalid_parameter_handler _set_invalid_parameter_handler(_invalid_parameter_handler handler);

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

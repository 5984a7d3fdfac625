// Text leaves the process as UTF-16LE (files, mailslot messages), whatever
// the width of wchar_t on the platform.
#pragma once

#include <cstddef>
#include <cstdint>

// Encodes a null-terminated wide text as UTF-16LE bytes into `out`, which
// holds `capacity` bytes. Stops before a code unit, or a surrogate pair, that
// would not fit whole.
// Returns the number of bytes written (no terminator).
size_t EncodeUtf16Le(const wchar_t* text, uint8_t* out, size_t capacity);

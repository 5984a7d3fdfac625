// Text conversions for the tools' output, independent of the width of
// wchar_t.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// UTF-16LE bytes to UTF-8. An odd last byte is dropped; unpaired surrogates
// become U+FFFD.
std::string Utf16LeToUtf8(const uint8_t* bytes, size_t size);

// Wide text (UTF-16 or UTF-32 wchar_t) to UTF-8.
std::string WideToUtf8(const std::wstring& text);

// UTF-8 to wide text; invalid bytes become U+FFFD.
std::wstring Utf8ToWide(const std::string& text);

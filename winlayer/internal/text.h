// Conversions between wide text (UTF-32 wchar_t here), UTF-8 and UTF-16.
#pragma once

#include <string>
#include <string_view>

namespace winlayer {

// Wide text to UTF-8. Code points that are not valid become U+FFFD.
std::string ToUtf8(std::wstring_view text);
std::string ToUtf8(const wchar_t* text);

// UTF-8 to wide text. Invalid sequences become U+FFFD.
std::wstring FromUtf8(std::string_view text);

// POSIX byte strings (paths, environment values) as wide text and back:
// UTF-8, with each byte that is not part of valid UTF-8 carried as the lone
// surrogate U+DC80..U+DCFF, so that any byte string survives the round trip
// (a file name that is not UTF-8 can still be opened).
std::wstring FromPosixBytes(std::string_view bytes);
std::string ToPosixBytes(std::wstring_view text);

// Wide text to UTF-16 code units; characters beyond the BMP become pairs.
std::u16string ToUtf16(std::wstring_view text);

// UTF-16 code units to wide text; unpaired surrogates become U+FFFD.
std::wstring FromUtf16(std::u16string_view text);

// ASCII-only case folding, as the comparisons of names on Windows do it for
// the characters that matter here.
wchar_t AsciiLower(wchar_t c);

}  // namespace winlayer

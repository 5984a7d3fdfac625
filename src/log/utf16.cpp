#include "utf16.h"

#include <wchar.h>

namespace {

bool IsHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

size_t EncodeUtf16Le(const wchar_t* text, uint8_t* out, size_t capacity) {
  // Most text is in the BMP: one code unit per character, in two loops the
  // compiler can vectorise.
  size_t length = wcsnlen(text, capacity / 2);
  // Where wchar_t is 16-bit, text beyond the BMP is already in surrogate
  // pairs: a cut between the two units of a pair leaves the pair out.
  if (length > 0 && IsHighSurrogate(text[length - 1]) && IsLowSurrogate(text[length])) --length;
  uint32_t beyond = 0;
  for (size_t i = 0; i < length; ++i) beyond |= static_cast<uint32_t>(text[i]) & 0xFFFF0000u;
  if (beyond == 0) {
    for (size_t i = 0; i < length; ++i) {
      uint32_t c = static_cast<uint32_t>(text[i]);
      out[2 * i] = static_cast<uint8_t>(c);
      out[2 * i + 1] = static_cast<uint8_t>(c >> 8);
    }
    return 2 * length;
  }

  uint8_t* at = out;
  uint8_t* end = out + (capacity & ~static_cast<size_t>(1));
  for (const wchar_t* p = text; *p && at != end; ++p) {
    uint32_t c = static_cast<uint32_t>(*p);
    // Where wchar_t is 32-bit, characters beyond the BMP become a surrogate
    // pair, and values beyond Unicode the replacement character.
    if (sizeof(wchar_t) == 4 && c > 0xFFFF) {
      if (c > 0x10FFFF) {
        c = 0xFFFD;
      } else {
        if (end - at < 4) break;
        c -= 0x10000;
        uint32_t high = 0xD800 | (c >> 10);
        at[0] = static_cast<uint8_t>(high);
        at[1] = static_cast<uint8_t>(high >> 8);
        at += 2;
        c = 0xDC00 | (c & 0x3FF);
      }
    }
    at[0] = static_cast<uint8_t>(c);
    at[1] = static_cast<uint8_t>(c >> 8);
    at += 2;
  }
  return static_cast<size_t>(at - out);
}

#include "utf16.h"

namespace {

size_t PutUnit(uint16_t unit, uint8_t* out, size_t at) {
  out[at] = static_cast<uint8_t>(unit & 0xFF);
  out[at + 1] = static_cast<uint8_t>(unit >> 8);
  return at + 2;
}

}  // namespace

size_t EncodeUtf16Le(const wchar_t* text, uint8_t* out, size_t capacity) {
  size_t at = 0;
  for (const wchar_t* p = text; *p; ++p) {
    uint32_t c = static_cast<uint32_t>(*p);
    if constexpr (sizeof(wchar_t) == 2) {
      // Already UTF-16 code units.
      if (at + 2 > capacity) break;
      at = PutUnit(static_cast<uint16_t>(c), out, at);
    } else if (c >= 0x10000 && c <= 0x10FFFF) {
      if (at + 4 > capacity) break;
      c -= 0x10000;
      at = PutUnit(static_cast<uint16_t>(0xD800 | (c >> 10)), out, at);
      at = PutUnit(static_cast<uint16_t>(0xDC00 | (c & 0x3FF)), out, at);
    } else {
      if (at + 2 > capacity) break;
      at = PutUnit(c > 0x10FFFF ? 0xFFFD : static_cast<uint16_t>(c), out, at);
    }
  }
  return at;
}

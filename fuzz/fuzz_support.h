// Helpers shared by the fuzz targets: checks that stop the run with a
// message, and text made from the fuzzer's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// A broken invariant: libFuzzer keeps the input that caused the abort.
#define FUZZ_CHECK(condition)                                                              \
  do {                                                                                     \
    if (!(condition)) {                                                                    \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

namespace fuzz {

// Bytes read as UTF-8 where they form it (up to four bytes, so anything up
// to 0x1FFFFF comes out, beyond Unicode too); every other byte stands for
// itself. Embedded zeros stay.
inline std::wstring WideFromBytes(const uint8_t* data, size_t size) {
  std::wstring text;
  size_t i = 0;
  while (i < size) {
    uint8_t lead = data[i];
    size_t extra = lead >= 0xF0 && lead < 0xF8 ? 3 : lead >= 0xE0 && lead < 0xF0 ? 2 : lead >= 0xC0 && lead < 0xE0 ? 1 : 0;
    uint32_t value = extra == 3 ? lead & 0x07u : extra == 2 ? lead & 0x0Fu : extra == 1 ? lead & 0x1Fu : lead;
    bool whole = extra > 0 && i + extra < size;
    for (size_t k = 1; whole && k <= extra; ++k) {
      if ((data[i + k] & 0xC0) != 0x80) {
        whole = false;
      } else {
        value = value << 6 | (data[i + k] & 0x3Fu);
      }
    }
    if (extra > 0 && !whole) {
      value = lead;
      extra = 0;
    }
    text += static_cast<wchar_t>(value);
    i += 1 + extra;
  }
  return text;
}

inline std::wstring WideFromBytes(const std::string& bytes) {
  return WideFromBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Text up to its first zero, as a C string would be read.
template <typename Text>
Text UpToNull(const Text& text) {
  size_t end = text.find(typename Text::value_type(0));
  return end == Text::npos ? text : text.substr(0, end);
}

// Narrow text widened byte by byte, as the log and the formatter do.
inline std::wstring WidenBytes(const std::string& text) {
  std::wstring wide;
  for (char c : text) wide += static_cast<wchar_t>(static_cast<unsigned char>(c));
  return wide;
}

}  // namespace fuzz

/*
 * Converts wide strings, one code point to a wchar_t, to and from UTF-8, UTF-16 and raw POSIX
 * bytes. The UTF-8 and UTF-16 conversions put U+FFFD in place of malformed input, so they can lose
 * data. The POSIX pair does not: FromPosixBytes turns each byte outside a valid sequence into a
 * lone surrogate, and ToPosixBytes turns that back into the same byte. Both byte encoders share
 * EncodeUtf8, and no state is kept between calls.
 */
#include "text.h"

#include <cwchar>

namespace winlayer {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsScalar(char32_t c) { return c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF); }

// Writes the UTF-8 form of `c` at `out`; returns the bytes written (1 to 4).
size_t EncodeUtf8(char32_t c, char* out) {
  // Surrogates and values past 0x10FFFF go out as the three bytes EF BF BD.
  if (!IsScalar(c)) c = kReplacement;
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    // U+20AC gives E2 82 AC: the top 4 bits go in the lead byte, then 6 bits in each of the other
    // two.
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

}  // namespace

std::string ToUtf8(std::wstring_view text) {
  // Sized for the worst case first, then cut: one allocation.
  std::string out(text.size() * 4, '\0');
  size_t length = 0;
  for (wchar_t c : text) length += EncodeUtf8(static_cast<char32_t>(c), &out[length]);
  out.resize(length);
  return out;
}

std::string ToUtf8(const wchar_t* text) { return text ? ToUtf8(std::wstring_view(text)) : std::string(); }

std::wstring FromUtf8(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    int extra;
    char32_t c;
    if (lead < 0x80) {
      extra = 0;
      c = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      c = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      c = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      c = lead & 0x07;
    } else {
      out += static_cast<wchar_t>(kReplacement);
      ++i;
      continue;
    }
    if (i + extra >= text.size()) {  // sequence cut off at the end
      out += static_cast<wchar_t>(kReplacement);
      break;
    }
    bool valid = true;
    for (int k = 1; k <= extra; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      c = (c << 6) | (next & 0x3F);
    }
    static const char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    // Only the lead byte is skipped, as the byte that broke the sequence may start a character: C3
    // 41 gives U+FFFD and then A.
    if (!valid) {
      out += static_cast<wchar_t>(kReplacement);
      ++i;
      continue;
    }
    // Refuses overlong forms and surrogates. C0 AF decodes to 0x2F, below the 0x80 that two bytes
    // must reach, so the whole sequence becomes one U+FFFD.
    if (c < kMinimum[extra] || !IsScalar(c)) c = kReplacement;
    out += static_cast<wchar_t>(c);
    i += extra + 1;
  }
  return out;
}

namespace {

constexpr char32_t kEscapedByte = 0xDC00;  // + a byte of 0x80 or more

// The valid UTF-8 sequence at the start of `bytes`: its length, and its code
// point in *c; 0 when the bytes there are not one.
size_t ValidSequence(std::string_view bytes, char32_t* c) {
  // `bytes` must not be empty; the loop in FromPosixBytes sees to that.
  unsigned char lead = static_cast<unsigned char>(bytes[0]);
  size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
  if (length == 0 || length > bytes.size()) return 0;
  static const unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  static const char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  char32_t value = lead & kLeadMask[length];
  for (size_t k = 1; k < length; ++k) {
    unsigned char next = static_cast<unsigned char>(bytes[k]);
    if ((next & 0xC0) != 0x80) return 0;
    value = (value << 6) | (next & 0x3F);
  }
  if (value < kMinimum[length] || !IsScalar(value)) return 0;
  *c = value;
  return length;
}

}  // namespace

std::wstring FromPosixBytes(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    char32_t c;
    size_t length = ValidSequence(bytes.substr(i), &c);
    if (length == 0) {
      // A byte that fails here is 0x80 or more, since ASCII is a valid sequence of one. FF becomes
      // 0xDCFF, and a cut-off E2 82 becomes 0xDCE2 and 0xDC82, one byte at a time.
      out += static_cast<wchar_t>(kEscapedByte + static_cast<unsigned char>(bytes[i]));
      ++i;
    } else {
      out += static_cast<wchar_t>(c);
      i += length;
    }
  }
  return out;
}

std::string ToPosixBytes(std::wstring_view text) {
  std::string out(text.size() * 4, '\0');
  size_t length = 0;
  for (wchar_t wc : text) {
    char32_t c = static_cast<char32_t>(wc);
    // Just the values FromPosixBytes can produce. Another surrogate, such as 0xDC41, stands for no
    // byte and ends up as U+FFFD.
    if (c >= kEscapedByte + 0x80 && c <= kEscapedByte + 0xFF) {
      out[length++] = static_cast<char>(c - kEscapedByte);
    } else {
      length += EncodeUtf8(c, &out[length]);
    }
  }
  out.resize(length);
  return out;
}

std::u16string ToUtf16(std::wstring_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (wchar_t wc : text) {
    char32_t c = static_cast<char32_t>(wc);
    if (!IsScalar(c)) c = kReplacement;
    if (c < 0x10000) {
      out += static_cast<char16_t>(c);
    } else {
      // U+1F600 leaves 0xF600, whose upper 10 bits give 0xD83D and lower 10 bits 0xDE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 | (c >> 10));
      out += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
    }
  }
  return out;
}

std::wstring FromUtf16(std::u16string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t unit = text[i];
    // A high surrogate counts only with a low one right after it. An unpaired one becomes U+FFFD,
    // and the next unit is then read on its own.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      char32_t c = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      out += static_cast<wchar_t>(c);
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      out += static_cast<wchar_t>(kReplacement);
    } else {
      out += static_cast<wchar_t>(unit);
    }
  }
  return out;
}

// Independent of the locale: letters outside A to Z come back unchanged.
wchar_t AsciiLower(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

}  // namespace winlayer

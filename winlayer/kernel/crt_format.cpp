// Bounded wide formatting and case-insensitive comparison with the Microsoft
// C runtime's conventions.
#include <winlayer/crt.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "text.h"

namespace {

// Writes into the caller's buffer up to its capacity and counts everything,
// so the caller learns whether the whole output fitted.
class Sink {
 public:
  Sink(wchar_t* buffer, size_t count) : buffer_(buffer), count_(count) {}

  void Put(wchar_t c) {
    if (length_ < count_) buffer_[length_] = c;
    ++length_;
  }

  void Repeat(wchar_t c, size_t n) {
    size_t stored = Stored(n);
    for (size_t i = 0; i < stored; ++i) buffer_[length_ + i] = c;
    length_ += n;
  }

  // Narrow text becomes wide byte by byte, as the "C" locale converts it.
  void PutNarrow(const char* text, size_t n) {
    size_t stored = Stored(n);
    for (size_t i = 0; i < stored; ++i) {
      buffer_[length_ + i] = static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
    }
    length_ += n;
  }

  void PutWide(const wchar_t* text, size_t n) {
    size_t stored = Stored(n);
    if (stored) wmemcpy(buffer_ + length_, text, stored);
    length_ += n;
  }

  size_t length() const { return length_; }

 private:
  // How many of the next n characters still fit.
  size_t Stored(size_t n) const {
    size_t room = length_ < count_ ? count_ - length_ : 0;
    return n < room ? n : room;
  }

  wchar_t* buffer_;
  size_t count_;
  size_t length_ = 0;
};

enum class Size { kDefault, kShort, kLong, kLongLong, kLongDouble, kWide, k32, k64, kPointer };

struct Directive {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool zero = false;
  bool alternate = false;
  size_t width = 0;
  int precision = -1;
  Size size = Size::kDefault;
  wchar_t conversion = 0;
};

// Padding around a field of `length` characters. The runtime pads with zeros
// whenever the 0 flag is given without -, for text as well as numbers.
size_t PaddingFor(const Directive& directive, size_t length) {
  return directive.width > length ? directive.width - length : 0;
}

void PadBefore(Sink& out, const Directive& directive, size_t padding) {
  if (!directive.left) out.Repeat(directive.zero ? L'0' : L' ', padding);
}

void PadAfter(Sink& out, const Directive& directive, size_t padding) {
  if (directive.left) out.Repeat(L' ', padding);
}

size_t NarrowLength(const char* text, int precision) {
  if (precision < 0) return strlen(text);
  size_t limit = static_cast<size_t>(precision);
  const void* end = memchr(text, 0, limit);
  return end ? static_cast<size_t>(static_cast<const char*>(end) - text) : limit;
}

size_t WideLength(const wchar_t* text, int precision) {
  size_t limit = precision < 0 ? SIZE_MAX : static_cast<size_t>(precision);
  size_t n = 0;
  while (n < limit && text[n]) ++n;
  return n;
}

bool IsNarrowText(const Directive& directive) {
  if (directive.size == Size::kShort) return true;
  if (directive.size == Size::kLong || directive.size == Size::kWide) return false;
  // In a wide format the upper-case conversions take the other width.
  return directive.conversion == L'S' || directive.conversion == L'C';
}

void FormatString(Sink& out, const Directive& directive, va_list& args) {
  if (IsNarrowText(directive)) {
    const char* text = va_arg(args, const char*);
    if (!text) text = "(null)";
    size_t n = NarrowLength(text, directive.precision);
    size_t padding = PaddingFor(directive, n);
    PadBefore(out, directive, padding);
    out.PutNarrow(text, n);
    PadAfter(out, directive, padding);
  } else {
    const wchar_t* text = va_arg(args, const wchar_t*);
    if (!text) text = L"(null)";
    size_t n = WideLength(text, directive.precision);
    size_t padding = PaddingFor(directive, n);
    PadBefore(out, directive, padding);
    out.PutWide(text, n);
    PadAfter(out, directive, padding);
  }
}

void FormatChar(Sink& out, const Directive& directive, va_list& args) {
  wchar_t c;
  if (IsNarrowText(directive)) {
    c = static_cast<wchar_t>(static_cast<unsigned char>(va_arg(args, int)));
  } else {
    c = static_cast<wchar_t>(va_arg(args, wint_t));
  }
  size_t padding = PaddingFor(directive, 1);
  PadBefore(out, directive, padding);
  out.Put(c);
  PadAfter(out, directive, padding);
}

// Reads an integer argument of the given size. Windows' long is 32 bits, and
// the LONG and DWORD values programs pass for %ld and %lu are 32 bits here too.
uint64_t ReadInteger(const Directive& directive, bool is_signed, va_list& args, bool* negative) {
  int64_t value;
  switch (directive.size) {
    case Size::kShort:
      value = is_signed ? static_cast<short>(va_arg(args, int)) : static_cast<unsigned short>(va_arg(args, int));
      break;
    case Size::kLongLong:
    case Size::k64:
      value = va_arg(args, long long);
      if (!is_signed) {
        *negative = false;
        return static_cast<uint64_t>(value);
      }
      break;
    case Size::kPointer:
      value = va_arg(args, intptr_t);
      if (!is_signed) {
        *negative = false;
        return static_cast<uint64_t>(static_cast<uintptr_t>(value));
      }
      break;
    default:
      value = is_signed ? static_cast<int64_t>(va_arg(args, int)) : static_cast<int64_t>(va_arg(args, unsigned int));
      break;
  }
  *negative = is_signed && value < 0;
  return *negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
}

void FormatInteger(Sink& out, const Directive& directive, va_list& args) {
  wchar_t conv = directive.conversion;
  bool is_signed = conv == L'd' || conv == L'i';
  bool negative = false;
  uint64_t magnitude = ReadInteger(directive, is_signed, args, &negative);

  unsigned base = 10;
  const char* digit_set = "0123456789abcdef";
  if (conv == L'o') base = 8;
  if (conv == L'x' || conv == L'X') base = 16;
  if (conv == L'X') digit_set = "0123456789ABCDEF";

  // 64 bits in octal is 22 digits.
  char digits[24];
  size_t n = 0;
  for (uint64_t v = magnitude; v != 0; v /= base) digits[n++] = digit_set[v % base];

  size_t precision = directive.precision < 0 ? 1 : static_cast<size_t>(directive.precision);
  size_t zeros = precision > n ? precision - n : 0;
  // # on octal makes the first digit a zero.
  if (conv == L'o' && directive.alternate && zeros == 0 && (n == 0 || digits[n - 1] != '0')) zeros = 1;

  char prefix[2];
  size_t prefix_length = 0;
  if (negative) {
    prefix[prefix_length++] = '-';
  } else if (is_signed && directive.plus) {
    prefix[prefix_length++] = '+';
  } else if (is_signed && directive.space) {
    prefix[prefix_length++] = ' ';
  } else if (base == 16 && directive.alternate && magnitude != 0) {
    prefix[prefix_length++] = '0';
    prefix[prefix_length++] = static_cast<char>(conv);
  }

  size_t length = prefix_length + zeros + n;
  size_t padding = PaddingFor(directive, length);
  // A precision turns the 0 flag off for integers.
  bool zero_pad = directive.zero && !directive.left && directive.precision < 0;
  if (!directive.left && !zero_pad) out.Repeat(L' ', padding);
  out.PutNarrow(prefix, prefix_length);
  if (zero_pad) out.Repeat(L'0', padding);
  out.Repeat(L'0', zeros);
  while (n > 0) out.Put(static_cast<wchar_t>(digits[--n]));
  PadAfter(out, directive, padding);
}

void FormatPointer(Sink& out, const Directive& directive, va_list& args) {
  uintptr_t value = reinterpret_cast<uintptr_t>(va_arg(args, void*));
  constexpr size_t kDigits = sizeof(void*) * 2;
  char digits[kDigits];
  for (size_t i = 0; i < kDigits; ++i) {
    digits[kDigits - 1 - i] = "0123456789ABCDEF"[value & 0xF];
    value >>= 4;
  }
  size_t padding = PaddingFor(directive, kDigits);
  if (!directive.left) out.Repeat(L' ', padding);
  out.PutNarrow(digits, kDigits);
  PadAfter(out, directive, padding);
}

// Enough for every double at the largest precision handed to snprintf:
// 309 integer digits, a sign, a point and kMaxPrecision fraction digits.
constexpr int kMaxPrecision = 1100;
constexpr size_t kNumberBuffer = 1500;

void FormatFloat(Sink& out, const Directive& directive, va_list& args) {
  // Windows' long double is a double: its %Lf prints a double's digits.
  double value = directive.size == Size::kLongDouble ? static_cast<double>(va_arg(args, long double))
                                                     : va_arg(args, double);

  // The number itself comes from the C library; width and padding are done
  // here so that no width can overflow the local buffer.
  int precision = directive.precision;
  int extra_zeros = 0;
  if (precision > kMaxPrecision) {
    // Beyond this many digits a double's decimal expansion is all zeros.
    extra_zeros = precision - kMaxPrecision;
    precision = kMaxPrecision;
  }
  char format[16];
  size_t f = 0;
  format[f++] = '%';
  if (directive.plus) format[f++] = '+';
  if (directive.space) format[f++] = ' ';
  if (directive.alternate) format[f++] = '#';
  format[f++] = '.';
  format[f++] = '*';
  format[f++] = static_cast<char>(directive.conversion);
  format[f] = '\0';

  char number[kNumberBuffer];
  int written = snprintf(number, sizeof number, format, precision, value);
  if (written < 0) written = 0;
  size_t n = static_cast<size_t>(written) < sizeof number ? static_cast<size_t>(written) : sizeof number - 1;

  bool finite = std::isfinite(value);
  if (!finite) extra_zeros = 0;
  // The fraction's zeros go before the exponent, if there is one.
  size_t exponent_at = n;
  if (extra_zeros > 0) {
    for (size_t i = 0; i < n; ++i) {
      char c = number[i];
      if (c == 'e' || c == 'E' || c == 'p' || c == 'P') {
        exponent_at = i;
        break;
      }
    }
  }

  // Sign and, for %a, the 0x prefix stay ahead of zero padding.
  size_t lead = 0;
  if (lead < n && (number[lead] == '-' || number[lead] == '+' || number[lead] == ' ')) ++lead;
  if ((directive.conversion == L'a' || directive.conversion == L'A') && lead + 1 < n && number[lead] == '0') lead += 2;

  size_t length = n + static_cast<size_t>(extra_zeros);
  size_t padding = PaddingFor(directive, length);
  bool zero_pad = directive.zero && !directive.left && finite;
  if (!directive.left && !zero_pad) out.Repeat(L' ', padding);
  out.PutNarrow(number, lead);
  if (zero_pad) out.Repeat(L'0', padding);
  out.PutNarrow(number + lead, exponent_at - lead);
  out.Repeat(L'0', static_cast<size_t>(extra_zeros));
  out.PutNarrow(number + exponent_at, n - exponent_at);
  PadAfter(out, directive, padding);
}

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// Reads digits with saturation, so an absurd width cannot wrap around.
int ReadNumber(const wchar_t*& p) {
  long long value = 0;
  while (IsDigit(*p)) {
    value = value * 10 + (*p - L'0');
    if (value > INT_MAX) value = INT_MAX;
    ++p;
  }
  return static_cast<int>(value);
}

// Parses one conversion after its '%'; false for anything the runtime rejects.
bool ParseDirective(const wchar_t*& p, Directive& directive, va_list& args) {
  for (;; ++p) {
    if (*p == L'-') {
      directive.left = true;
    } else if (*p == L'+') {
      directive.plus = true;
    } else if (*p == L' ') {
      directive.space = true;
    } else if (*p == L'0') {
      directive.zero = true;
    } else if (*p == L'#') {
      directive.alternate = true;
    } else {
      break;
    }
  }

  if (*p == L'*') {
    ++p;
    int width = va_arg(args, int);
    if (width < 0) {
      directive.left = true;
      width = width == INT_MIN ? INT_MAX : -width;
    }
    directive.width = static_cast<size_t>(width);
  } else {
    directive.width = static_cast<size_t>(ReadNumber(p));
  }

  if (*p == L'.') {
    ++p;
    if (*p == L'*') {
      ++p;
      int precision = va_arg(args, int);
      directive.precision = precision < 0 ? -1 : precision;
    } else {
      directive.precision = ReadNumber(p);
    }
  }

  switch (*p) {
    case L'h':
      ++p;
      if (*p == L'h') return false;
      directive.size = Size::kShort;
      break;
    case L'l':
      ++p;
      if (*p == L'l') {
        ++p;
        directive.size = Size::kLongLong;
      } else {
        directive.size = Size::kLong;
      }
      break;
    case L'L':
      ++p;
      directive.size = Size::kLongDouble;
      break;
    case L'w':
      ++p;
      directive.size = Size::kWide;
      break;
    case L'I':
      ++p;
      if (p[0] == L'6' && p[1] == L'4') {
        p += 2;
        directive.size = Size::k64;
      } else if (p[0] == L'3' && p[1] == L'2') {
        p += 2;
        directive.size = Size::k32;
      } else {
        directive.size = Size::kPointer;
      }
      break;
    default:
      break;
  }

  directive.conversion = *p;
  if (*p) ++p;
  return true;
}

bool IsIntegerConversion(wchar_t c) {
  return c == L'd' || c == L'i' || c == L'u' || c == L'x' || c == L'X' || c == L'o';
}

bool IsFloatConversion(wchar_t c) {
  return c == L'f' || c == L'F' || c == L'e' || c == L'E' || c == L'g' || c == L'G' || c == L'a' || c == L'A';
}

// Returns false when the format has a conversion the runtime rejects.
bool Format(Sink& out, const wchar_t* format, va_list& args) {
  const wchar_t* p = format;
  while (*p) {
    if (*p != L'%') {
      // Literal text runs up to the next directive.
      const wchar_t* run = p;
      while (*p && *p != L'%') ++p;
      out.PutWide(run, static_cast<size_t>(p - run));
      continue;
    }
    ++p;
    if (*p == L'%') {
      out.Put(*p++);
      continue;
    }
    Directive directive;
    if (!ParseDirective(p, directive, args)) return false;
    wchar_t c = directive.conversion;
    // Sizes only make sense with the conversions they were made for.
    bool text_size = directive.size == Size::kDefault || directive.size == Size::kShort ||
                     directive.size == Size::kLong || directive.size == Size::kWide;
    if (c == L's' || c == L'S') {
      if (!text_size) return false;
      FormatString(out, directive, args);
    } else if (c == L'c' || c == L'C') {
      if (!text_size) return false;
      FormatChar(out, directive, args);
    } else if (IsIntegerConversion(c)) {
      if (directive.size == Size::kLongDouble || directive.size == Size::kWide) return false;
      FormatInteger(out, directive, args);
    } else if (c == L'p') {
      FormatPointer(out, directive, args);
    } else if (IsFloatConversion(c)) {
      if (directive.size != Size::kDefault && directive.size != Size::kLong && directive.size != Size::kLongDouble)
        return false;
      FormatFloat(out, directive, args);
    } else {
      // Unknown conversions, a format ending in '%', and %n, which the
      // runtime refuses.
      return false;
    }
  }
  return true;
}

template <typename Char>
int CompareFolded(const Char* a, const Char* b, size_t count) {
  if (count == 0) return 0;
  if (!a || !b) return INT_MAX;  // the runtime's comparison-error value
  for (size_t i = 0; i < count; ++i) {
    auto ca = winlayer::AsciiLower(static_cast<wchar_t>(a[i]));
    auto cb = winlayer::AsciiLower(static_cast<wchar_t>(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
  return 0;
}

}  // namespace

extern "C" {

int _vsnwprintf(wchar_t* buffer, size_t count, const wchar_t* format, va_list args) {
  if (!format || (!buffer && count != 0)) return -1;
  Sink out(buffer, count);
  va_list local;
  va_copy(local, args);
  bool ok = Format(out, format, local);
  va_end(local);
  size_t length = out.length();
  if (!ok) {
    if (length < count) buffer[length] = L'\0';
    return -1;
  }
  if (length > count || length > static_cast<size_t>(INT_MAX)) return -1;
  if (length < count) buffer[length] = L'\0';
  return static_cast<int>(length);
}

int _snwprintf(wchar_t* buffer, size_t count, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  int result = _vsnwprintf(buffer, count, format, args);
  va_end(args);
  return result;
}

int _wcsicmp(const wchar_t* a, const wchar_t* b) { return CompareFolded(a, b, SIZE_MAX); }

int _wcsnicmp(const wchar_t* a, const wchar_t* b, size_t count) { return CompareFolded(a, b, count); }

int _stricmp(const char* a, const char* b) {
  // Bytes compare as unsigned values, as the runtime's do.
  return CompareFolded(reinterpret_cast<const unsigned char*>(a), reinterpret_cast<const unsigned char*>(b), SIZE_MAX);
}

}  // extern "C"

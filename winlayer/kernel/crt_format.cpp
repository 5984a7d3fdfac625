// Bounded wide formatting and case-insensitive comparison as the Microsoft C
// runtime that Windows programs of this kind link, msvcrt.dll, does them
// (not the later Universal CRT).
#include <winlayer/crt.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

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
  // # on octal puts a zero before a nonzero value that does not start with one.
  if (conv == L'o' && directive.alternate && magnitude != 0 && zeros == 0 && digits[n - 1] != '0') zeros = 1;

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

// ---- Floating point ------------------------------------------------------
//
// The runtime writes a double's exact value rounded at the last digit shown,
// a tie going away from zero (2.25 to one place is 2.3), in decimal and in
// hexadecimal alike. The exact digits come from the C library; the rounding,
// and everything around the digits, is done here.

// A double's exact decimal expansion has at most 767 significant digits and
// 1074 digits after the point: beyond these, every digit is 0.
constexpr int kExactSignificant = 770;
constexpr int kMaxPrecision = 1100;

// The runtime writes exponents of %e and %g with at least three digits.
constexpr size_t kExponentDigits = 3;

// Pads the field of a number held in `number`: the sign (and the 0x of %a)
// stay ahead of zero padding; `extra_zeros` more fraction digits go before
// the exponent, if there is one.
void PutNumber(Sink& out, const Directive& directive, const char* number, size_t n, size_t extra_zeros) {
  size_t exponent_at = n;
  if (extra_zeros > 0) {
    // Searched from the end: the digits of %a may hold an 'e'.
    for (size_t i = n; i > 0; --i) {
      char c = number[i - 1];
      if (c == 'e' || c == 'E' || c == 'p' || c == 'P') {
        exponent_at = i - 1;
        break;
      }
    }
  }
  size_t lead = 0;
  if (lead < n && (number[lead] == '-' || number[lead] == '+' || number[lead] == ' ')) ++lead;
  if (lead + 1 < n && number[lead] == '0' && (number[lead + 1] == 'x' || number[lead + 1] == 'X')) lead += 2;

  size_t length = n + extra_zeros;
  size_t padding = PaddingFor(directive, length);
  bool zero_pad = directive.zero && !directive.left;
  if (!directive.left && !zero_pad) out.Repeat(L' ', padding);
  out.PutNarrow(number, lead);
  if (zero_pad) out.Repeat(L'0', padding);
  out.PutNarrow(number + lead, exponent_at - lead);
  out.Repeat(L'0', extra_zeros);
  out.PutNarrow(number + exponent_at, n - exponent_at);
  PadAfter(out, directive, padding);
}

// Infinities and NaNs come out as the runtime's sentinel numbers, "1.#INF",
// "1.#QNAN", "1.#SNAN" and "1.#IND" (the NaN that invalid operations make,
// whose sign is set). The characters after the point stand where fraction
// digits would: padded with zeros to the precision, or cut to it with the
// digits' rounding, where a character from '5' up raises the one before it
// (so %.2f of an infinity is "1.#J"). %e adds a zero exponent, %a its 0x and
// p+0, %g drops trailing zeros as it does for numbers.
void FormatSentinel(Sink& out, const Directive& directive, double value) {
  uint64_t bits;
  memcpy(&bits, &value, sizeof bits);
  bool negative = (bits >> 63) != 0;
  uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  uint64_t quiet = uint64_t{1} << 51;
  const char* body = "#INF";
  if (std::isnan(value)) {
    if (negative && fraction == quiet) {
      body = "#IND";
    } else {
      body = (fraction & quiet) ? "#QNAN" : "#SNAN";
    }
  }

  wchar_t conv = directive.conversion;
  bool general = conv == L'g' || conv == L'G';
  bool hex = conv == L'a' || conv == L'A';
  size_t places;
  if (general) {
    int significant = directive.precision < 0 ? 6 : directive.precision == 0 ? 1 : directive.precision;
    places = static_cast<size_t>(significant - 1);
  } else {
    places = directive.precision < 0 ? (hex ? 13 : 6) : static_cast<size_t>(directive.precision);
  }

  char text[32];
  size_t n = 0;
  if (negative) {
    text[n++] = '-';
  } else if (directive.plus) {
    text[n++] = '+';
  } else if (directive.space) {
    text[n++] = ' ';
  }
  if (hex) {
    text[n++] = '0';
    text[n++] = conv == L'a' ? 'x' : 'X';
  }
  text[n++] = '1';
  size_t point = n;
  text[n++] = '.';
  size_t body_length = strlen(body);
  size_t kept = places < body_length ? places : body_length;
  memcpy(text + n, body, kept);
  n += kept;
  if (kept < body_length && body[kept] >= '5') ++text[n - 1];
  // Zeros beyond the sentinel's own characters.
  size_t zeros = places - kept;
  if (general && !directive.alternate) {
    zeros = 0;
    while (n > point + 1 && text[n - 1] == '0') --n;
  }
  if (n == point + 1 && zeros == 0 && !directive.alternate) --n;  // no point without characters after it

  // The sentinel's characters, its zeros and its exponent, as one number.
  char tail[8];
  size_t tail_length = 0;
  if (conv == L'e' || conv == L'E') {
    tail[tail_length++] = static_cast<char>(conv);
    tail[tail_length++] = '+';
    for (size_t i = 0; i < kExponentDigits; ++i) tail[tail_length++] = '0';
  } else if (hex) {
    tail[tail_length++] = conv == L'a' ? 'p' : 'P';
    tail[tail_length++] = '+';
    tail[tail_length++] = '0';
  }
  memcpy(text + n, tail, tail_length);
  PutNumber(out, directive, text, n + tail_length, zeros);
}

// A magnitude as decimal digits: digits[0] stands for 10^exponent, the rest
// for the powers below; no trailing zeros, and no digits at all for 0.
struct Decimal {
  std::string digits;
  int exponent = 0;

  // The digit that stands for 10^power.
  char Digit(long long power) const {
    long long index = exponent - power;
    return index >= 0 && index < static_cast<long long>(digits.size()) ? digits[static_cast<size_t>(index)] : '0';
  }
};

// The significant digits of a magnitude as the C library writes them with
// `count` of them ("d.ddd...e+x"), and nothing for 0.
Decimal DecimalDigits(double magnitude, int count) {
  Decimal decimal;
  if (magnitude == 0) return decimal;
  char text[kExactSignificant + 16];
  snprintf(text, sizeof text, "%.*e", count - 1, magnitude);
  const char* e = strchr(text, 'e');
  if (!e) return decimal;
  decimal.digits.push_back(text[0]);
  decimal.digits.append(text + 2, static_cast<size_t>(e - (text + 2)));
  decimal.exponent = atoi(e + 1);
  return decimal;
}

// Digits of a magnitude of which the first `kept` significant ones and the
// one after them are exact, which is all that rounding them looks at. The C
// library rounds its last digit, and a carry from there can reach the digit
// after the kept ones only through digits that it then writes as zeros: so a
// few more digits are asked for, and when they all read 0 the exact
// expansion is taken instead.
Decimal DigitsFor(double magnitude, long long kept) {
  constexpr int kGuardDigits = 20;
  Decimal decimal;
  if (kept + 1 + kGuardDigits < kExactSignificant) {
    int count = static_cast<int>(kept > 1 ? kept : 1) + 1 + kGuardDigits;
    decimal = DecimalDigits(magnitude, count);
    size_t guard = static_cast<size_t>(count - kGuardDigits);
    if (decimal.digits.size() < static_cast<size_t>(count) ||
        decimal.digits.find_first_not_of('0', guard) == std::string::npos) {
      decimal = DecimalDigits(magnitude, kExactSignificant);
    }
  } else {
    decimal = DecimalDigits(magnitude, kExactSignificant);
  }
  while (!decimal.digits.empty() && decimal.digits.back() == '0') decimal.digits.pop_back();
  return decimal;
}

// Rounds to a multiple of 10^last: the first digit dropped decides, since
// the digits are exact, and from '5' up it carries (a tie goes away from 0).
void RoundAt(Decimal& decimal, int last) {
  long long keep = static_cast<long long>(decimal.exponent) - last + 1;
  if (keep >= static_cast<long long>(decimal.digits.size())) return;
  bool up = keep >= 0 && decimal.digits[static_cast<size_t>(keep)] >= '5';
  decimal.digits.resize(keep > 0 ? static_cast<size_t>(keep) : 0);
  if (up) {
    while (!decimal.digits.empty() && decimal.digits.back() == '9') decimal.digits.pop_back();
    if (decimal.digits.empty()) {
      decimal.digits = "1";
      ++decimal.exponent;
    } else {
      ++decimal.digits.back();
    }
  }
  while (!decimal.digits.empty() && decimal.digits.back() == '0') decimal.digits.pop_back();
  if (decimal.digits.empty()) decimal.exponent = 0;
}

// Appends the point and `places` digits for the powers of ten below
// 10^above (at most kMaxPrecision of them; the rest, all zeros, is counted in
// *extra_zeros). The point goes without digits only with the # flag.
void AppendFraction(std::string& text, const Decimal& decimal, long long above, long long places, bool alternate,
                    size_t* extra_zeros) {
  long long written = places < kMaxPrecision ? places : kMaxPrecision;
  *extra_zeros = static_cast<size_t>(places - written);
  if (places > 0 || alternate) text += '.';
  for (long long k = 1; k <= written; ++k) text += decimal.Digit(above - k);
}

// %f: the integer part, then `places` digits after the point.
void AppendFixed(std::string& text, const Decimal& decimal, long long places, bool alternate, size_t* extra_zeros) {
  if (decimal.digits.empty() || decimal.exponent < 0) {
    text += '0';
  } else {
    for (long long power = decimal.exponent; power >= 0; --power) text += decimal.Digit(power);
  }
  AppendFraction(text, decimal, 0, places, alternate, extra_zeros);
}

// %e: one digit, `places` digits after the point, and the exponent.
void AppendExponential(std::string& text, const Decimal& decimal, long long places, bool alternate, char e,
                       size_t* extra_zeros) {
  text += decimal.Digit(decimal.exponent);
  AppendFraction(text, decimal, decimal.exponent, places, alternate, extra_zeros);
  text += e;
  int exponent = decimal.exponent;
  text += exponent < 0 ? '-' : '+';
  std::string digits = std::to_string(exponent < 0 ? -exponent : exponent);
  if (digits.size() < kExponentDigits) text.append(kExponentDigits - digits.size(), '0');
  text += digits;
}

// Drops the zeros at the end of the digits after the point, and the point
// when none is left (%g without #).
void DropTrailingZeros(std::string& text, size_t* extra_zeros) {
  size_t point = text.find('.');
  if (point == std::string::npos) return;
  size_t end = text.find_first_of("eE", point);
  if (end == std::string::npos) end = text.size();
  size_t last = end;
  while (last > point + 1 && text[last - 1] == '0') --last;
  if (last == point + 1) last = point;
  text.erase(last, end - last);
  *extra_zeros = 0;
}

// %a: the leading hexadecimal digit (1, or 0 for a subnormal or zero), the
// 13 digits of the fraction, rounded or padded to the precision, and the
// binary exponent.
void AppendHexadecimal(std::string& text, double magnitude, const Directive& directive, size_t* extra_zeros) {
  bool upper = directive.conversion == L'A';
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  uint64_t bits;
  memcpy(&bits, &magnitude, sizeof bits);
  int biased = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  unsigned lead = biased == 0 ? 0 : 1;
  int exponent = biased == 0 ? (fraction == 0 ? 0 : -1022) : biased - 1023;
  long long places = directive.precision < 0 ? 13 : directive.precision;
  int shown = places < 13 ? static_cast<int>(places) : 13;
  if (shown < 13) {
    int dropped = (13 - shown) * 4;
    bool up = (fraction & ((uint64_t{1} << dropped) - 1)) >= (uint64_t{1} << (dropped - 1));
    fraction >>= dropped;
    if (up && ++fraction >> (shown * 4)) {
      // The carry reaches the leading digit.
      fraction = 0;
      ++lead;
    }
  }
  text += '0';
  text += upper ? 'X' : 'x';
  text += hex[lead];
  long long written = places < kMaxPrecision ? places : kMaxPrecision;
  *extra_zeros = static_cast<size_t>(places - written);
  if (places > 0 || directive.alternate) text += '.';
  for (int i = shown - 1; i >= 0; --i) text += hex[(fraction >> (i * 4)) & 0xF];
  text.append(static_cast<size_t>(written - shown), '0');
  text += upper ? 'P' : 'p';
  text += exponent < 0 ? '-' : '+';
  text += std::to_string(exponent < 0 ? -exponent : exponent);
}

void FormatFloat(Sink& out, const Directive& directive, va_list& args) {
  // Windows' long double is a double: its %Lf prints a double's digits.
  double value = directive.size == Size::kLongDouble ? static_cast<double>(va_arg(args, long double))
                                                     : va_arg(args, double);
  if (!std::isfinite(value)) {
    FormatSentinel(out, directive, value);
    return;
  }
  std::string text;
  if (std::signbit(value)) {
    text += '-';
  } else if (directive.plus) {
    text += '+';
  } else if (directive.space) {
    text += ' ';
  }
  double magnitude = std::fabs(value);
  wchar_t conv = directive.conversion;
  size_t extra_zeros = 0;
  if (conv == L'a' || conv == L'A') {
    AppendHexadecimal(text, magnitude, directive, &extra_zeros);
    PutNumber(out, directive, text.data(), text.size(), extra_zeros);
    return;
  }
  char e = conv == L'E' || conv == L'G' ? 'E' : 'e';
  // Beyond kMaxPrecision places every digit is 0: rounding there changes
  // nothing.
  long long precision = directive.precision < 0 ? 6 : directive.precision;
  int rounding = static_cast<int>(precision < kMaxPrecision ? precision : kMaxPrecision);
  if (conv == L'f') {
    // The places kept depend on the exponent, which a first look gives.
    Decimal decimal = DigitsFor(magnitude, 17);
    long long kept = decimal.exponent + 1LL + rounding;
    if (kept > 17) decimal = DigitsFor(magnitude, kept);
    RoundAt(decimal, -rounding);
    AppendFixed(text, decimal, precision, directive.alternate, &extra_zeros);
  } else if (conv == L'e' || conv == L'E') {
    Decimal decimal = DigitsFor(magnitude, rounding + 1LL);
    RoundAt(decimal, decimal.exponent - rounding);
    AppendExponential(text, decimal, precision, directive.alternate, e, &extra_zeros);
  } else {
    // %g: `significant` digits, as %e when its exponent would be below -4
    // or not below `significant`, else as %f; trailing zeros go unless #.
    long long significant = precision == 0 ? 1 : precision;
    int kept = static_cast<int>(significant < kExactSignificant ? significant : kExactSignificant);
    Decimal decimal = DigitsFor(magnitude, kept);
    if (!decimal.digits.empty()) RoundAt(decimal, decimal.exponent - kept + 1);
    if (decimal.exponent < -4 || decimal.exponent >= significant) {
      AppendExponential(text, decimal, significant - 1, directive.alternate, e, &extra_zeros);
    } else {
      AppendFixed(text, decimal, significant - 1 - decimal.exponent, directive.alternate, &extra_zeros);
    }
    if (!directive.alternate) DropTrailingZeros(text, &extra_zeros);
  }
  PutNumber(out, directive, text.data(), text.size(), extra_zeros);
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

bool IsIntegerConversion(wchar_t c) {
  return c == L'd' || c == L'i' || c == L'u' || c == L'x' || c == L'X' || c == L'o';
}

bool IsFloatConversion(wchar_t c) {
  return c == L'f' || c == L'e' || c == L'E' || c == L'g' || c == L'G' || c == L'a' || c == L'A';
}

// Parses one directive after its '%', up to and including its conversion
// character (none when the format ends first).
void ParseDirective(const wchar_t*& p, Directive& directive, va_list& args) {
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

  // Size prefixes: the last one given counts, so "hh" is "h" (the runtime
  // knows no char size). F and N, the far and near pointers of 16-bit
  // Windows, are read and change nothing. I stands for the pointer's size
  // only before an integer conversion; elsewhere it is the conversion.
  for (;;) {
    if (*p == L'h') {
      ++p;
      directive.size = Size::kShort;
    } else if (*p == L'l') {
      ++p;
      directive.size = Size::kLong;
      if (*p == L'l') {
        ++p;
        directive.size = Size::kLongLong;
      }
    } else if (*p == L'L') {
      ++p;
      directive.size = Size::kLongDouble;
    } else if (*p == L'w') {
      ++p;
      directive.size = Size::kWide;
    } else if (*p == L'F' || *p == L'N') {
      ++p;
    } else if (*p == L'I' && p[1] == L'6' && p[2] == L'4') {
      p += 3;
      directive.size = Size::k64;
    } else if (*p == L'I' && p[1] == L'3' && p[2] == L'2') {
      p += 3;
      directive.size = Size::k32;
    } else if (*p == L'I' && IsIntegerConversion(p[1])) {
      ++p;
      directive.size = Size::kPointer;
    } else {
      break;
    }
  }

  directive.conversion = *p;
  if (*p) ++p;
}

// %n: the number of characters so far, stored where the argument points, in
// the integer of the directive's size.
void StoreCount(const Directive& directive, size_t count, va_list& args) {
  long long value = count < static_cast<size_t>(INT_MAX) ? static_cast<long long>(count) : INT_MAX;
  switch (directive.size) {
    case Size::kShort:
      *va_arg(args, short*) = static_cast<short>(value);
      break;
    case Size::kLongLong:
    case Size::k64:
      *va_arg(args, long long*) = value;
      break;
    default:
      *va_arg(args, int*) = static_cast<int>(value);
      break;
  }
}

// The runtime's non-secure formatting: every format gives output. A size
// that means nothing to its conversion is left out; a character that is no
// conversion is copied as it is, without its flags, width and precision; a
// format that ends inside a directive ends there.
void Format(Sink& out, const wchar_t* format, va_list& args) {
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
    Directive directive;
    ParseDirective(p, directive, args);
    wchar_t c = directive.conversion;
    if (c == L's' || c == L'S') {
      FormatString(out, directive, args);
    } else if (c == L'c' || c == L'C') {
      FormatChar(out, directive, args);
    } else if (IsIntegerConversion(c)) {
      FormatInteger(out, directive, args);
    } else if (c == L'p') {
      FormatPointer(out, directive, args);
    } else if (IsFloatConversion(c)) {
      FormatFloat(out, directive, args);
    } else if (c == L'n') {
      StoreCount(directive, out.length(), args);
    } else if (c != L'\0') {
      out.Put(c);
    }
  }
}

std::atomic<_invalid_parameter_handler> g_invalidParameterHandler{nullptr};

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
  // Nothing to format, or nowhere to store it: a failure, as the non-secure
  // functions report it, without the invalid parameter handler.
  if (!format || (!buffer && count != 0)) {
    errno = EINVAL;
    return -1;
  }
  Sink out(buffer, count);
  va_list local;
  va_copy(local, args);
  Format(out, format, local);
  va_end(local);
  size_t length = out.length();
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

_invalid_parameter_handler _set_invalid_parameter_handler(_invalid_parameter_handler handler) {
  return g_invalidParameterHandler.exchange(handler);
}

int _wcsicmp(const wchar_t* a, const wchar_t* b) { return CompareFolded(a, b, SIZE_MAX); }

int _wcsnicmp(const wchar_t* a, const wchar_t* b, size_t count) { return CompareFolded(a, b, count); }

int _stricmp(const char* a, const char* b) {
  // Bytes compare as unsigned values, as the runtime's do.
  return CompareFolded(reinterpret_cast<const unsigned char*>(a), reinterpret_cast<const unsigned char*>(b), SIZE_MAX);
}

}  // extern "C"

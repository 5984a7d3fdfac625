// A fixed set of wide formats (the legacy wide conventions: %s wide text, %S
// narrow text) with arguments of the right types taken from the fuzzer's
// data, handed to any printf-style callable.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"

namespace fuzz {

// Long texts go a little beyond twice the log's 4096-character buffers.
constexpr size_t kLongText = 9000;

// A short piece, sometimes repeated into a long text.
template <typename Text>
Text Repeated(FuzzedDataProvider& data, const Text& piece) {
  if (piece.empty() || !data.ConsumeBool()) return piece;
  size_t repeat = data.ConsumeIntegralInRange<size_t>(1, kLongText / piece.size() + 1);
  Text text;
  text.reserve(piece.size() * repeat);
  for (size_t i = 0; i < repeat; ++i) text += piece;
  return text;
}

// Wide text of any characters (beyond Unicode, negative, embedded zeros).
inline std::wstring ConsumeWide(FuzzedDataProvider& data) {
  std::wstring piece = WideFromBytes(data.ConsumeRandomLengthString(64));
  if (data.ConsumeBool()) piece += static_cast<wchar_t>(data.ConsumeIntegral<int32_t>());
  return Repeated(data, piece);
}

inline std::string ConsumeNarrow(FuzzedDataProvider& data) {
  return Repeated(data, data.ConsumeRandomLengthString(64));
}

// Any double: infinities, NaNs and subnormals included.
inline double ConsumeDouble(FuzzedDataProvider& data) {
  uint64_t bits = data.ConsumeIntegral<uint64_t>();
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Widths and precisions: mostly small, sometimes anything.
inline int ConsumeWidth(FuzzedDataProvider& data) {
  return data.ConsumeBool() ? data.ConsumeIntegralInRange<int>(-40, 300) : data.ConsumeIntegral<int>();
}

inline int32_t ConsumeInt(FuzzedDataProvider& data) { return data.ConsumeIntegral<int32_t>(); }

constexpr int kFormatCount = 27;

// Calls call(format, arguments...) with format number `which` (taken modulo
// kFormatCount); returns what the call returns.
template <typename Call>
auto CallWithFormat(int which, FuzzedDataProvider& data, Call&& call) {
  std::wstring wide = ConsumeWide(data);
  std::wstring wide2 = ConsumeWide(data);
  std::string narrow = ConsumeNarrow(data);
  // Null texts print as "(null)".
  const wchar_t* w = data.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : wide.c_str();
  const char* n = data.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : narrow.c_str();
  const wchar_t* w2 = wide2.c_str();
  switch (((which % kFormatCount) + kFormatCount) % kFormatCount) {
    case 0:
      return call(L"%s", w);
    case 1:
      return call(L"%S", n);
    case 2:
      return call(L"%d %u %x %X", ConsumeInt(data), ConsumeInt(data), ConsumeInt(data), ConsumeInt(data));
    case 3:
      return call(L"%08X|%-8x|%+d|% d|%i", ConsumeInt(data), ConsumeInt(data), ConsumeInt(data), ConsumeInt(data),
                  ConsumeInt(data));
    case 4:
      return call(L"%c%C<%c>", static_cast<wint_t>(ConsumeInt(data)), ConsumeInt(data),
                  static_cast<wint_t>(ConsumeInt(data)));
    case 5:
      return call(L"%.*s", ConsumeWidth(data), w);
    case 6:
      return call(L"%*d", ConsumeWidth(data), ConsumeInt(data));
    case 7:
      return call(L"%f %e %g", ConsumeDouble(data), ConsumeDouble(data), ConsumeDouble(data));
    case 8:
      return call(L"%.*f", ConsumeWidth(data), ConsumeDouble(data));
    case 9:
      return call(L"%*.*E", ConsumeWidth(data), ConsumeWidth(data), ConsumeDouble(data));
    case 10:
      return call(L"%p %p", reinterpret_cast<void*>(data.ConsumeIntegral<uintptr_t>()), static_cast<void*>(nullptr));
    case 11:
      return call(L"%I64d %I64X", data.ConsumeIntegral<int64_t>(), data.ConsumeIntegral<int64_t>());
    case 12:
      return call(L"%lld %llu %llx", data.ConsumeIntegral<long long>(), data.ConsumeIntegral<long long>(),
                  data.ConsumeIntegral<long long>());
    case 13:
      return call(L"%hs|%ls|%ws", n, w, w2);
    case 14:
      return call(L"%#x %#o %o %#X", ConsumeInt(data), ConsumeInt(data), ConsumeInt(data), ConsumeInt(data));
    case 15:
      return call(L"%G %a %A", ConsumeDouble(data), ConsumeDouble(data), ConsumeDouble(data));
    case 16:
      return call(L"%ld %lu %hd %hu", ConsumeInt(data), ConsumeInt(data), ConsumeInt(data), ConsumeInt(data));
    case 17:
      return call(L"%-*s|%*S|", ConsumeWidth(data), w, ConsumeWidth(data), n);
    case 18:
      return call(L"%5.2s %-10.3S %020s", w, n, w2);
    case 19:
      return call(L"%%%s%%%%", w);
    case 20:
      return call(L"%I32d %Iu %Ix", ConsumeInt(data), data.ConsumeIntegral<size_t>(), data.ConsumeIntegral<size_t>());
    case 21:
      return call(L"%Lf %Le", static_cast<long double>(ConsumeDouble(data)),
                  static_cast<long double>(ConsumeDouble(data)));
    case 22:
      return call(L"%.0e %#.0f %+.3g % 012.4f %-+15.2e|", ConsumeDouble(data), ConsumeDouble(data),
                  ConsumeDouble(data), ConsumeDouble(data), ConsumeDouble(data));
    case 23:
      return call(L"%lc%hc%wc", static_cast<wint_t>(ConsumeInt(data)), ConsumeInt(data),
                  static_cast<wint_t>(ConsumeInt(data)));
    case 24:
      return call(L"Failed %s (%S) with error %d at 0x%08X: %s", w, n, ConsumeInt(data), ConsumeInt(data), w2);
    case 25:
      return call(L"%-08d|%0*d|%.*d|%-*.*x", ConsumeInt(data), ConsumeWidth(data), ConsumeInt(data),
                  ConsumeWidth(data), ConsumeInt(data), ConsumeWidth(data), ConsumeWidth(data), ConsumeInt(data));
    default:
      return call(L"%.*S", ConsumeWidth(data), n);
  }
}

}  // namespace fuzz

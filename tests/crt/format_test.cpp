// The C runtime's bounded wide formatting, as the runtime these programs link
// documents it, and its comparisons that ignore case.
#include <windows.h>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

constexpr wchar_t kSentinel = L'\x7F7F';

struct Case {
  const char* call;  // the arguments as written, for failure messages
  std::wstring expected;
  std::function<int(wchar_t*, size_t)> format;
};

#define CASE(expected, ...) \
  Case { #__VA_ARGS__, expected, [](wchar_t* b, size_t n) { return _snwprintf(b, n, __VA_ARGS__); } }

// Checks one case with plenty of room, and with exactly enough room for the
// characters but not the terminator.
void CheckFits(const Case& c) {
  SCOPED_TRACE(c.call);
  const size_t length = c.expected.size();
  std::vector<wchar_t> buffer(length + 8, kSentinel);

  int result = c.format(buffer.data(), buffer.size());
  EXPECT_EQ(result, static_cast<int>(length));
  EXPECT_EQ(std::wstring(buffer.data(), length), c.expected);
  EXPECT_EQ(buffer[length], L'\0');

  std::fill(buffer.begin(), buffer.end(), kSentinel);
  EXPECT_EQ(c.format(buffer.data(), length), static_cast<int>(length));
  EXPECT_EQ(std::wstring(buffer.data(), length), c.expected);
  EXPECT_EQ(buffer[length], kSentinel) << "terminator stored past count";
}

// Checks one case with one character too few: what fits is stored, nothing
// more, and the result is negative.
void CheckCutShort(const Case& c) {
  SCOPED_TRACE(c.call);
  const size_t length = c.expected.size();
  if (length == 0) return;
  std::vector<wchar_t> buffer(length + 8, kSentinel);
  EXPECT_LT(c.format(buffer.data(), length - 1), 0);
  EXPECT_EQ(std::wstring(buffer.data(), length - 1), c.expected.substr(0, length - 1));
  EXPECT_EQ(buffer[length - 1], kSentinel) << "wrote past count";
}

void Check(const Case& c) {
  CheckFits(c);
  CheckCutShort(c);
}

TEST(FormatTest, Integers) {
  const Case cases[] = {
      CASE(L"42 -42 0", L"%d %i %d", 42, -42, 0),
      CASE(L"-2147483648 2147483647", L"%d %d", INT_MIN, INT_MAX),
      CASE(L"4294967295 ffffffff FFFFFFFF 37777777777", L"%u %x %X %o", -1, -1, -1, -1),
      CASE(L"+5 -5  5 +5", L"%+d %+d % d %+ d", 5, -5, 5, 5),
      CASE(L"   42|42   |-0042|00042", L"%5d|%-5d|%05d|%05u", 42, 42, -42, 42u),
      CASE(L"007|     007|-007", L"%.3d|%8.3d|%.3d", 7, 7, -7),
      CASE(L"[]|[  ]|[]", L"[%.0d]|[%2.0d]|[%.0x]", 0, 0, 0) /* precision 0 prints no digits for 0 */,
      CASE(L"0xff 0XFF 0 010 0  0x0000ff", L"%#x %#X %#x %#o %#o %#.0o %#08x", 255, 255, 0, 8, 0, 0, 255)
      /* # prefixes nonzero values only, and precision 0 prints no digits for 0 */,
      CASE(L"   42|42   |   -7|007", L"%*d|%-*d|%*d|%.*d", 5, 42, 5, 42, 5, -7, 3, 7),
      CASE(L"42   |7", L"%*d|%.*d", -5, 42, -1, 7) /* negative * width: left; negative * precision: none */,
      CASE(L"4464 65535 -1", L"%hd %hu %hd", 70000, -1, 65535),
      CASE(L"-5 4294967295 ffffffff", L"%ld %lu %lx", LONG{-5}, DWORD{0xFFFFFFFF}, DWORD{0xFFFFFFFF}),
      CASE(L"-9223372036854775808 18446744073709551615", L"%lld %llu", LLONG_MIN, ULLONG_MAX),
      CASE(L"-9223372036854775808 FFFFFFFFFFFFFFFF", L"%I64d %I64X", INT64_MIN, UINT64_MAX),
      CASE(L"-1 4294967295", L"%I32d %I32u", -1, -1),
      CASE(L"-2 18446744073709551615", L"%Id %Iu", intptr_t{-2}, SIZE_MAX),
      CASE(std::wstring(997, L' ') + L"123", L"%1000d", 123),
      CASE(std::wstring(300, L'0') + L"1", L"%.301d", 1),
  };
  for (const Case& c : cases) Check(c);
}

TEST(FormatTest, PrecisionTurnsTheZeroFlagOffForIntegers) {
  SKIP_UNDER_WINE("zero_flag_with_precision.cpp");
  Check(CASE(L"     007|   -0007|     00f|00000007", L"%08.3d|%08.4d|%08.3x|%08d", 7, -7, 15, 7));
}

TEST(FormatTest, PointersAndPercent) {
  const Case cases[] = {
      CASE(L"000000001234ABCD", L"%p", reinterpret_cast<void*>(0x1234ABCD)),
      CASE(L"0000000000000000", L"%p", nullptr),
      CASE(L"FFFFFFFFFFFFFFFF", L"%p", reinterpret_cast<void*>(UINTPTR_MAX)),
      CASE(L"  00000000000000FF|00000000000000FF  |", L"%18p|%-18p|", reinterpret_cast<void*>(255),
           reinterpret_cast<void*>(255)),
      CASE(L"100% %", L"100%% %%"),
      CASE(L"", L""),
  };
  for (const Case& c : cases) Check(c);
}

TEST(FormatTest, TextAndCharacters) {
  const Case cases[] = {
      CASE(L"wide narrow", L"%s %S", L"wide", "narrow"),
      CASE(L"a b c d", L"%hs %ls %ws %hS", "a", L"b", L"c", "d"),
      CASE(L"(null) (null) (nu", L"%s %S %.3s", static_cast<const wchar_t*>(nullptr),
           static_cast<const char*>(nullptr), static_cast<const wchar_t*>(nullptr)),
      CASE(std::wstring(L"\x00E9\x00FF\x0080"), L"%S", "\xE9\xFF\x80") /* bytes widen one by one */,
      CASE(L"abc", L"%.3s", L"abcdef"),
      CASE(L"abc", L"%.3S", "abcdef"),
      CASE(L"   ab|ab   |000ab", L"%5s|%-5s|%05s", L"ab", L"ab", L"ab") /* the runtime pads text with 0 too */,
      CASE(L"  ab|ab  ", L"%4S|%-4S", "ab", "ab"),
      CASE(L"  x|x  |", L"%3c|%-3c|", L'x', L'x'),
      CASE(L"|", L"%.0s|", L"gone"),
  };
  for (const Case& c : cases) Check(c);
}

TEST(FormatTest, Characters) {
  const Case cases[] = {
      CASE(L"\x00E9", L"%C", 0xE9),
      CASE(L"\x263A A x \x03A9 \x00E9", L"%c %C %hc %wc %lc", L'\x263A', 'A', 'x', L'\x03A9', L'\x00E9'),
  };
  for (const Case& c : cases) CheckFits(c);
  // Output cut short inside a character's conversion.
  SKIP_UNDER_WINE("snwprintf_cut_at_a_character.cpp");
  for (const Case& c : cases) CheckCutShort(c);
}

TEST(FormatTest, Floats) {
  const Case cases[] = {
      CASE(L"3.141590", L"%f", 3.14159),
      CASE(L"2.67", L"%.2f", 2.675) /* the double is 2.67499999... */,
      CASE(L"    -1.500|", L"%10.3f|", -1.5),
      CASE(L"2.3       |", L"%-10.1f|", 2.25),
      CASE(L"+1.234568e+004", L"%+e", 12345.678),
      CASE(L"1.230000E-004", L"%E", 0.000123),
      CASE(L"0.0001 0.0001", L"%g %G", 0.0001, 0.0001),
      CASE(L"1E-010", L"%G", 1e-10),
      CASE(L"1.00000", L"%#g", 1.0),
      CASE(L"-0003.50", L"%08.2f", -3.5),
      CASE(L" 1.000e+000", L"% .3e", 1.0),
      CASE(L"3.", L"%#.0f", 3.0),
      CASE(L"1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864043"
           L"7044438328838781769425232353604305756447921847867069828483872009265758037378302337947880900593689532349"
           L"70799945081119038967640880074652742780142494579258788820056842838115669472196386865459400540160.000000",
           L"%f", 1e300) /* every digit of the double's exact value */,
      CASE(L"-1.000000e-300", L"%e", -1e-300),
      CASE(L"1.5" + std::wstring(1199, L'0'), L"%.1200f", 1.5),
      CASE(L"1.000000000000000055511151231257827021181583404541015625" + std::wstring(1150 - 54, L'0') + L"e-001",
           L"%.1150e", 0.1),
      CASE(L"0.500000", L"%lf", 0.5),
      CASE(L"0x1.4000000000000p+1 0x0.0000000000000p+0", L"%a %a", 2.5, 0.0) /* 13 digits unless told */,
  };
  for (const Case& c : cases) Check(c);
}

// The runtime rounds the exact value of the double at the last digit shown,
// and an exact tie away from zero, in every notation.
TEST(FormatTest, TiesRoundAwayFromZero) {
  const Case cases[] = {
      CASE(L"2.3|-2.3|0.13|0.38", L"%.1f|%.1f|%.2f|%.2f", 2.25, -2.25, 0.125, 0.375),
      CASE(L"1|3|-1|10", L"%.0f|%.0f|%.0f|%.0f", 0.5, 2.5, -0.5, 9.5),
      CASE(L"0|0.000000|0.0|-0.0", L"%.0f|%f|%.1f|%.1f", 0.4, 0.0, 0.04, -0.04) /* rounded to nothing */,
      CASE(L"1.00|100.00", L"%.2f|%.2f", 1.005, 99.995) /* 1.00499999..., 99.99500000...45 */,
      CASE(L"3e+000|1.3e+000|1.063E+000", L"%.0e|%.1e|%.3E", 2.5, 1.25, 1.0625),
      CASE(L"1.3e+003|0.13|1e+004", L"%.2g|%.2g|%.3g", 1250.0, 0.125, 9995.0),
      CASE(L"0x1.1p+0|0x2p+0|0x0.2p-1022|0X2.0P+1023", L"%.1a|%.0a|%.1a|%.1A", 1.03125, 1.5, 0x0.18p-1022,
           0x1.ffp1023),
  };
  for (const Case& c : cases) Check(c);
}

// Infinities and NaNs print as the runtime's sentinel numbers, whose
// characters after the point stand for fraction digits.
TEST(FormatTest, InfinityAndNaN) {
  const Case cases[] = {
      CASE(L"1.#INF00 -1.#INF00 +1.#INF00", L"%f %f %+f", INFINITY, -INFINITY, INFINITY),
      CASE(L"1.#QNAN0 -1.#IND00", L"%f %f", NAN, -NAN) /* the NaN of invalid operations is indefinite */,
      CASE(L"1.#J|1.#INF0000|1", L"%.2f|%.8f|%.0f", INFINITY, INFINITY, INFINITY) /* cut and rounded as digits */,
      CASE(L"1.#INF00e+000|1.#IOE+000", L"%e|%.3E", INFINITY, INFINITY),
      CASE(L"1.#INF 1.#QNAN 1", L"%g %g %.1g", INFINITY, NAN, INFINITY),
      CASE(L"01.#INF00|    -1.#INF00|", L"%09f|%13f|", INFINITY, -INFINITY),
  };
  for (const Case& c : cases) Check(c);
}

// A handler for invalid parameters that counts its calls and lets the call
// go on, for the life of the object.
class CountedInvalidParameters {
 public:
  CountedInvalidParameters() : previous_(_set_invalid_parameter_handler(Count)) { calls_ = 0; }
  ~CountedInvalidParameters() { _set_invalid_parameter_handler(previous_); }
  static int calls() { return calls_; }

 private:
  static void Count(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int, uintptr_t) { ++calls_; }
  static inline int calls_ = 0;
  _invalid_parameter_handler previous_;
};

// The runtime's non-secure functions copy a character after '%' that is no
// conversion to the output, and %n stores the number of characters written
// so far; neither calls the invalid parameter handler.
TEST(FormatTest, RejectedFormats) {
  CountedInvalidParameters handler;
  Check(CASE(L"y", L"%y", 1));
  Check(CASE(L"ayb|7", L"a%yb|%d", 7));
  int count = -1;
  wchar_t buffer[32];
  EXPECT_EQ(_snwprintf(buffer, 32, L"ab%n|%d", &count, 9), 4);
  EXPECT_EQ(std::wstring(buffer), L"ab|9");
  EXPECT_EQ(count, 2);
  EXPECT_EQ(CountedInvalidParameters::calls(), 0);
}

TEST(FormatTest, CountZeroAndNullBuffer) {
  EXPECT_EQ(_snwprintf(nullptr, 0, L""), 0);
  EXPECT_EQ(_snwprintf(nullptr, 0, L"%s", L""), 0);
  wchar_t buffer[2] = {kSentinel, kSentinel};
  EXPECT_EQ(_snwprintf(buffer, 0, L"x"), -1);
  EXPECT_EQ(buffer[0], kSentinel);
  EXPECT_EQ(_snwprintf(buffer, 0, L""), 0);
  EXPECT_EQ(buffer[0], kSentinel);
}

// Text placed right before an inaccessible page: reading past its end faults.
class GuardedText {
 public:
  GuardedText() {
    base_ = static_cast<char*>(VirtualAlloc(nullptr, kSpan * 2, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    guarded_ = base_ && VirtualProtect(base_ + kSpan, kSpan, PAGE_NOACCESS, &old);
  }
  ~GuardedText() {
    if (base_) VirtualFree(base_, 0, MEM_RELEASE);
  }
  bool guarded() const { return guarded_; }
  template <typename Char>
  const Char* Place(const Char* text, size_t n) {
    Char* at = reinterpret_cast<Char*>(base_ + kSpan) - n;
    for (size_t i = 0; i < n; ++i) at[i] = text[i];
    return at;
  }

 private:
  // A multiple of every page size, so that the guard covers whole pages.
  static constexpr size_t kSpan = 65536;
  char* base_ = nullptr;
  bool guarded_ = false;
};

TEST(FormatTest, PrecisionNeverReadsPastTheText) {
  GuardedText guard;
  ASSERT_TRUE(guard.guarded());
  wchar_t buffer[16];
  const char* narrow = guard.Place("abc", 3);
  EXPECT_EQ(_snwprintf(buffer, 16, L"%.3S", narrow), 3);
  EXPECT_EQ(std::wstring(buffer), L"abc");
  const wchar_t* wide = guard.Place(L"xyz", 3);
  EXPECT_EQ(_snwprintf(buffer, 16, L"[%.2s%.3s]", wide, wide), 7);
  EXPECT_EQ(std::wstring(buffer), L"[xyxyz]");
}

TEST(FormatTest, VaListVersion) {
  auto format = [](wchar_t* b, size_t n, const wchar_t* f, ...) {
    va_list args;
    va_start(args, f);
    int result = _vsnwprintf(b, n, f, args);
    va_end(args);
    return result;
  };
  wchar_t buffer[32];
  EXPECT_EQ(format(buffer, 32, L"%s=%d", L"n", 7), 3);
  EXPECT_EQ(std::wstring(buffer), L"n=7");
}

TEST(CompareTest, IgnoresAsciiCaseOnly) {
  struct WideCase {
    const wchar_t* a;
    const wchar_t* b;
    size_t count;  // SIZE_MAX: the whole strings
    int sign;
  };
  const WideCase wide[] = {
      {L"Hello", L"hELLO", SIZE_MAX, 0},  {L"abc", L"abd", SIZE_MAX, -1}, {L"ABD", L"abc", SIZE_MAX, 1},
      {L"a", L"ab", SIZE_MAX, -1},        {L"[", L"a", SIZE_MAX, -1} /* '[' sorts below lower-case letters */,
      {L"\x00C9", L"\x00E9", SIZE_MAX, -1} /* not ASCII: not folded */,
      {L"abcX", L"ABCy", 3, 0},           {L"abcX", L"ABCy", 4, -1},      {L"ab", L"AB", 10, 0},
      {L"x", L"y", 0, 0},
  };
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const WideCase& c : wide) {
    SCOPED_TRACE(testing::Message() << "count " << c.count);
    if (c.count == SIZE_MAX) {
      EXPECT_EQ(sign(_wcsicmp(c.a, c.b)), c.sign);
    }
    EXPECT_EQ(sign(_wcsnicmp(c.a, c.b, c.count)), c.sign);
  }
  EXPECT_EQ(_stricmp("MiXeD", "mixed"), 0);
  EXPECT_LT(_stricmp("_", "a"), 0);
}

TEST(CompareTest, BytesCompareByTheirValue) {
  SKIP_UNDER_WINE("stricmp_high_bytes.cpp");
  EXPECT_GT(_stricmp("\xE9", "z"), 0);
}

}  // namespace

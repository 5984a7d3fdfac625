#include <windows.h>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr wchar_t kSentinel = L'\x7F7F';

struct Case {
  const char* call;  // the arguments as written, for failure messages
  std::wstring expected;
  std::function<int(wchar_t*, size_t)> format;
};

#define CASE(expected, ...) \
  Case { #__VA_ARGS__, expected, [](wchar_t* b, size_t n) { return _snwprintf(b, n, __VA_ARGS__); } }

std::wstring Widen(const std::string& s) {
  std::wstring w;
  for (unsigned char c : s) w += static_cast<wchar_t>(c);
  return w;
}

// Checks one case with plenty of room, with exactly enough room for the
// characters but not the terminator, and with one character too few.
void Check(const Case& c) {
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

  if (length == 0) return;
  std::fill(buffer.begin(), buffer.end(), kSentinel);
  EXPECT_EQ(c.format(buffer.data(), length - 1), -1);
  EXPECT_EQ(std::wstring(buffer.data(), length - 1), c.expected.substr(0, length - 1));
  EXPECT_EQ(buffer[length - 1], kSentinel) << "wrote past count";
}

TEST(FormatTest, Integers) {
  const Case cases[] = {
      CASE(L"42 -42 0", L"%d %i %d", 42, -42, 0),
      CASE(L"-2147483648 2147483647", L"%d %d", INT_MIN, INT_MAX),
      CASE(L"4294967295 ffffffff FFFFFFFF 37777777777", L"%u %x %X %o", -1, -1, -1, -1),
      CASE(L"+5 -5  5 +5", L"%+d %+d % d %+ d", 5, -5, 5, 5),
      CASE(L"   42|42   |-0042|00042", L"%5d|%-5d|%05d|%05u", 42, 42, -42, 42u),
      CASE(L"007|     007|     007|-007", L"%.3d|%8.3d|%08.3d|%.3d", 7, 7, 7, -7),
      CASE(L"[]|[  ]|[]", L"[%.0d]|[%2.0d]|[%.0x]", 0, 0, 0) /* precision 0 prints no digits for 0 */,
      CASE(L"0xff 0XFF 0 010 0 0x0000ff", L"%#x %#X %#x %#o %#.0o %#08x", 255, 255, 0, 8, 0, 255),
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
      CASE(L"\x00E9", L"%C", 0xE9),
      CASE(L"abc", L"%.3s", L"abcdef"),
      CASE(L"abc", L"%.3S", "abcdef"),
      CASE(L"   ab|ab   |000ab", L"%5s|%-5s|%05s", L"ab", L"ab", L"ab") /* the runtime pads text with 0 too */,
      CASE(L"  ab|ab  ", L"%4S|%-4S", "ab", "ab"),
      CASE(L"\x263A A x \x03A9 \x00E9", L"%c %C %hc %wc %lc", L'\x263A', 'A', 'x', L'\x03A9', L'\x00E9'),
      CASE(L"  x|x  |", L"%3c|%-3c|", L'x', L'x'),
      CASE(L"|", L"%.0s|", L"gone"),
  };
  for (const Case& c : cases) Check(c);
}

TEST(FormatTest, FloatsMatchTheCLibrary) {
  struct FloatCase {
    const wchar_t* wide;
    const char* narrow;
    double value;
  };
  const FloatCase cases[] = {
      {L"%f", "%f", 3.14159},
      {L"%.2f", "%.2f", 2.675},
      {L"%10.3f|", "%10.3f|", -1.5},
      {L"%-10.1f|", "%-10.1f|", 2.25},
      {L"%+e", "%+e", 12345.678},
      {L"%E", "%E", 0.000123},
      {L"%g %G", "%g %G", 0.0001},
      {L"%G", "%G", 1e-10},
      {L"%#g", "%#g", 1.0},
      {L"%08.2f", "%08.2f", -3.5},
      {L"% .3e", "% .3e", 1.0},
      {L"%#.0f", "%#.0f", 3.0},
      {L"%f", "%f", 1e300},
      {L"%e", "%e", -1e-300},
      {L"%.1200f", "%.1200f", 1.5},
      {L"%.1150e", "%.1150e", 0.1},
      {L"%08f|%-8f|", "%08f|%-8f|", INFINITY},
      {L"%f", "%f", NAN},
      {L"%lf", "%lf", 0.5},
  };
  for (const FloatCase& c : cases) {
    // Every case takes the value once or twice; an unused second one is ignored.
    std::vector<char> narrow(4096);
    snprintf(narrow.data(), narrow.size(), c.narrow, c.value, c.value);
    std::wstring expected = Widen(narrow.data());
    const wchar_t* wide = c.wide;
    double value = c.value;
    auto format = [wide, value](wchar_t* b, size_t n) { return _snwprintf(b, n, wide, value, value); };
    Check(Case{c.narrow, expected, format});
  }
}

TEST(FormatTest, LongDoublePrintsLikeADouble) {
  // Windows' long double is a double, so the digits are a double's.
  char narrow[64];
  snprintf(narrow, sizeof narrow, "%.20f", 0.1);
  Check(CASE(Widen(narrow), L"%.20Lf", 0.1L));
}

TEST(FormatTest, RejectedFormats) {
  static int stored = 0;
  const Case cases[] = {
      CASE(L"", L"%n", &stored),
      CASE(L"", L"%hhd", 1),
      CASE(L"", L"%y", 1),
      CASE(L"", L"50%"),
      CASE(L"", L"%I64s", L"x"),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    wchar_t buffer[32];
    EXPECT_EQ(c.format(buffer, 32), -1);
  }
  EXPECT_EQ(stored, 0);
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
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    base_ = static_cast<char*>(mmap(nullptr, page_ * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base_ + page_, page_, PROT_NONE);
  }
  ~GuardedText() { munmap(base_, page_ * 2); }
  template <typename Char>
  const Char* Place(const Char* text, size_t n) {
    Char* at = reinterpret_cast<Char*>(base_ + page_) - n;
    for (size_t i = 0; i < n; ++i) at[i] = text[i];
    return at;
  }

 private:
  size_t page_;
  char* base_;
};

TEST(FormatTest, PrecisionNeverReadsPastTheText) {
  GuardedText guard;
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
  EXPECT_GT(_stricmp("\xE9", "z"), 0) << "bytes compare unsigned";
}

}  // namespace

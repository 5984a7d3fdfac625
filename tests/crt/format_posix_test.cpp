// winlayer's own formatting decisions: how it reads this compiler's long
// double, which is wider than Windows' (where long double is a double), and
// output that the runtime's documentation does not settle.
#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>

namespace {

TEST(FormatTest, LongDoublePrintsLikeADouble) {
  wchar_t buffer[64];
  EXPECT_EQ(_snwprintf(buffer, 64, L"%.20Lf|%Lf", 0.1L, 2.5L), 31);
  EXPECT_EQ(std::wstring(buffer), L"0.10000000000000000555|2.500000");
}

// The characters after an infinity's "1.#INF" stand for fraction digits
// however the field is aligned.
TEST(FormatTest, InfinityAlignedLeftKeepsItsDigits) {
  wchar_t buffer[32];
  EXPECT_EQ(_snwprintf(buffer, 32, L"%-12f|%-12f|", INFINITY, -NAN), 26);
  EXPECT_EQ(std::wstring(buffer), L"1.#INF00    |-1.#IND00   |");
}

// Directives whose output the runtime's documentation leaves open, read as
// the runtime does what it documents: sizes are prefixes of which the last
// counts and which a conversion without that size leaves out, z, j and t
// are no sizes of this runtime, and a character that is no conversion is
// copied without its flags, width and precision.
TEST(FormatTest, DirectivesTheDocumentationLeavesOpen) {
  struct Row {
    std::wstring expected;
    int result;
    std::function<int(wchar_t*, size_t)> format;
  };
  const Row rows[] = {
      {L"y|y|y|y|%|", 10, [](wchar_t* b, size_t n) { return _snwprintf(b, n, L"%5y|%-5y|%.3y|%ly|%5%|"); }},
      {L"50", 2, [](wchar_t* b, size_t n) { return _snwprintf(b, n, L"50%"); }},
      {L"", 0, [](wchar_t* b, size_t n) { return _snwprintf(b, n, L"%l"); }},
      {L"4464|70000|4464", 15,
       [](wchar_t* b, size_t n) { return _snwprintf(b, n, L"%hhd|%hld|%lhd", 70000, 70000, 70000); }},
      {L"zd|jd|td", 8, [](wchar_t* b, size_t n) { return _snwprintf(b, n, L"%zd|%jd|%td"); }},
      {L"x|5|5|x|5", 9,
       [](wchar_t* b, size_t n) { return _snwprintf(b, n, L"%I64s|%Ld|%wd|%Fs|%Nd", L"x", 5, 5, L"x", 5); }},
      {L"Ic|I6d|-1", 9, [](wchar_t* b, size_t n) { return _snwprintf(b, n, L"%Ic|%I6d|%Id", intptr_t{-1}); }},
  };
  for (const Row& row : rows) {
    wchar_t buffer[32];
    EXPECT_EQ(row.format(buffer, 32), row.result);
    EXPECT_EQ(std::wstring(buffer), row.expected);
  }
  // %n stores into an integer of its size, and into nothing beyond it.
  struct {
    short count = -1;
    short after = -1;
  } narrow;
  long long wide = -1;
  wchar_t buffer[32];
  EXPECT_EQ(_snwprintf(buffer, 32, L"a%hn|bc%lln", &narrow.count, &wide), 4);
  EXPECT_EQ(narrow.count, 1);
  EXPECT_EQ(narrow.after, -1);
  EXPECT_EQ(wide, 4);
}

// A null format, or a null buffer with a count, fails without the invalid
// parameter handler.
TEST(FormatTest, NullFormatOrBufferFails) {
  static int calls = 0;
  _invalid_parameter_handler previous =
      _set_invalid_parameter_handler([](const wchar_t*, const wchar_t*, const wchar_t*, unsigned int, uintptr_t) {
        ++calls;
      });
  wchar_t buffer[4];
  errno = 0;
  EXPECT_EQ(_snwprintf(buffer, 4, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(_snwprintf(nullptr, 4, L"x"), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(calls, 0);
  _set_invalid_parameter_handler(previous);
}

}  // namespace

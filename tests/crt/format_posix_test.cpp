// winlayer's own formatting decisions: how it reads this compiler's long
// double, which is wider than Windows' (where long double is a double), and
// the hh size, which the runtime these programs link predates.
#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

TEST(FormatTest, LongDoublePrintsLikeADouble) {
  wchar_t buffer[64];
  EXPECT_EQ(_snwprintf(buffer, 64, L"%.20Lf|%Lf", 0.1L, 2.5L), 31);
  EXPECT_EQ(std::wstring(buffer), L"0.10000000000000000555|2.500000");
}

TEST(FormatTest, TheCharSizeIsRefused) {
  static int calls = 0;
  _invalid_parameter_handler previous =
      _set_invalid_parameter_handler([](const wchar_t*, const wchar_t*, const wchar_t*, unsigned int, uintptr_t) {
        ++calls;
      });
  wchar_t buffer[32];
  errno = 0;
  EXPECT_EQ(_snwprintf(buffer, 32, L"%hhd", 1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(calls, 1);
  _set_invalid_parameter_handler(previous);
}

}  // namespace

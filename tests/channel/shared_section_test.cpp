// CSharedSection: creating, opening, mapping, closing and swapping, with its
// error lines.
#include <windows.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "shared_section_fixture.h"

using namespace testing_support;
using shared_section_testing::SharedSectionTest;

namespace {

TEST_F(SharedSectionTest, CreatesAndOpensByName) {
  HANDLE existing = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 32, L"Existing");
  auto* word = static_cast<int32_t*>(MapViewOfFile(existing, FILE_MAP_WRITE, 0, 0, 0));
  *word = 7;

  // Creating a name that exists maps the existing section, silently.
  CSharedSection created(L"Existing", 32);
  created.CreateOrOpen(false);
  ASSERT_NE(created.view(), nullptr);
  EXPECT_EQ(*static_cast<int32_t*>(created.view()), 7);

  CSharedSection opened(L"Existing", 32);
  opened.CreateOrOpen(true);
  ASSERT_NE(opened.view(), nullptr);
  *static_cast<int32_t*>(opened.view()) = 8;
  EXPECT_EQ(*word, 8);
  EXPECT_TRUE(Lines().empty());

  // Size 0 becomes 1, for an open as well.
  CSharedSection tiny(L"Tiny", 0);
  tiny.CreateOrOpen(false);
  EXPECT_EQ(tiny.maxSizeLow(), 1u);
  ASSERT_NE(tiny.view(), nullptr);
  CSharedSection missingZero(L"NotThere", 0);
  missingZero.CreateOrOpen(true);
  EXPECT_EQ(missingZero.maxSizeLow(), 1u);

  // An empty name makes an unnamed section of its own.
  CSharedSection unnamedA(L"", 32), unnamedB(L"", 32);
  unnamedA.CreateOrOpen(false);
  unnamedB.CreateOrOpen(false);
  ASSERT_TRUE(unnamedA.view() && unnamedB.view());
  *static_cast<int32_t*>(unnamedA.view()) = 1;
  EXPECT_EQ(*static_cast<int32_t*>(unnamedB.view()), 0);

  EXPECT_EQ(Lines(), std::vector<std::string>{"Cannot open file mapping \"NotThere\" : 2"});
  UnmapViewOfFile(word);
  CloseHandle(existing);
}

TEST_F(SharedSectionTest, ErrorLines) {
  struct Case {
    const char* what;
    std::function<void(CSharedSection&)> call;
    const wchar_t* name;
    std::string line;
  };
  const Case cases[] = {
      {"open a missing section", [](CSharedSection& s) { s.CreateOrOpen(true); }, L"Missing",
       "Cannot open file mapping \"Missing\" : 2"},
      {"create a name with a directory", [](CSharedSection& s) { s.CreateOrOpen(false); }, L"a\\b",
       "Cannot create file mapping \"a\\b\" : 3"},
      {"an empty package is a plain open", [](CSharedSection& s) { s.OpenInPackage(L""); }, L"Missing",
       "Cannot open file mapping \"Missing\" : 2"},
      {"a null package is a plain open", [](CSharedSection& s) { s.OpenInPackage(nullptr); }, L"Missing",
       "Cannot open file mapping \"Missing\" : 2"},
      {"no such container", [](CSharedSection& s) { s.OpenInPackage(L"S-1-15-2-43"); }, L"Nope",
       "Cannot open uwp file mapping \"S-1-15-2-43 - Nope\" : 3"},
      {"an object path longer than MAX_PATH", [](CSharedSection& s) { s.OpenInPackage(L"S-1-15-2-42"); },
       L"LongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLong"
       L"LongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLong"
       L"LongLongLongLongLongLongLongLongLongLongLongLongLongLongLong",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = Lines().size();
    CSharedSection section(c.name, 32);
    c.call(section);
    EXPECT_EQ(section.view(), nullptr);
    EXPECT_EQ(section.handle(), nullptr);
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), before + 1);
    if (c.line.empty()) {
      std::string expected = "Cannot open uwp file mapping \"S-1-15-2-42 - " + Narrow(c.name) + "\" : 206";
      EXPECT_EQ(lines.back(), expected);
    } else {
      EXPECT_EQ(lines.back(), c.line);
    }
  }
}

TEST_F(SharedSectionTest, ReadOnlySectionOpensButDoesNotMap) {
  SKIP_UNDER_WINE("write_view_of_read_only_section.cpp");
  // A controller's read-only section opens, but cannot be mapped for writing.
  HANDLE readOnly = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 32, L"ReadOnly");
  ASSERT_NE(readOnly, nullptr);
  CSharedSection section(L"ReadOnly", 32);
  section.CreateOrOpen(true);
  EXPECT_EQ(section.view(), nullptr);
  EXPECT_NE(section.handle(), nullptr);
  EXPECT_EQ(Lines(), std::vector<std::string>{"Cannot mapview file mapping \"ReadOnly\" : 5"});
  CloseHandle(readOnly);
}

TEST_F(SharedSectionTest, CloseAndSwap) {
  CSharedSection first(L"First", 32);
  first.CreateOrOpen(false);
  CSharedSection second(L"Second", 64, 1);
  void* firstView = first.view();
  HANDLE firstHandle = first.handle();

  first.Swap(second);
  EXPECT_EQ(first.name(), L"Second");
  EXPECT_EQ(first.maxSizeLow(), 64u);
  EXPECT_EQ(first.maxSizeHigh(), 1u);
  EXPECT_EQ(first.view(), nullptr);
  EXPECT_EQ(first.handle(), nullptr);
  EXPECT_EQ(second.name(), L"First");
  EXPECT_EQ(second.maxSizeLow(), 32u);
  EXPECT_EQ(second.view(), firstView);
  EXPECT_EQ(second.handle(), firstHandle);

  second.Close();
  EXPECT_EQ(second.view(), nullptr);
  EXPECT_EQ(second.handle(), nullptr);
  EXPECT_EQ(second.name(), L"");
  EXPECT_EQ(second.maxSizeLow(), 32u);  // the size stays
  second.Close();                       // twice is harmless
  first.Close();
  // The section went with its last holder.
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, L"First"), nullptr);
  EXPECT_TRUE(Lines().empty());
}

}  // namespace

// CSharedSection: creating, opening (also inside an application container's
// directory), mapping, closing and swapping, with its error lines.
#include <windows.h>
#include <winternl.h>

#include <string>

#include <gtest/gtest.h>

#include "../log/log_test_util.h"
#include "channel/shared_section.h"
#include "log/debug_print.h"
#include "test_support.h"

using namespace testing_support;

namespace {

class SharedSectionTest : public ::testing::Test {
 protected:
  void SetUp() override { g_debugPrint.Init(L"Corvalight", Widen(logFile_).c_str(), L"Skyglaze_0", 0); }
  void TearDown() override { g_debugPrint.Close(); }

  // The error lines written so far, without time and tag.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (const std::string& line : log_test::FileLines(logFile_)) {
      std::string body = log_test::AfterTime(line);
      size_t marker = body.find(" <ERR> ");
      lines.push_back(marker == std::string::npos ? body : body.substr(marker + 7));
    }
    return lines;
  }

  PrivateNamespace objects_;
  TempDir dir_;
  std::string logFile_ = dir_.Child("log.txt");
};

// Makes a section inside an application container's directory, as the
// container's own process would.
HANDLE CreateContainerSection(const std::wstring& path, int32_t value) {
  typedef NTSTATUS(NTAPI * CreateSectionFn)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PLARGE_INTEGER, ULONG, ULONG,
                                            HANDLE);
  auto create = reinterpret_cast<CreateSectionFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"ntdll"), "NtCreateSection")));
  UNICODE_STRING name;
  name.Buffer = const_cast<PWSTR>(path.c_str());
  name.Length = static_cast<USHORT>(path.size() * sizeof(WCHAR));
  name.MaximumLength = name.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, 0, nullptr, nullptr);
  LARGE_INTEGER size;
  size.QuadPart = 32;
  HANDLE section = nullptr;
  if (create(&section, SECTION_ALL_ACCESS, &attributes, &size, PAGE_READWRITE, SEC_COMMIT, nullptr) != 0) {
    return nullptr;
  }
  void* view = MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0);
  *static_cast<int32_t*>(view) = value;
  UnmapViewOfFile(view);
  return section;
}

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
  // A controller's read-only section opens, but cannot be mapped for writing.
  HANDLE readOnly = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 32, L"ReadOnly");
  ASSERT_NE(readOnly, nullptr);
  struct Case {
    const char* what;
    std::function<void(CSharedSection&)> call;
    const wchar_t* name;
    std::string line;
    bool handleKept;
  };
  const Case cases[] = {
      {"open a missing section", [](CSharedSection& s) { s.CreateOrOpen(true); }, L"Missing",
       "Cannot open file mapping \"Missing\" : 2", false},
      {"create a name with a directory", [](CSharedSection& s) { s.CreateOrOpen(false); }, L"a\\b",
       "Cannot create file mapping \"a\\b\" : 3", false},
      {"map a read-only section", [](CSharedSection& s) { s.CreateOrOpen(true); }, L"ReadOnly",
       "Cannot mapview file mapping \"ReadOnly\" : 5", true},
      {"an empty package is a plain open", [](CSharedSection& s) { s.OpenInPackage(L""); }, L"Missing",
       "Cannot open file mapping \"Missing\" : 2", false},
      {"a null package is a plain open", [](CSharedSection& s) { s.OpenInPackage(nullptr); }, L"Missing",
       "Cannot open file mapping \"Missing\" : 2", false},
      {"missing in the container", [](CSharedSection& s) { s.OpenInPackage(L"S-1-15-2-42"); }, L"Nope",
       "Cannot open uwp file mapping \"S-1-15-2-42 - Nope\" : 2", false},
      {"no such container", [](CSharedSection& s) { s.OpenInPackage(L"S-1-15-2-43"); }, L"Nope",
       "Cannot open uwp file mapping \"S-1-15-2-43 - Nope\" : 3", false},
      {"an object path longer than MAX_PATH", [](CSharedSection& s) { s.OpenInPackage(L"S-1-15-2-42"); },
       L"LongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLong"
       L"LongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLong"
       L"LongLongLongLongLongLongLongLongLongLongLongLongLongLongLong",
       "", false},
  };
  HANDLE container = CreateContainerSection(L"\\Sessions\\1\\AppContainerNamedObjects\\S-1-15-2-42\\Other", 0);
  ASSERT_NE(container, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = Lines().size();
    CSharedSection section(c.name, 32);
    c.call(section);
    EXPECT_EQ(section.view(), nullptr);
    EXPECT_EQ(section.handle() != nullptr, c.handleKept);
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), before + 1);
    if (c.line.empty()) {
      std::string expected = "Cannot open uwp file mapping \"S-1-15-2-42 - " + Narrow(c.name) + "\" : 206";
      EXPECT_EQ(lines.back(), expected);
    } else {
      EXPECT_EQ(lines.back(), c.line);
    }
  }
  CloseHandle(container);
  CloseHandle(readOnly);
}

TEST_F(SharedSectionTest, OpensInsideAContainerOfTheConsoleSession) {
  HANDLE container = CreateContainerSection(L"\\Sessions\\1\\AppContainerNamedObjects\\S-1-15-2-77\\Data_3", 1234);
  ASSERT_NE(container, nullptr);
  // The process's own session differs; the console session is the one used.
  ScopedEnv ownSession("WINLAYER_SESSION", "2");
  CSharedSection section(L"Data_3", 32);
  section.OpenInPackage(L"S-1-15-2-77");
  ASSERT_NE(section.view(), nullptr);
  EXPECT_EQ(*static_cast<int32_t*>(section.view()), 1234);
  EXPECT_TRUE(Lines().empty());
  CloseHandle(container);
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

// Opening a section inside an application container's directory of the
// console session. On Windows such a directory exists only for an app
// container that the system made; winlayer lets a test make one, as the
// container's own process would, and WINLAYER_SESSION gives the process a
// session of its own that is not the console's.
#include <windows.h>
#include <winternl.h>

#include <string>

#include <gtest/gtest.h>

#include "shared_section_fixture.h"

using namespace testing_support;
using shared_section_testing::SharedSectionTest;

namespace {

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

TEST_F(SharedSectionTest, MissingInTheContainer) {
  HANDLE container = CreateContainerSection(L"\\Sessions\\1\\AppContainerNamedObjects\\S-1-15-2-42\\Other", 0);
  ASSERT_NE(container, nullptr);
  CSharedSection section(L"Nope", 32);
  section.OpenInPackage(L"S-1-15-2-42");
  EXPECT_EQ(section.view(), nullptr);
  EXPECT_EQ(section.handle(), nullptr);
  EXPECT_EQ(Lines(), std::vector<std::string>{"Cannot open uwp file mapping \"S-1-15-2-42 - Nope\" : 2"});
  CloseHandle(container);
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

}  // namespace

// Opening a section inside an application container's directory of the
// console session. On Windows such a directory exists only for an app
// container that the system made; the test makes one as the system would,
// and WINLAYER_SESSION gives the process a session of its own that is not
// the console's.
#include <windows.h>
#include <winternl.h>

#include <string>

#include <gtest/gtest.h>

#include "shared_section_fixture.h"

using namespace testing_support;
using shared_section_testing::SharedSectionTest;

namespace {

template <typename Fn>
Fn NtEntry(const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"ntdll"), name)));
}

// A section inside an application container's directory, made as the system
// and the container's own process would: the directory of the session's
// containers (opened if it is there), the container's directory, then the
// section. The directories live as long as their handles.
class ContainerSection {
 public:
  ContainerSection(const std::wstring& containerSid, const std::wstring& sectionName, int32_t value) {
    typedef NTSTATUS(NTAPI * CreateDirectoryFn)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES);
    typedef NTSTATUS(NTAPI * CreateSectionFn)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PLARGE_INTEGER, ULONG, ULONG,
                                              HANDLE);
    auto createDirectory = NtEntry<CreateDirectoryFn>("NtCreateDirectoryObject");
    auto createSection = NtEntry<CreateSectionFn>("NtCreateSection");
    const std::wstring containers = L"\\Sessions\\1\\AppContainerNamedObjects";
    const std::wstring directory = containers + L"\\" + containerSid;
    const std::wstring section = directory + L"\\" + sectionName;
    UNICODE_STRING name;
    OBJECT_ATTRIBUTES attributes;
    auto describe = [&](const std::wstring& path, ULONG flags) {
      name.Buffer = const_cast<PWSTR>(path.c_str());
      name.Length = static_cast<USHORT>(path.size() * sizeof(WCHAR));
      name.MaximumLength = name.Length;
      InitializeObjectAttributes(&attributes, &name, flags, nullptr, nullptr);
      return &attributes;
    };
    constexpr ACCESS_MASK kDirectoryAllAccess = STANDARD_RIGHTS_REQUIRED | 0xF;
    if (!NT_SUCCESS(createDirectory(&containers_, kDirectoryAllAccess, describe(containers, OBJ_OPENIF)))) return;
    if (!NT_SUCCESS(createDirectory(&directory_, kDirectoryAllAccess, describe(directory, OBJ_OPENIF)))) return;
    LARGE_INTEGER size;
    size.QuadPart = 32;
    if (!NT_SUCCESS(createSection(&section_, SECTION_ALL_ACCESS, describe(section, 0), &size, PAGE_READWRITE,
                                  SEC_COMMIT, nullptr))) {
      section_ = nullptr;
      return;
    }
    void* view = MapViewOfFile(section_, FILE_MAP_WRITE, 0, 0, 0);
    *static_cast<int32_t*>(view) = value;
    UnmapViewOfFile(view);
  }
  ~ContainerSection() {
    for (HANDLE handle : {section_, directory_, containers_}) {
      if (handle) CloseHandle(handle);
    }
  }
  ContainerSection(const ContainerSection&) = delete;
  ContainerSection& operator=(const ContainerSection&) = delete;
  bool made() const { return section_ != nullptr; }

 private:
  HANDLE containers_ = nullptr;
  HANDLE directory_ = nullptr;
  HANDLE section_ = nullptr;
};

TEST_F(SharedSectionTest, MissingInTheContainer) {
  ContainerSection container(L"S-1-15-2-42", L"Other", 0);
  ASSERT_TRUE(container.made());
  CSharedSection section(L"Nope", 32);
  section.OpenInPackage(L"S-1-15-2-42");
  EXPECT_EQ(section.view(), nullptr);
  EXPECT_EQ(section.handle(), nullptr);
  EXPECT_EQ(Lines(), std::vector<std::string>{"Cannot open uwp file mapping \"S-1-15-2-42 - Nope\" : 2"});
}

TEST_F(SharedSectionTest, OpensInsideAContainerOfTheConsoleSession) {
  ContainerSection container(L"S-1-15-2-77", L"Data_3", 1234);
  ASSERT_TRUE(container.made());
  // The process's own session differs; the console session is the one used.
  ScopedEnv ownSession("WINLAYER_SESSION", "2");
  CSharedSection section(L"Data_3", 32);
  section.OpenInPackage(L"S-1-15-2-77");
  ASSERT_NE(section.view(), nullptr);
  EXPECT_EQ(*static_cast<int32_t*>(section.view()), 1234);
  EXPECT_TRUE(Lines().empty());
}

}  // namespace

// Helpers of the security tests: owned LocalAlloc memory, SIDs, descriptors
// and ACLs from and to their text, and access entries.
#pragma once

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace security_testing {

using testing_support::Narrow;

struct LocalDeleter {
  void operator()(void* memory) const { LocalFree(memory); }
};
template <typename T>
using Local = std::unique_ptr<T, LocalDeleter>;

inline Local<void> Sid(const wchar_t* text) {
  PSID sid = nullptr;
  EXPECT_TRUE(ConvertStringSidToSidW(text, &sid)) << Narrow(text) << " error " << GetLastError();
  return Local<void>(sid);
}

inline std::wstring SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return L"<invalid " + std::to_wstring(GetLastError()) + L">";
  std::wstring result = text;
  LocalFree(text);
  return result;
}

inline Local<void> Descriptor(const wchar_t* text, ULONG* size = nullptr) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1, &descriptor, size))
      << Narrow(text) << " error " << GetLastError();
  return Local<void>(descriptor);
}

inline std::wstring DescriptorText(PSECURITY_DESCRIPTOR descriptor, SECURITY_INFORMATION parts) {
  LPWSTR text = nullptr;
  ULONG length = 0;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, parts, &text, &length)) {
    return L"<error " + std::to_wstring(GetLastError()) + L">";
  }
  std::wstring result = text;
  EXPECT_EQ(length, result.size() + 1);
  LocalFree(text);
  return result;
}

// An ACL as "D:(...)" text, by way of an absolute descriptor.
inline std::wstring AclText(PACL acl) {
  SECURITY_DESCRIPTOR absolute;
  EXPECT_TRUE(InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION));
  EXPECT_TRUE(SetSecurityDescriptorDacl(&absolute, TRUE, acl, FALSE));
  return DescriptorText(&absolute, DACL_SECURITY_INFORMATION);
}

// A LocalAlloc'd copy of the DACL of "D:..." text.
inline Local<ACL> Dacl(const wchar_t* text) {
  Local<void> descriptor = Descriptor(text);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!descriptor || !GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted) || !dacl) {
    ADD_FAILURE() << "no DACL in " << Narrow(text);
    return nullptr;
  }
  auto* copy = static_cast<PACL>(LocalAlloc(LMEM_FIXED, dacl->AclSize));
  memcpy(copy, dacl, dacl->AclSize);
  return Local<ACL>(copy);
}

// `count` allow entries for distinct SIDs of the form S-1-5-21-1-2-3-i
// (each entry 36 bytes).
inline std::wstring ManyEntries(const wchar_t* prefix, int count) {
  std::wstring text = prefix;
  for (int i = 0; i < count; ++i) text += L"(A;;GR;;;S-1-5-21-1-2-3-" + std::to_wstring(i) + L")";
  return text;
}


struct Request {
  ACCESS_MODE mode;
  DWORD rights;
  DWORD inheritance;
  const wchar_t* trustee;
};

inline EXPLICIT_ACCESS_W Access(const Request& request, PSID sid) {
  EXPLICIT_ACCESS_W access = {};
  access.grfAccessPermissions = request.rights;
  access.grfAccessMode = request.mode;
  access.grfInheritance = request.inheritance;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  access.Trustee.ptstrName = static_cast<LPWSTR>(sid);
  return access;
}

// The bytes an ACL's header and entries use (its size may leave room after them).
inline std::vector<uint8_t> AclBytes(PACL acl) {
  ACL_SIZE_INFORMATION sizes = {};
  if (!acl || !GetAclInformation(acl, &sizes, sizeof sizes, AclSizeInformation)) return {};
  std::vector<uint8_t> bytes(reinterpret_cast<uint8_t*>(acl), reinterpret_cast<uint8_t*>(acl) + sizes.AclBytesInUse);
  bytes[2] = bytes[3] = 0;  // AclSize
  return bytes;
}

// One SetEntriesInAclW call: the old ACL as "D:..." text (null: none), the
// requests, and the entries expected in the new ACL, in order.
struct MergeCase {
  const char* name;
  const wchar_t* old;
  std::vector<Request> requests;
  const wchar_t* expected;
};

inline void ExpectMerge(const MergeCase& row) {
  SCOPED_TRACE(row.name);
  Local<ACL> old = row.old ? Dacl(row.old) : nullptr;
  std::vector<Local<void>> sids;
  std::vector<EXPLICIT_ACCESS_W> accesses;
  for (const Request& request : row.requests) {
    sids.push_back(Sid(request.trustee));
    accesses.push_back(Access(request, sids.back().get()));
  }
  PACL merged = nullptr;
  ASSERT_EQ(SetEntriesInAclW(static_cast<ULONG>(accesses.size()), accesses.data(), old.get(), &merged),
            static_cast<DWORD>(ERROR_SUCCESS));
  Local<ACL> owned(merged);
  EXPECT_TRUE(IsValidAcl(merged));
  Local<ACL> expected = Dacl(row.expected);
  EXPECT_EQ(AclBytes(merged), AclBytes(expected.get()))
      << "got " << Narrow(AclText(merged).c_str()) << ", expected " << Narrow(row.expected);
  if (old) {
    EXPECT_NE(static_cast<void*>(merged), static_cast<void*>(old.get()));
  }
}

constexpr DWORD kPackageRights = GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE;
constexpr DWORD kBothInherit = SUB_CONTAINERS_AND_OBJECTS_INHERIT;

// A self-relative descriptor with a DACL of two entries, as bytes to damage,
// and where its DACL starts in them.
struct DescriptorBytes {
  std::vector<uint8_t> bytes;
  size_t daclOffset = 0;
};
inline DescriptorBytes DescriptorWithTwoEntries() {
  DescriptorBytes result;
  ULONG size = 0;
  Local<void> descriptor = Descriptor(L"O:BAD:(A;;GA;;;WD)(A;;GR;;;BU)", &size);
  if (!descriptor) return result;
  auto* start = static_cast<uint8_t*>(descriptor.get());
  result.bytes.assign(start, start + size);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(result.bytes.data(), &present, &dacl, &defaulted) || !dacl) {
    ADD_FAILURE() << "no DACL";
    return result;
  }
  result.daclOffset = static_cast<size_t>(reinterpret_cast<uint8_t*>(dacl) - result.bytes.data());
  return result;
}

}  // namespace security_testing

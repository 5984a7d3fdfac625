// SIDs and security descriptors: their text form on any text, and the binary
// reader on any bytes. What is accepted is valid by every binary check,
// comes back unchanged through its text, and its text is canonical.
//
// The first byte chooses: '0' (mod 3) a SID text, '1' a descriptor text,
// '2' a self-relative descriptor's bytes; the rest is the input.
#include <windows.h>
#include <sddl.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "security_model.h"

namespace {

namespace security = winlayer::security;

// Every part, mandatory labels included (they show only when asked for).
constexpr SECURITY_INFORMATION kAllParts = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                           DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION |
                                           LABEL_SECURITY_INFORMATION;

void CheckSid(PSID sid) {
  FUZZ_CHECK(IsValidSid(sid));
  FUZZ_CHECK(GetLengthSid(sid) == GetSidLengthRequired(*GetSidSubAuthorityCount(sid)));
}

// Every entry lies inside the ACL, and SID entries carry a valid SID.
void CheckAcl(PACL acl) {
  FUZZ_CHECK(IsValidAcl(acl));
  ACL_SIZE_INFORMATION sizes = {};
  FUZZ_CHECK(GetAclInformation(acl, &sizes, sizeof sizes, AclSizeInformation));
  FUZZ_CHECK(sizes.AceCount == acl->AceCount);
  FUZZ_CHECK(sizes.AclBytesInUse + sizes.AclBytesFree == acl->AclSize);
  ACL_REVISION_INFORMATION revision = {};
  FUZZ_CHECK(GetAclInformation(acl, &revision, sizeof revision, AclRevisionInformation));
  FUZZ_CHECK(revision.AclRevision == acl->AclRevision);
  const uint8_t* end = reinterpret_cast<const uint8_t*>(acl) + sizes.AclBytesInUse;
  for (DWORD i = 0; i < sizes.AceCount; ++i) {
    void* ace = nullptr;
    FUZZ_CHECK(GetAce(acl, i, &ace));
    auto* header = static_cast<ACE_HEADER*>(ace);
    FUZZ_CHECK(static_cast<const uint8_t*>(ace) + header->AceSize <= end);
    if (security::IsSidAceType(header->AceType)) {
      FUZZ_CHECK(header->AceSize >= 8 + security::kSidHeaderSize);
      CheckSid(static_cast<uint8_t*>(ace) + 8);
    }
  }
  void* none = nullptr;
  FUZZ_CHECK(!GetAce(acl, sizes.AceCount, &none));
}

void CheckDescriptor(PSECURITY_DESCRIPTOR descriptor, size_t size) {
  FUZZ_CHECK(IsValidSecurityDescriptor(descriptor));
  FUZZ_CHECK(GetSecurityDescriptorLength(descriptor) == size);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  FUZZ_CHECK(GetSecurityDescriptorControl(descriptor, &control, &revision));
  FUZZ_CHECK(revision == SECURITY_DESCRIPTOR_REVISION);
  PSID owner = nullptr, group = nullptr;
  BOOL defaulted = FALSE;
  FUZZ_CHECK(GetSecurityDescriptorOwner(descriptor, &owner, &defaulted));
  FUZZ_CHECK(GetSecurityDescriptorGroup(descriptor, &group, &defaulted));
  if (owner) CheckSid(owner);
  if (group) CheckSid(group);
  BOOL present = FALSE;
  PACL acl = nullptr;
  FUZZ_CHECK(GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted));
  FUZZ_CHECK(static_cast<bool>(present) == ((control & SE_DACL_PRESENT) != 0));
  if (present && acl) CheckAcl(acl);
  acl = nullptr;
  FUZZ_CHECK(GetSecurityDescriptorSacl(descriptor, &present, &acl, &defaulted));
  FUZZ_CHECK(static_cast<bool>(present) == ((control & SE_SACL_PRESENT) != 0));
  if (present && acl) CheckAcl(acl);
}

std::wstring DescriptorText(PSECURITY_DESCRIPTOR descriptor, SECURITY_INFORMATION parts) {
  LPWSTR text = nullptr;
  ULONG length = 0;
  FUZZ_CHECK(ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, parts, &text, &length));
  FUZZ_CHECK(text != nullptr);
  std::wstring result(text);
  FUZZ_CHECK(length == result.size() + 1);
  LocalFree(text);
  return result;
}

// A self-relative descriptor from its text, checked; empty when refused.
std::vector<uint8_t> DescriptorFromText(const std::wstring& text) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ULONG size = 0;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor, &size)) {
    DWORD error = GetLastError();
    FUZZ_CHECK(error == ERROR_INVALID_PARAMETER || error == ERROR_NONE_MAPPED || error == ERROR_INVALID_SID);
    return {};
  }
  CheckDescriptor(descriptor, size);
  std::vector<uint8_t> bytes(static_cast<uint8_t*>(descriptor), static_cast<uint8_t*>(descriptor) + size);
  LocalFree(descriptor);
  return bytes;
}

void FuzzSidText(const std::wstring& text) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(text.c_str(), &sid)) {
    FUZZ_CHECK(GetLastError() == ERROR_INVALID_SID);
    return;
  }
  CheckSid(sid);
  LPWSTR canonical = nullptr;
  FUZZ_CHECK(ConvertSidToStringSidW(sid, &canonical));
  PSID again = nullptr;
  FUZZ_CHECK(ConvertStringSidToSidW(canonical, &again));
  FUZZ_CHECK(EqualSid(sid, again));
  LPWSTR canonicalAgain = nullptr;
  FUZZ_CHECK(ConvertSidToStringSidW(again, &canonicalAgain));
  FUZZ_CHECK(std::wcscmp(canonical, canonicalAgain) == 0);
  for (void* block : {static_cast<void*>(sid), again, static_cast<void*>(canonical), static_cast<void*>(canonicalAgain)}) {
    LocalFree(block);
  }
}

// Text to bytes to text to bytes: the bytes agree and the second text is
// the first. Any subset of the parts converts as well.
void RoundTrip(std::vector<uint8_t> bytes, SECURITY_INFORMATION someParts) {
  std::wstring text = DescriptorText(bytes.data(), kAllParts);
  std::vector<uint8_t> again = DescriptorFromText(text);
  FUZZ_CHECK(again == bytes);
  FUZZ_CHECK(DescriptorText(again.data(), kAllParts) == text);
  std::wstring partial = DescriptorText(bytes.data(), someParts);
  FUZZ_CHECK(!DescriptorFromText(partial).empty());
}

void FuzzDescriptorText(const std::wstring& text, SECURITY_INFORMATION someParts) {
  std::vector<uint8_t> bytes = DescriptorFromText(text);
  if (!bytes.empty()) RoundTrip(std::move(bytes), someParts);
}

// Bytes as a stored descriptor: read within their size only.
void FuzzDescriptorBytes(const uint8_t* data, size_t size, SECURITY_INFORMATION someParts) {
  std::vector<uint8_t> copy(data, data + size);  // exactly sized: ASan sees any read beyond
  security::Descriptor descriptor;
  if (security::ReadDescriptor(copy.data(), copy.size(), &descriptor) != ERROR_SUCCESS) return;
  std::optional<std::vector<uint8_t>> written = security::WriteDescriptor(descriptor);
  FUZZ_CHECK(written.has_value());
  CheckDescriptor(written->data(), written->size());
  security::Descriptor reread;
  FUZZ_CHECK(security::ReadDescriptor(written->data(), written->size(), &reread) == ERROR_SUCCESS);
  FUZZ_CHECK(security::WriteDescriptor(reread) == written);
  // Entries the text cannot express are refused there, not mangled.
  LPWSTR text = nullptr;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(written->data(), SDDL_REVISION_1, someParts, &text,
                                                           nullptr)) {
    LocalFree(text);
  } else {
    FUZZ_CHECK(GetLastError() == ERROR_INVALID_ACL);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0] % 3;
  // Which parts a partial conversion asks for: from the input's length, so
  // that the text itself stays free.
  SECURITY_INFORMATION someParts = static_cast<SECURITY_INFORMATION>(size * 2654435761u) & kAllParts;
  if (mode == 2) {
    FuzzDescriptorBytes(data + 1, size - 1, someParts);
    return 0;
  }
  std::wstring text = fuzz::UpToNull(fuzz::WideFromBytes(data + 1, size - 1));
  if (mode == 0) {
    FuzzSidText(text);
  } else {
    FuzzDescriptorText(text, someParts);
  }
  return 0;
}

// winlayer's own answers where Windows documents none: which malformed SID
// and descriptor text it refuses and with which error code, the exact text
// it writes, how deeply it checks descriptors and ACLs, and how
// SetEntriesInAclW lays out entries of the same trustee. The Win32 behaviour
// that Windows documents is tested in advapi_test.cpp, on both
// implementations.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "security_test_util.h"
#include "test_support.h"

using namespace testing_support;
using namespace security_testing;

namespace {

TEST(SidTextChoices, ReadsOnlyTheDocumentedSyntax) {
  // No sub-authority, and leading zeros, are outside the string syntax; both
  // still name one SID, so they are read.
  struct Row {
    const wchar_t* text;
    const wchar_t* canonical;
  };
  const Row accepted[] = {{L"S-1-5", L"S-1-5"}, {L"S-1-0005-032-0544", L"S-1-5-32-544"}};
  for (const Row& row : accepted) {
    SCOPED_TRACE(Narrow(row.text));
    Local<void> sid = Sid(row.text);
    ASSERT_NE(sid, nullptr);
    EXPECT_EQ(SidText(sid.get()), row.canonical);
  }
  // Empty or signed fields, numbers too wide for their field, blanks,
  // digits other than ASCII ones and lower-case aliases are refused.
  const wchar_t* refused[] = {
      L"", L"S-1-5--1", L"S-1-5-18-", L"S-1-5-4294967296", L"S-1-0x1234567890abc-1", L" S-1-1-0", L"S-1-1-\u0661", L"wd",
      L"S-1-5-99999999999999999999999",
  };
  for (const wchar_t* text : refused) {
    SCOPED_TRACE(Narrow(text));
    PSID sid = nullptr;
    EXPECT_FALSE(ConvertStringSidToSidW(text, &sid));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SID));
  }
  EXPECT_FALSE(ConvertStringSidToSidW(L"S-1-0-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(SidCallChoices, ErrorCodes) {
  Local<void> low = Sid(L"LW");
  BYTE buffer[SECURITY_MAX_SID_SIZE];
  EXPECT_FALSE(CopySid(GetLengthSid(low.get()) - 1, buffer, low.get()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  ASSERT_TRUE(CopySid(sizeof buffer, buffer, low.get()));
  EXPECT_EQ(GetSidSubAuthority(buffer, 1), nullptr);
}

TEST(DescriptorTextChoices, WritesOneSpellingAndReadsBlanks) {
  struct Row {
    const wchar_t* text;
    const wchar_t* canonical;
  };
  const Row rows[] = {
      {L"D:NO_ACCESS_CONTROL", L"D:NO_ACCESS_CONTROL"},
      {L"O:BAG:SY", L"O:BAG:SY"},
      {L"D:PAI(D;OICI;0x1f01ff;;;AN)(A;CIIO;GRGWGX;;;AC)S:(ML;;NWNR;;;HI)",
       L"D:PAI(D;OICI;FA;;;AN)(A;CIIO;GRGWGX;;;AC)S:(ML;;NWNR;;;HI)"},
      {L"D:(A;;268435456;;;WD)(A;;0x12345;;;S-1-15-2-2)(A;;;;;WD)",
       L"D:(A;;GA;;;WD)(A;;0x12345;;;S-1-15-2-2)(A;;;;;WD)"},
      {L"D:(A;IOCINPOI;RCSDWDWO;;;CO)(OA;;GR;;;WD)", L"D:(A;OICINPIO;RCSDWDWO;;;CO)(A;;GR;;;WD)"},
      {L"S:P(AU;SAFA;GA;;;WD)(ML;;NX;;;ME)D:AR", L"D:ARS:P(AU;SAFA;GA;;;WD)(ML;;NX;;;ME)"},
      {L"  O:BA  D:(A;;GA;;;WD)\n(A;;GR;;;BU)  ", L"O:BAD:(A;;GA;;;WD)(A;;GR;;;BU)"},
  };
  // Mandatory labels are written only when LABEL_SECURITY_INFORMATION asks
  // for them.
  const SECURITY_INFORMATION all = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                   DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION |
                                   LABEL_SECURITY_INFORMATION;
  for (const Row& row : rows) {
    SCOPED_TRACE(Narrow(row.text));
    Local<void> descriptor = Descriptor(row.text);
    ASSERT_NE(descriptor, nullptr);
    EXPECT_EQ(DescriptorText(descriptor.get(), all), row.canonical);
  }
  // Labels are a part of their own: the SACL's other entries come with
  // SACL_SECURITY_INFORMATION, its labels with LABEL_SECURITY_INFORMATION.
  Local<void> full = Descriptor(L"O:BAD:(A;;GA;;;WD)S:(AU;SA;GA;;;WD)(ML;;NW;;;LW)");
  EXPECT_EQ(DescriptorText(full.get(), LABEL_SECURITY_INFORMATION), L"S:(ML;;NW;;;LW)");
  EXPECT_EQ(DescriptorText(full.get(), SACL_SECURITY_INFORMATION), L"S:(AU;SA;GA;;;WD)");
  Local<void> labelOnly = Descriptor(L"S:P(ML;;NW;;;LW)");
  EXPECT_EQ(DescriptorText(labelOnly.get(), SACL_SECURITY_INFORMATION), L"S:P");
}

TEST(DescriptorTextChoices, RefusesMalformedTextWithTheseCodes) {
  struct Row {
    const wchar_t* text;
    DWORD error;
  };
  const Row rows[] = {
      {L"X:", ERROR_INVALID_PARAMETER},
      {L"D:(A;;GA;;WD)", ERROR_INVALID_PARAMETER},
      {L"D:(A;;GA;;;WD", ERROR_INVALID_PARAMETER},
      {L"D:(A;;0x100000000;;;WD)", ERROR_INVALID_PARAMETER},
      {L"D:(OA;;GA;bf967aba-0de6-11d0-a285-00aa003049e2;;WD)", ERROR_INVALID_PARAMETER},
      {L"D:(A;;GA;;;ZZ)", ERROR_NONE_MAPPED},
      {L"D:(A;;GA;;;DA)", ERROR_NONE_MAPPED},
      {L"D:(A;;GA;;;S-1-x)", ERROR_INVALID_SID},
      {L"D:(A;;GA;;;)", ERROR_INVALID_SID},
      {L"O:ZZ", ERROR_NONE_MAPPED},
      {L"O:", ERROR_INVALID_SID},
      {L"D:D:", ERROR_INVALID_PARAMETER},
      {L"O:BAO:SY", ERROR_INVALID_PARAMETER},
      {L"D:NO_ACCESS_CONTROL(A;;GA;;;WD)", ERROR_INVALID_PARAMETER},
      {L"D:(A;;GA;;;WD)junk", ERROR_INVALID_PARAMETER},
      {L"D:X(A;;GA;;;WD)", ERROR_INVALID_PARAMETER},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Narrow(row.text));
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(row.text, SDDL_REVISION_1, &descriptor, nullptr));
    EXPECT_EQ(GetLastError(), row.error);
    EXPECT_EQ(descriptor, nullptr);
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(ManyEntries(L"D:", 1821).c_str(), SDDL_REVISION_1,
                                                                    &descriptor, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(DescriptorCallChoices, DescriptorsWithDamagedAclsAreInvalid) {
  DescriptorBytes sample = DescriptorWithTwoEntries();
  ASSERT_FALSE(sample.bytes.empty());
  const std::vector<uint8_t>& bytes = sample.bytes;
  const size_t daclOffset = sample.daclOffset;
  struct Damage {
    const char* what;
    size_t offset;
    uint8_t value;
  };
  const Damage damages[] = {
      {"ACL revision", daclOffset, 9},
      {"ACL size not DWORD-aligned", daclOffset + 2, 30},
      {"ACE count beyond the ACL", daclOffset + 4, 3},
      {"ACE size beyond the ACL", daclOffset + 8 + 2, 200},
      {"ACE size below its SID", daclOffset + 8 + 2, 12},
      {"SID revision inside an ACE", daclOffset + 8 + 8, 5},
      {"sub-authority count past the ACE", daclOffset + 8 + 9, 15},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    std::vector<uint8_t> damaged = bytes;
    damaged[damage.offset] = damage.value;
    EXPECT_FALSE(IsValidSecurityDescriptor(damaged.data()));
  }
}

TEST(AclCallChoices, ErrorCodes) {
  alignas(4) BYTE buffer[64];
  auto* acl = reinterpret_cast<PACL>(buffer);
  EXPECT_FALSE(InitializeAcl(acl, sizeof buffer, 1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_REVISION_MISMATCH));
  ASSERT_TRUE(InitializeAcl(acl, sizeof buffer, ACL_REVISION));
  Local<void> everyone = Sid(L"WD");
  EXPECT_FALSE(AddAccessAllowedAceEx(acl, ACL_REVISION, 0x20, GENERIC_READ, everyone.get()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
  EXPECT_FALSE(AddMandatoryAce(acl, ACL_REVISION, 0, SYSTEM_MANDATORY_LABEL_NO_WRITE_UP, everyone.get()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SID));
  ACL_SIZE_INFORMATION sizes = {};
  EXPECT_FALSE(GetAclInformation(acl, &sizes, sizeof sizes - 1, AclSizeInformation));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST(SetEntriesInAclChoices, OneEntryPerTrusteeAndKind) {
  // Entries of one trustee with the same kind and inheritance are merged;
  // inherited entries are left alone; an old ACL out of order comes back in
  // the canonical order.
  const MergeCase rows[] = {
      {"set for both packages twice leaves one entry each", L"D:(A;;GA;;;SY)",
       {{SET_ACCESS, kPackageRights, kBothInherit, L"S-1-15-2-1"},
        {SET_ACCESS, kPackageRights, kBothInherit, L"S-1-15-2-2"},
        {SET_ACCESS, kPackageRights, kBothInherit, L"S-1-15-2-1"},
        {SET_ACCESS, kPackageRights, kBothInherit, L"S-1-15-2-2"}},
       L"D:(A;OICI;0xc0100000;;;AC)(A;OICI;0xc0100000;;;S-1-15-2-2)(A;;GA;;;SY)"},
      {"audit rights of one trustee in one entry", nullptr,
       {{SET_AUDIT_SUCCESS, GENERIC_READ, 0, L"WD"}, {SET_AUDIT_SUCCESS, GENERIC_WRITE, 0, L"WD"}},
       L"D:(AU;SA;GRGW;;;WD)"},
      {"set leaves inherited entries of the trustee", L"D:(A;ID;GA;;;BU)", {{SET_ACCESS, GENERIC_READ, 0, L"BU"}},
       L"D:(A;;GR;;;BU)(A;ID;GA;;;BU)"},
      {"deny adds to the trustee's denied rights", L"D:(D;;GR;;;BU)(A;;GA;;;BU)",
       {{DENY_ACCESS, GENERIC_WRITE, 0, L"BU"}}, L"D:(D;;GRGW;;;BU)(A;;GA;;;BU)"},
      {"grant adds to the allow entry with the same inheritance", L"D:(A;;GR;;;BU)(A;OI;GX;;;BU)",
       {{GRANT_ACCESS, GENERIC_WRITE, 0, L"BU"}}, L"D:(A;;GRGW;;;BU)(A;OI;GX;;;BU)"},
      {"grant takes the granted rights out of the trustee's deny entries", L"D:(D;;GRGW;;;BU)(D;;GR;;;WD)",
       {{GRANT_ACCESS, GENERIC_READ, 0, L"BU"}}, L"D:(D;;GW;;;BU)(D;;GR;;;WD)(A;;GR;;;BU)"},
      {"grant drops a deny entry it empties", L"D:(D;;GR;;;BU)", {{GRANT_ACCESS, GENERIC_READ, 0, L"BU"}},
       L"D:(A;;GR;;;BU)"},
      {"revoke drops explicit allow entries only", L"D:(D;;GW;;;BU)(A;;GR;;;BU)(A;;GA;;;SY)(A;ID;GR;;;BU)",
       {{REVOKE_ACCESS, 0, 0, L"BU"}}, L"D:(D;;GW;;;BU)(A;;GA;;;SY)(A;ID;GR;;;BU)"},
      {"a list out of order comes back canonical", L"D:(A;ID;GR;;;WD)(A;;GA;;;SY)(D;;GW;;;BU)",
       {{NOT_USED_ACCESS, GENERIC_ALL, 0, L"WD"}}, L"D:(D;;GW;;;BU)(A;;GA;;;SY)(A;ID;GR;;;WD)"},
  };
  for (const MergeCase& row : rows) ExpectMerge(row);
}

TEST(SetEntriesInAclChoices, ErrorCodes) {
  Local<void> users = Sid(L"BU");
  BYTE badSid[12] = {9, 1, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0};
  Local<ACL> damaged = Dacl(L"D:(A;;GA;;;WD)");
  damaged->AceCount = 2;
  wchar_t unknownName[] = L"nobody-known-here";
  TRUSTEE_W other = {};
  struct Row {
    const char* name;
    void (*change)(EXPLICIT_ACCESS_W*, void* data);
    void* data;
    PACL old;
    DWORD error;
  };
  const Row rows[] = {
      {"invalid trustee SID", [](EXPLICIT_ACCESS_W* a, void* d) { a->Trustee.ptstrName = static_cast<LPWSTR>(d); },
       badSid, nullptr, ERROR_INVALID_SID},
      {"unknown trustee name",
       [](EXPLICIT_ACCESS_W* a, void* d) {
         a->Trustee.TrusteeForm = TRUSTEE_IS_NAME;
         a->Trustee.ptstrName = static_cast<LPWSTR>(d);
       },
       unknownName, nullptr, ERROR_NONE_MAPPED},
      {"multiple trustee", [](EXPLICIT_ACCESS_W* a, void* d) { a->Trustee.pMultipleTrustee = static_cast<TRUSTEE_W*>(d); },
       &other, nullptr, ERROR_INVALID_PARAMETER},
      {"bad trustee form", [](EXPLICIT_ACCESS_W* a, void*) { a->Trustee.TrusteeForm = TRUSTEE_BAD_FORM; }, nullptr,
       nullptr, ERROR_INVALID_PARAMETER},
      {"unknown access mode", [](EXPLICIT_ACCESS_W* a, void*) { a->grfAccessMode = static_cast<ACCESS_MODE>(7); },
       nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {"damaged old ACL", [](EXPLICIT_ACCESS_W*, void*) {}, nullptr, damaged.get(), ERROR_INVALID_ACL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPLICIT_ACCESS_W access = Access({SET_ACCESS, GENERIC_READ, 0, nullptr}, users.get());
    row.change(&access, row.data);
    PACL merged = reinterpret_cast<PACL>(1);
    EXPECT_EQ(SetEntriesInAclW(1, &access, row.old, &merged), row.error);
    EXPECT_EQ(merged, nullptr);
  }
  EXPECT_EQ(SetEntriesInAclW(1, nullptr, nullptr, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  Local<ACL> full = Dacl(ManyEntries(L"D:", 1820).c_str());
  Local<void> packages = Sid(L"S-1-15-2-1");
  EXPLICIT_ACCESS_W access = Access({SET_ACCESS, kPackageRights, kBothInherit, nullptr}, packages.get());
  PACL merged = nullptr;
  EXPECT_EQ(SetEntriesInAclW(1, &access, full.get(), &merged), static_cast<DWORD>(ERROR_ALLOTTED_SPACE_EXCEEDED));
}

}  // namespace

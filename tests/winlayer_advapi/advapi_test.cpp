// Security calls: SID and descriptor text and ACL editing, checked against
// the results and error codes Windows documents.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "security_test_util.h"
#include "test_support.h"

using namespace testing_support;
using namespace security_testing;

namespace {

// ---- SIDs -----------------------------------------------------------------

TEST(SidText, ConvertsToBinaryAndBack) {
  struct Row {
    const wchar_t* text;
    const wchar_t* canonical;
    BYTE subAuthorities;
    const char* wineLimit = nullptr;  // the program in tests/wine_limits/ that shows Wine differs here
  };
  const Row rows[] = {
      {L"S-1-1-0", L"S-1-1-0", 1},
      {L"S-1-15-2-1", L"S-1-15-2-1", 2},
      {L"S-1-16-4096", L"S-1-16-4096", 1},
      {L"S-1-5-21-3623811015-3361044348-30300820-1013", L"S-1-5-21-3623811015-3361044348-30300820-1013", 5},
      {L"s-1-5-18", L"S-1-5-18", 1},
      // An authority below 2^32 is written in decimal, a larger one in hexadecimal.
      {L"S-1-4294967295-4294967295", L"S-1-4294967295-4294967295", 1, "sid_to_text.cpp"},
      {L"S-1-0x000000000010-12288", L"S-1-16-12288", 1},
      {L"S-1-0x123456789abc-7", L"S-1-0x123456789ABC-7", 1, "sid_to_text.cpp"},
      {L"S-1-0-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", L"S-1-0-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", 15},
      // Aliases of the descriptor language.
      {L"WD", L"S-1-1-0", 1},
      {L"LW", L"S-1-16-4096", 1},
      {L"ME", L"S-1-16-8192", 1},
      {L"HI", L"S-1-16-12288", 1},
      {L"SY", L"S-1-5-18", 1},
      {L"BA", L"S-1-5-32-544", 2},
      {L"AC", L"S-1-15-2-1", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Narrow(row.text));
    if (LeftOutUnderWine(Narrow(row.text), row.wineLimit)) continue;
    Local<void> sid = Sid(row.text);
    ASSERT_NE(sid, nullptr);
    EXPECT_TRUE(IsValidSid(sid.get()));
    EXPECT_EQ(*GetSidSubAuthorityCount(sid.get()), row.subAuthorities);
    EXPECT_EQ(GetLengthSid(sid.get()), 8u + 4u * row.subAuthorities);
    EXPECT_EQ(SidText(sid.get()), row.canonical);
  }
}

TEST(SidText, RefusesMalformedText) {
  // Text that no reading of the SID string syntax turns into a SID.
  const wchar_t* rows[] = {
      L"S", L"S-", L"S-1", L"S-1-", L"S-2-5-18", L"S-01x-5", L"S-1-5-", L"S-1-5-x", L"S-1-4294967296", L"S-1-0x",
      L"S-1-1-0 ", L"S-1-1-+0", L"XX", L"W", L"WDX",
  };
  for (const wchar_t* text : rows) {
    SCOPED_TRACE(Narrow(text));
    PSID sid = reinterpret_cast<PSID>(1);
    SetLastError(0);
    EXPECT_FALSE(ConvertStringSidToSidW(text, &sid));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SID));
  }
  PSID sid = nullptr;
  EXPECT_FALSE(ConvertStringSidToSidW(nullptr, &sid));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(ConvertStringSidToSidW(L"S-1-1-0", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // A SID holds at most 15 sub-authorities, so text with 16 cannot become one.
  if (!LeftOutUnderWine("16 sub-authorities", "text_to_sid.cpp")) {
    PSID sid = nullptr;
    EXPECT_FALSE(ConvertStringSidToSidW(L"S-1-0-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", &sid));
  }
  BYTE sixteenSubAuthorities[8 + 4 * 16] = {1, 16, 0, 0, 0, 0, 0, 5};
  EXPECT_FALSE(IsValidSid(sixteenSubAuthorities));
  BYTE badRevision[12] = {2, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  LPWSTR text = nullptr;
  EXPECT_FALSE(ConvertSidToStringSidW(badRevision, &text));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SID));
}

TEST(SidText, EveryPrefixOfValidTextParsesOrFailsCleanly) {
  const std::wstring sidText = L"S-1-0x123456789ABC-4294967295-0-17";
  for (size_t length = 0; length <= sidText.size(); ++length) {
    std::wstring prefix = sidText.substr(0, length);
    PSID sid = nullptr;
    if (ConvertStringSidToSidW(prefix.c_str(), &sid)) {
      Local<void> again = Sid(SidText(sid).c_str());
      EXPECT_TRUE(EqualSid(sid, again.get())) << Narrow(prefix);
      LocalFree(sid);
    } else {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SID)) << Narrow(prefix);
    }
  }
  const std::wstring sddl = L"O:S-1-5-21-1-2-3G:BUD:PAI(D;OICI;0x1f01ff;;;AN)(A;CIIO;GRGWGX;;;AC)S:(ML;;NWNR;;;HI)";
  for (size_t length = 0; length <= sddl.size(); ++length) {
    std::wstring prefix = sddl.substr(0, length);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ULONG size = 0;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(prefix.c_str(), SDDL_REVISION_1, &descriptor, &size)) {
      EXPECT_TRUE(IsValidSecurityDescriptor(descriptor)) << Narrow(prefix);
      EXPECT_EQ(GetSecurityDescriptorLength(descriptor), size);
      LocalFree(descriptor);
    } else {
      EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS)) << Narrow(prefix);
    }
  }
}

TEST(SidCalls, CompareCopyAndBuildSids) {
  Local<void> everyone = Sid(L"WD");
  Local<void> everyoneAgain = Sid(L"S-1-1-0");
  Local<void> low = Sid(L"S-1-16-4096");
  EXPECT_TRUE(EqualSid(everyone.get(), everyoneAgain.get()));
  EXPECT_FALSE(EqualSid(everyone.get(), low.get()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));

  BYTE buffer[SECURITY_MAX_SID_SIZE];
  EXPECT_FALSE(CopySid(GetLengthSid(low.get()) - 1, buffer, low.get()));
  ASSERT_TRUE(CopySid(sizeof buffer, buffer, low.get()));
  EXPECT_TRUE(EqualSid(buffer, low.get()));
  EXPECT_EQ(*GetSidSubAuthority(buffer, 0), static_cast<DWORD>(SECURITY_MANDATORY_LOW_RID));

  SID_IDENTIFIER_AUTHORITY packages = SECURITY_APP_PACKAGE_AUTHORITY;
  PSID built = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&packages, SECURITY_BUILTIN_APP_PACKAGE_RID_COUNT,
                                       SECURITY_APP_PACKAGE_BASE_RID, SECURITY_BUILTIN_PACKAGE_ANY_RESTRICTED_PACKAGE,
                                       0, 0, 0, 0, 0, 0, &built));
  EXPECT_EQ(SidText(built), L"S-1-15-2-2");
  EXPECT_EQ(FreeSid(built), nullptr);
  EXPECT_FALSE(AllocateAndInitializeSid(&packages, 9, 0, 0, 0, 0, 0, 0, 0, 0, &built));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SID));
}

// ---- Security descriptor text -----------------------------------------------

TEST(DescriptorText, LowLabelHasOneMandatoryEntryInTheSacl) {
  ULONG size = 0;
  Local<void> descriptor = Descriptor(L"S:(ML;;NW;;;LW)", &size);
  ASSERT_NE(descriptor, nullptr);
  EXPECT_EQ(size, 20u + 8u + 20u);
  EXPECT_EQ(GetSecurityDescriptorLength(descriptor.get()), size);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor.get(), &control, &revision));
  EXPECT_EQ(control, SE_SELF_RELATIVE | SE_SACL_PRESENT);
  EXPECT_EQ(revision, static_cast<DWORD>(SECURITY_DESCRIPTOR_REVISION));

  BOOL present = FALSE, defaulted = TRUE;
  PACL sacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorSacl(descriptor.get(), &present, &sacl, &defaulted));
  ASSERT_TRUE(present);
  EXPECT_FALSE(defaulted);
  ASSERT_NE(sacl, nullptr);
  EXPECT_EQ(sacl->AclRevision, ACL_REVISION);
  EXPECT_EQ(sacl->AceCount, 1);
  EXPECT_EQ(sacl->AclSize, 28);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(sacl, 0, &ace));
  auto* label = static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(ace);
  EXPECT_EQ(label->Header.AceType, SYSTEM_MANDATORY_LABEL_ACE_TYPE);
  EXPECT_EQ(label->Header.AceFlags, 0);
  EXPECT_EQ(label->Header.AceSize, 20);
  EXPECT_EQ(label->Mask, static_cast<ACCESS_MASK>(SYSTEM_MANDATORY_LABEL_NO_WRITE_UP));
  EXPECT_EQ(SidText(&label->SidStart), L"S-1-16-4096");

  present = TRUE;
  PACL dacl = reinterpret_cast<PACL>(1);
  ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted));
  EXPECT_FALSE(present);
  if (!LeftOutUnderWine("DACL pointer left alone", "get_descriptor_dacl.cpp")) {
    EXPECT_EQ(dacl, reinterpret_cast<PACL>(1));  // documented: not stored when absent
  }
}

TEST(DescriptorText, EveryoneAllEntryInTheDacl) {
  Local<void> descriptor = Descriptor(L"D:(A;;GA;;;WD)");
  ASSERT_NE(descriptor, nullptr);
  BOOL present = FALSE, defaulted = TRUE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl);
  EXPECT_FALSE(defaulted);
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(allowed->Mask, static_cast<ACCESS_MASK>(GENERIC_ALL));
  EXPECT_EQ(SidText(&allowed->SidStart), L"S-1-1-0");
  PSID owner = reinterpret_cast<PSID>(1);
  ASSERT_TRUE(GetSecurityDescriptorOwner(descriptor.get(), &owner, &defaulted));
  EXPECT_EQ(owner, nullptr);
}

// What a descriptor says, part by part: Windows promises the meaning of the
// text it writes, not the order of its tokens or which of several spellings
// of a right it picks.
struct Parts {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  std::wstring owner, group;
  std::vector<uint8_t> dacl, sacl;
  bool operator==(const Parts& other) const {
    return control == other.control && owner == other.owner && group == other.group && dacl == other.dacl &&
           sacl == other.sacl;
  }
};

std::ostream& operator<<(std::ostream& out, const Parts& parts) {
  return out << "control " << parts.control << ", owner " << Narrow(parts.owner.c_str()) << ", group "
             << Narrow(parts.group.c_str()) << ", DACL " << parts.dacl.size() << " bytes, SACL " << parts.sacl.size()
             << " bytes";
}

Parts PartsOf(PSECURITY_DESCRIPTOR descriptor) {
  Parts parts;
  if (!descriptor) return parts;
  DWORD revision = 0;
  EXPECT_TRUE(GetSecurityDescriptorControl(descriptor, &parts.control, &revision));
  parts.control &= ~SE_SELF_RELATIVE;
  PSID sid = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  if (GetSecurityDescriptorOwner(descriptor, &sid, &defaulted) && sid) parts.owner = SidText(sid);
  if (GetSecurityDescriptorGroup(descriptor, &sid, &defaulted) && sid) parts.group = SidText(sid);
  PACL acl = nullptr;
  if (GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted) && present && acl) {
    parts.dacl = AclBytes(acl);
  }
  if (GetSecurityDescriptorSacl(descriptor, &present, &acl, &defaulted) && present && acl) {
    parts.sacl = AclBytes(acl);
  }
  return parts;
}

TEST(DescriptorText, ConvertsBackToTextOfTheSameMeaning) {
  struct Row {
    const wchar_t* text;
    const wchar_t* meaning;  // the same descriptor in other words
    const char* wineLimit = nullptr;  // the program in tests/wine_limits/ that shows Wine differs here
  };
  const Row rows[] = {
      {L"", L""},
      {L"D:", L"D:"},
      {L"O:BAG:SY", L"O:S-1-5-32-544G:S-1-5-18"},
      {L"O:S-1-5-21-1-2-3G:S-1-0x0000000000AB-7D:(A;;0x1;;;S-1-5-32-544)",
       L"O:S-1-5-21-1-2-3G:S-1-171-7D:(A;;CC;;;BA)"},
      {L"D:PAI(D;OICI;0x1f01ff;;;AN)(A;CIIO;GRGWGX;;;AC)S:(ML;;NWNR;;;HI)",
       L"D:PAI(D;OICI;FA;;;AN)(A;CIIO;GXGWGR;;;S-1-15-2-1)S:(ML;;NRNW;;;S-1-16-12288)", "sddl_text_out.cpp"},
      {L"D:(A;;0x10000000;;;WD)(A;;0x12345;;;S-1-15-2-2)(A;;;;;WD)", L"D:(A;;GA;;;WD)(A;;0x12345;;;S-1-15-2-2)(A;;;;;WD)"},
      {L"D:(A;IOCINPOI;RCSDWDWO;;;CO)", L"D:(A;OICINPIO;0xf0000;;;S-1-3-0)"},
      // An object entry with neither GUID is an ordinary allow entry.
      {L"D:(OA;;GR;;;WD)", L"D:(A;;GR;;;WD)", "sddl_text_in.cpp"},
      {L"S:P(AU;SAFA;GA;;;WD)(ML;;NX;;;ME)D:AR", L"D:ARS:P(AU;FASA;GA;;;WD)(ML;;NX;;;ME)", "sddl_text_in.cpp"},
  };
  // Mandatory labels are written only when LABEL_SECURITY_INFORMATION asks
  // for them.
  const SECURITY_INFORMATION all = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                   DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION |
                                   LABEL_SECURITY_INFORMATION;
  for (const Row& row : rows) {
    SCOPED_TRACE(Narrow(row.text));
    if (LeftOutUnderWine(Narrow(row.text), row.wineLimit)) continue;
    ULONG size = 0;
    Local<void> descriptor = Descriptor(row.text, &size);
    ASSERT_NE(descriptor, nullptr);
    EXPECT_TRUE(IsValidSecurityDescriptor(descriptor.get()));
    EXPECT_EQ(GetSecurityDescriptorLength(descriptor.get()), size);
    Local<void> meaning = Descriptor(row.meaning);
    EXPECT_EQ(PartsOf(descriptor.get()), PartsOf(meaning.get()));
    std::wstring text = DescriptorText(descriptor.get(), all);
    Local<void> again = Descriptor(text.c_str());
    EXPECT_EQ(PartsOf(again.get()), PartsOf(descriptor.get())) << Narrow(text.c_str());
  }
  // Only the parts asked for.
  Local<void> full = Descriptor(L"O:BAD:(A;;GA;;;WD)S:(AU;SA;GA;;;WD)");
  Local<void> daclOnly = Descriptor(DescriptorText(full.get(), DACL_SECURITY_INFORMATION).c_str());
  Local<void> expected = Descriptor(L"D:(A;;GA;;;WD)");
  EXPECT_EQ(PartsOf(daclOnly.get()), PartsOf(expected.get()));
  // Without LABEL_SECURITY_INFORMATION a mandatory label does not show in
  // the SACL part.
  if (!LeftOutUnderWine("a label without LABEL_SECURITY_INFORMATION", "sddl_text_out.cpp")) {
    Local<void> labelled = Descriptor(L"S:(AU;SA;GA;;;WD)(ML;;NW;;;LW)");
    Local<void> saclOnly = Descriptor(DescriptorText(labelled.get(), SACL_SECURITY_INFORMATION).c_str());
    Local<void> audit = Descriptor(L"S:(AU;SA;GA;;;WD)");
    EXPECT_EQ(PartsOf(saclOnly.get()), PartsOf(audit.get()));
  }

  // "NO_ACCESS_CONTROL" stands for a null DACL, which is not an empty one.
  if (!LeftOutUnderWine("D:NO_ACCESS_CONTROL", "sddl_text_in.cpp")) {
    Local<void> open = Descriptor(L"D:NO_ACCESS_CONTROL");
    BOOL present = FALSE, defaulted = TRUE;
    PACL dacl = reinterpret_cast<PACL>(1);
    ASSERT_TRUE(GetSecurityDescriptorDacl(open.get(), &present, &dacl, &defaulted));
    EXPECT_TRUE(present);
    EXPECT_EQ(dacl, nullptr);
  }
}

TEST(DescriptorText, RefusesMalformedText) {
  // Text that no reading of the format turns into a descriptor. Which error
  // comes back is not documented for malformed text.
  const wchar_t* rows[] = {
      L"X:", L"D", L"D;(A;;GA;;;WD)", L"D:(A;;GA;;WD)", L"D:(A;;GA;;;WD;)", L"D:(A;;GA;;;WD", L"D:(Z;;GA;;;WD)",
      L"D:(A;XX;GA;;;WD)", L"D:(A;O;GA;;;WD)", L"D:(A;;QQ;;;WD)", L"D:(A;;G;;;WD)", L"D:(A;;0x;;;WD)",
      L"D:(A;;09;;;WD)", L"D:(OA;;GA;bf967aba-0de6-11d0-a285-00aa003049e2;;WD)", L"D:(A;;GA;;;ZZ)",
      L"D:(A;;GA;;;S-1-x)", L"D:(A;;GA;;;)", L"O:ZZ",
  };
  for (const wchar_t* text : rows) {
    SCOPED_TRACE(Narrow(text));
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1, &descriptor, nullptr));
    EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:", 2, &descriptor, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_UNKNOWN_REVISION));
  EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(nullptr, SDDL_REVISION_1, &descriptor, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(DescriptorText, AclsStopAtTheLargestSizeAnAclCanHave) {
  // 36-byte entries: 1820 of them fill 65528 bytes, one more passes 65535.
  EXPECT_NE(Descriptor(ManyEntries(L"D:", 1820).c_str()), nullptr);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(ManyEntries(L"D:", 1821).c_str(), SDDL_REVISION_1,
                                                                    &descriptor, nullptr));
}

// ---- Descriptors and ACLs ---------------------------------------------------

TEST(DescriptorCalls, AbsoluteDescriptorsAnswerLikeSelfRelativeOnes) {
  Local<ACL> dacl = Dacl(L"D:(A;;GA;;;WD)");
  Local<void> owner = Sid(L"BA");
  SECURITY_DESCRIPTOR absolute;
  ASSERT_TRUE(InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorOwner(&absolute, owner.get(), TRUE));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&absolute, TRUE, dacl.get(), TRUE));
  EXPECT_TRUE(IsValidSecurityDescriptor(&absolute));
  EXPECT_EQ(GetSecurityDescriptorLength(&absolute), sizeof(SECURITY_DESCRIPTOR) + 16 + 28);

  BOOL present = FALSE, defaulted = FALSE;
  PACL got = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(&absolute, &present, &got, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_TRUE(defaulted);
  EXPECT_EQ(got, dacl.get());
  PSID gotOwner = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorOwner(&absolute, &gotOwner, &defaulted));
  EXPECT_EQ(gotOwner, owner.get());
  EXPECT_TRUE(defaulted);
  EXPECT_EQ(DescriptorText(&absolute, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION), L"O:BAD:(A;;GA;;;WD)");

  // Self-relative descriptors cannot be changed in place.
  Local<void> relative = Descriptor(L"D:(A;;GA;;;WD)");
  EXPECT_FALSE(SetSecurityDescriptorDacl(relative.get(), TRUE, nullptr, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR));
  SECURITY_DESCRIPTOR wrongRevision = {};
  EXPECT_FALSE(GetSecurityDescriptorDacl(&wrongRevision, &present, &got, &defaulted));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_UNKNOWN_REVISION));
}

TEST(DescriptorCalls, DamagedDescriptorsAndAclsAreInvalid) {
  DescriptorBytes sample = DescriptorWithTwoEntries();
  ASSERT_FALSE(sample.bytes.empty());
  const std::vector<uint8_t>& bytes = sample.bytes;
  const size_t daclOffset = sample.daclOffset;
  std::vector<uint8_t> damaged = bytes;
  damaged[0] = 2;
  EXPECT_FALSE(IsValidSecurityDescriptor(damaged.data())) << "descriptor revision";

  // The descriptor's check does not look into its ACLs; IsValidAcl checks the
  // ACL's revision and that its entries fit its size.
  struct Damage {
    const char* what;
    size_t offset;
    uint8_t value;
  };
  const Damage damages[] = {
      {"ACL revision", 0, 9},
      {"ACE count beyond the ACL", 4, 3},
      {"ACE size beyond the ACL", 8 + 2, 200},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    damaged = bytes;
    damaged[daclOffset + damage.offset] = damage.value;
    EXPECT_FALSE(IsValidAcl(reinterpret_cast<PACL>(damaged.data() + daclOffset)));
  }
}

TEST(AclCalls, BuildInspectAndFillAnAcl) {
  alignas(4) BYTE buffer[64];
  auto* acl = reinterpret_cast<PACL>(buffer);
  EXPECT_FALSE(InitializeAcl(acl, 7, ACL_REVISION));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_FALSE(InitializeAcl(acl, sizeof buffer, 1));
  ASSERT_TRUE(InitializeAcl(acl, sizeof buffer, ACL_REVISION));

  Local<void> everyone = Sid(L"WD");
  Local<void> users = Sid(L"BU");
  Local<void> low = Sid(L"LW");
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_READ, everyone.get()));     // 20 bytes
  ASSERT_TRUE(AddAccessDeniedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE, GENERIC_WRITE, users.get()));  // 24
  EXPECT_FALSE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_READ, users.get()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALLOTTED_SPACE_EXCEEDED));

  ACL_SIZE_INFORMATION sizes = {};
  ASSERT_TRUE(GetAclInformation(acl, &sizes, sizeof sizes, AclSizeInformation));
  EXPECT_EQ(sizes.AceCount, 2u);
  EXPECT_EQ(sizes.AclBytesInUse, 8u + 20u + 24u);
  EXPECT_EQ(sizes.AclBytesFree, 64u - 52u);
  ACL_REVISION_INFORMATION revision = {};
  ASSERT_TRUE(GetAclInformation(acl, &revision, sizeof revision, AclRevisionInformation));
  EXPECT_EQ(revision.AclRevision, static_cast<DWORD>(ACL_REVISION));
  EXPECT_FALSE(GetAclInformation(acl, &sizes, sizeof sizes - 1, AclSizeInformation));
  EXPECT_TRUE(IsValidAcl(acl));
  EXPECT_EQ(AclText(acl), L"D:(A;;GR;;;WD)(D;OI;GW;;;BU)");

  void* ace = nullptr;
  EXPECT_FALSE(GetAce(acl, 2, &ace));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  alignas(4) BYTE labelBuffer[28];
  auto* sacl = reinterpret_cast<PACL>(labelBuffer);
  ASSERT_TRUE(InitializeAcl(sacl, sizeof labelBuffer, ACL_REVISION));
  ASSERT_TRUE(AddMandatoryAce(sacl, ACL_REVISION, 0, SYSTEM_MANDATORY_LABEL_NO_WRITE_UP, low.get()));
  ASSERT_TRUE(GetAce(sacl, 0, &ace));
  auto* label = static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(ace);
  EXPECT_EQ(label->Header.AceType, SYSTEM_MANDATORY_LABEL_ACE_TYPE);
  EXPECT_EQ(label->Mask, static_cast<ACCESS_MASK>(SYSTEM_MANDATORY_LABEL_NO_WRITE_UP));
  EXPECT_TRUE(EqualSid(&label->SidStart, low.get()));
}

// ---- SetEntriesInAclW --------------------------------------------------------


TEST(SetEntriesInAcl, MergesEachModeAndKeepsCanonicalOrder) {
  // New deny entries go first, new allow entries just before the existing
  // allow entries; SET_ACCESS discards what the trustee had.
  const MergeCase rows[] = {
      {"set without an old ACL", nullptr, {{SET_ACCESS, kPackageRights, kBothInherit, L"S-1-15-2-1"}},
       L"D:(A;OICI;0xc0100000;;;AC)"},
      {"a new deny entry goes first", L"D:(A;;GA;;;SY)(A;ID;GR;;;WD)", {{DENY_ACCESS, GENERIC_WRITE, 0, L"AN"}},
       L"D:(D;;GW;;;AN)(A;;GA;;;SY)(A;ID;GR;;;WD)"},
      {"rights are kept as given", nullptr, {{GRANT_ACCESS, 0x1234, INHERIT_ONLY | SUB_OBJECTS_ONLY_INHERIT, L"BU"}},
       L"D:(A;OIIO;0x1234;;;BU)"},
      {"audit entries", nullptr, {{SET_AUDIT_SUCCESS, GENERIC_READ, 0, L"WD"}}, L"D:(AU;SA;GR;;;WD)"},
  };
  for (const MergeCase& row : rows) ExpectMerge(row);

  if (LeftOutUnderWine("set replaces the trustee's entries", "set_entries_in_acl.cpp")) return;
  ExpectMerge({"set replaces the trustee's allow and deny entries, keeps others",
               L"D:(D;;GW;;;AC)(A;;GA;;;SY)(A;;GR;;;AC)",
               {{SET_ACCESS, kPackageRights, kBothInherit, L"S-1-15-2-1"}},
               L"D:(A;OICI;0xc0100000;;;AC)(A;;GA;;;SY)"});
}

TEST(SetEntriesInAcl, RefusesBadEntriesAndAcls) {
  Local<void> users = Sid(L"BU");
  BYTE badSid[12] = {9, 1, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0};
  wchar_t unknownName[] = L"nobody-known-here";
  wchar_t currentUser[] = L"CURRENT_USER";

  struct Row {
    const char* name;
    void (*change)(EXPLICIT_ACCESS_W*, void* data);
    void* data;
    PACL old;
  };
  const Row rows[] = {
      {"invalid trustee SID", [](EXPLICIT_ACCESS_W* a, void* d) { a->Trustee.ptstrName = static_cast<LPWSTR>(d); },
       badSid, nullptr},
      {"unknown trustee name",
       [](EXPLICIT_ACCESS_W* a, void* d) {
         a->Trustee.TrusteeForm = TRUSTEE_IS_NAME;
         a->Trustee.ptstrName = static_cast<LPWSTR>(d);
       },
       unknownName, nullptr},
      {"bad trustee form", [](EXPLICIT_ACCESS_W* a, void*) { a->Trustee.TrusteeForm = TRUSTEE_BAD_FORM; }, nullptr,
       nullptr},
      {"unknown access mode", [](EXPLICIT_ACCESS_W* a, void*) { a->grfAccessMode = static_cast<ACCESS_MODE>(7); },
       nullptr, nullptr},
  };
  // A failure is a nonzero error code; which one is not documented.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPLICIT_ACCESS_W access = Access({SET_ACCESS, GENERIC_READ, 0, nullptr}, users.get());
    row.change(&access, row.data);
    PACL merged = nullptr;
    EXPECT_NE(SetEntriesInAclW(1, &access, row.old, &merged), static_cast<DWORD>(ERROR_SUCCESS));
  }

  // The current user is the one name a trustee may carry.
  EXPLICIT_ACCESS_W access = Access({GRANT_ACCESS, GENERIC_READ, 0, nullptr}, nullptr);
  access.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
  access.Trustee.ptstrName = currentUser;
  PACL merged = nullptr;
  ASSERT_EQ(SetEntriesInAclW(1, &access, nullptr, &merged), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(AclText(merged), L"D:(A;;GR;;;" + CurrentUserSid() + L")");
  LocalFree(merged);

  // An ACL cannot grow past 65535 bytes.
  Local<ACL> full = Dacl(ManyEntries(L"D:", 1820).c_str());
  Local<void> packages = Sid(L"S-1-15-2-1");
  access = Access({SET_ACCESS, kPackageRights, kBothInherit, nullptr}, packages.get());
  EXPECT_NE(SetEntriesInAclW(1, &access, full.get(), &merged), static_cast<DWORD>(ERROR_SUCCESS));
}

}  // namespace

// The descriptors of named mutexes and files kept by winlayer: derived from
// the owner and mode when none is stored, and edited part by part.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "security_test_util.h"
#include "test_support.h"

using namespace testing_support;
using namespace security_testing;

namespace {

// With an effective user ID of 1000 this gives S-1-22-1-1000. Group SIDs in these tests use
// S-1-22-2- followed by the group ID.
std::wstring UserSid() { return L"S-1-22-1-" + std::to_wstring(geteuid()); }

// ---- Named objects ------------------------------------------------------------

enum class Kind { kMutex, kFile };

// Each TEST_P body runs once for a mutex and once for a file. Bodies use type_, name_ and the
// expected values that SetUp fills in, so most need no branch on the kind. GoogleTest builds a new
// fixture for each run, so members never carry over.
class NamedSecurityTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::kMutex) {
      type_ = SE_KERNEL_OBJECT;
      name_ = L"AdvapiTestLogMutex";
      mutex_ = CreateMutexW(nullptr, FALSE, name_.c_str());
      ASSERT_NE(mutex_, nullptr);
      expectedGroup_ = getegid();
      // A mutex has no mode bits to read, so the expected default is a single read and write entry
      // for the owner.
      expectedDacl_ = L"D:(A;;GRGW;;;" + UserSid() + L")";
    } else {
      type_ = SE_FILE_OBJECT;
      ASSERT_EQ(mkdir(drives_.Child("c").c_str(), 0700), 0);
      ASSERT_EQ(mkdir(drives_.Child("c/logs").c_str(), 0700), 0);
      std::string path = drives_.Child("c/logs/log.txt");
      int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
      ASSERT_GE(fd, 0);
      // The mode given to open is reduced by the umask: under 077, asking for 0644 there would
      // yield 0600. fchmod ignores the umask, so the file has exactly the mode that expectedDacl_
      // is built from.
      ASSERT_EQ(fchmod(fd, 0644), 0);
      struct stat st;
      // The group is read back from the file rather than taken from getegid, because a new file
      // can inherit its directory's group.
      ASSERT_EQ(fstat(fd, &st), 0);
      close(fd);
      name_ = L"C:\\logs\\log.txt";
      expectedGroup_ = st.st_gid;
      // Mode 0644 by digit: 6 becomes GRGW for the owner, the first 4 becomes GR for the group,
      // and the last 4 becomes GR for WD, which is Everyone.
      expectedDacl_ = L"D:(A;;GRGW;;;" + UserSid() + L")(A;;GR;;;S-1-22-2-" + std::to_wstring(st.st_gid) +
                      L")(A;;GR;;;WD)";
    }
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, and the file case never creates a
    // mutex, so the handle can be null here.
    if (mutex_) CloseHandle(mutex_);
  }

  std::wstring MissingName() const { return GetParam() == Kind::kMutex ? L"NoSuchMutex" : L"C:\\logs\\missing.txt"; }
  // Here the parent is missing too, while MissingName lacks just the last component. The two must
  // give different error codes.
  std::wstring MissingDirectoryName() const {
    return GetParam() == Kind::kMutex ? L"NoSuchDirectory\\Mutex" : L"C:\\nodir\\log.txt";
  }
  std::wstring DefaultOwnerAndGroup() const {
    return L"O:" + UserSid() + L"G:S-1-22-2-" + std::to_wstring(expectedGroup_);
  }

  // The object's descriptor parts as text, or "<error N>".
  std::wstring Text(SECURITY_INFORMATION parts, const std::wstring& name = L"") {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD error = GetNamedSecurityInfoW((name.empty() ? name_ : name).c_str(), type_, parts, nullptr, nullptr,
                                        nullptr, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) return L"<error " + std::to_wstring(error) + L">";
    // Takes ownership before the text is made, so the descriptor is freed on return.
    Local<void> owned(descriptor);
    return DescriptorText(descriptor, parts);
  }

  DWORD Set(SECURITY_INFORMATION parts, PSID owner, PSID group, PACL dacl, PACL sacl,
            const std::wstring& name = L"") {
    // SetNamedSecurityInfoW takes a non-const name, so it gets a writable copy. An empty name
    // stands for the fixture's own object.
    std::wstring target = name.empty() ? name_ : name;
    return SetNamedSecurityInfoW(target.data(), type_, parts, owner, group, dacl, sacl);
  }

  // What the program does for each package group: read the DACL, merge a
  // SET_ACCESS entry, write the DACL back.
  DWORD GrantPackage(const wchar_t* sidText) {
    // This will point into descriptor, not to memory of its own, so descriptor has to stay alive
    // until SetEntriesInAclW has built the merged list.
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD error = GetNamedSecurityInfoW(name_.c_str(), type_, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                        nullptr, &descriptor);
    if (error != ERROR_SUCCESS) return error;
    Local<void> ownedDescriptor(descriptor);
    Local<void> sid = Sid(sidText);
    // SET_ACCESS replaces the trustee's existing entries instead of adding to them, which makes a
    // repeated grant harmless. The entry stores just a pointer to the SID, so sid must outlive the
    // merge. The request's trustee text is null because Access takes the SID separately.
    EXPLICIT_ACCESS_W access = Access({SET_ACCESS, kPackageRights, kBothInherit, nullptr}, sid.get());
    PACL merged = nullptr;
    error = SetEntriesInAclW(1, &access, dacl, &merged);
    if (error != ERROR_SUCCESS) return error;
    Local<ACL> ownedAcl(merged);
    return Set(DACL_SECURITY_INFORMATION, nullptr, nullptr, merged, nullptr);
  }

  DWORD SetLowLabel() {
    // A mandatory label is an entry in a SACL, so it is parsed from S: text and passed in the sacl
    // argument. The sacl pointer lies inside this descriptor, which must therefore live until Set
    // returns.
    Local<void> label = Descriptor(L"S:(ML;;NW;;;LW)");
    BOOL present = FALSE, defaulted = FALSE;
    PACL sacl = nullptr;
    if (!GetSecurityDescriptorSacl(label.get(), &present, &sacl, &defaulted)) return ERROR_INVALID_PARAMETER;
    return Set(LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, sacl);
  }

  PrivateNamespace objects_;
  // Must be declared before drivesEnv_, whose initializer calls drives_.path(). Destruction runs
  // in reverse, so the environment override ends before the directory object does.
  TempDir drives_;
  ScopedEnv drivesEnv_{"WINLAYER_DRIVES", drives_.path()};
  SE_OBJECT_TYPE type_ = SE_UNKNOWN_OBJECT_TYPE;
  std::wstring name_;
  HANDLE mutex_ = nullptr;
  gid_t expectedGroup_ = 0;
  std::wstring expectedDacl_;
};

constexpr SECURITY_INFORMATION kOwnerGroupDacl =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

TEST_P(NamedSecurityTest, WithoutAStoredDescriptorOneIsDerivedFromOwnerAndMode) {
  // The SACL and label are requested as well, but none is stored, so the expected text ends after
  // the DACL with no S: part.
  EXPECT_EQ(Text(kOwnerGroupDacl | SACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION),
            DefaultOwnerAndGroup() + expectedDacl_);

  // The SID and ACL pointers point into the returned descriptor.
  PSID owner = nullptr, group = nullptr;
  // Starts as a non-null dummy, so the null check at the end proves that the call wrote to it
  // although no SACL was requested.
  PACL dacl = nullptr, sacl = reinterpret_cast<PACL>(1);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(name_.c_str(), type_, kOwnerGroupDacl, &owner, &group, &dacl, &sacl, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  Local<void> owned(descriptor);
  auto* begin = static_cast<uint8_t*>(descriptor);
  auto* end = begin + GetSecurityDescriptorLength(descriptor);
  for (void* part : {owner, group, static_cast<void*>(dacl)}) {
    EXPECT_GE(static_cast<uint8_t*>(part), begin);
    EXPECT_LT(static_cast<uint8_t*>(part), end);
  }
  EXPECT_EQ(SidText(owner), UserSid());
  EXPECT_EQ(sacl, nullptr);
}

TEST_P(NamedSecurityTest, PackageGrantsTwiceLeaveOneEntryPerGroupAndKeepTheRest) {
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(GrantPackage(L"S-1-15-2-1"), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(GrantPackage(L"S-1-15-2-2"), static_cast<DWORD>(ERROR_SUCCESS));
  }
  // Drops the leading "D:" so the default entries can follow the two package entries in one list.
  std::wstring defaultEntries = expectedDacl_.substr(2);
  // The latest grant comes first, ahead of the default entries. AC is the text alias of
  // S-1-15-2-1. The mask is kPackageRights: 0x80000000 for read, 0x40000000 for write and
  // 0x00100000 for synchronize add up to 0xc0100000.
  EXPECT_EQ(Text(kOwnerGroupDacl), DefaultOwnerAndGroup() +
                                       L"D:(A;OICI;0xc0100000;;;S-1-15-2-2)(A;OICI;0xc0100000;;;AC)" + defaultEntries);
}

TEST_P(NamedSecurityTest, LowLabelReplacesLabelsOnlyAndLeavesEverythingElse) {
  // The Dacl helper extracts an ACL from D: text, so the audit entry is written there. An ACL does
  // not record which kind of list it came from, so it can be stored as a SACL.
  Local<ACL> audit = Dacl(L"D:(AU;SA;GA;;;WD)");
  ASSERT_EQ(Set(SACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, audit.get()), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(GrantPackage(L"S-1-15-2-1"), static_cast<DWORD>(ERROR_SUCCESS));
  std::wstring before = Text(kOwnerGroupDacl);

  ASSERT_EQ(SetLowLabel(), static_cast<DWORD>(ERROR_SUCCESS));
  // The second call must replace the first label, so the count of one below would fail if labels
  // piled up.
  ASSERT_EQ(SetLowLabel(), static_cast<DWORD>(ERROR_SUCCESS));

  PACL sacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(name_.c_str(), type_, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, &sacl,
                                  &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  Local<void> owned(descriptor);
  ASSERT_NE(sacl, nullptr);
  // The stored SACL also holds the audit entry, so a count of one shows that a label query filters
  // it out.
  ASSERT_EQ(sacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(sacl, 0, &ace));
  auto* label = static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(ace);
  EXPECT_EQ(label->Header.AceType, SYSTEM_MANDATORY_LABEL_ACE_TYPE);
  EXPECT_EQ(label->Mask, static_cast<ACCESS_MASK>(SYSTEM_MANDATORY_LABEL_NO_WRITE_UP));
  // SidStart is the first four bytes of a SID embedded in the entry, hence its address is used as
  // the SID. S-1-16-4096 is the low integrity level, written LW in text.
  EXPECT_EQ(SidText(&label->SidStart), L"S-1-16-4096");

  EXPECT_EQ(Text(SACL_SECURITY_INFORMATION), L"S:(AU;SA;GA;;;WD)");
  EXPECT_EQ(Text(SACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION), L"S:(ML;;NW;;;LW)(AU;SA;GA;;;WD)");
  EXPECT_EQ(Text(kOwnerGroupDacl), before);

  // Granting after the label keeps the label.
  ASSERT_EQ(GrantPackage(L"S-1-15-2-2"), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(Text(LABEL_SECURITY_INFORMATION), L"S:(ML;;NW;;;LW)");
}

TEST_P(NamedSecurityTest, OwnerAndNullDaclReplaceOnlyTheirPart) {
  ASSERT_EQ(GrantPackage(L"S-1-15-2-1"), static_cast<DWORD>(ERROR_SUCCESS));
  std::wstring dacl = Text(DACL_SECURITY_INFORMATION);
  Local<void> administrators = Sid(L"BA");
  ASSERT_EQ(Set(OWNER_SECURITY_INFORMATION, administrators.get(), nullptr, nullptr, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  // The dacl text already begins with "D:", so it joins directly onto the owner and group.
  EXPECT_EQ(Text(kOwnerGroupDacl), L"O:BAG:S-1-22-2-" + std::to_wstring(expectedGroup_) + dacl);

  // A null pointer with the DACL flag set stores a null DACL, which grants everyone full access.
  // That differs from leaving the DACL out of the parts, which keeps the old one.
  ASSERT_EQ(Set(DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  PACL got = reinterpret_cast<PACL>(1);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(name_.c_str(), type_, DACL_SECURITY_INFORMATION, nullptr, nullptr, &got, nullptr,
                                  &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  Local<void> owned(descriptor);
  EXPECT_EQ(got, nullptr);
  // The text is "D:", then P for the protected flag, then NO_ACCESS_CONTROL for the null DACL.
  EXPECT_EQ(DescriptorText(descriptor, DACL_SECURITY_INFORMATION), L"D:PNO_ACCESS_CONTROL");
  EXPECT_EQ(Text(OWNER_SECURITY_INFORMATION), L"O:BA");
}

TEST_P(NamedSecurityTest, MissingObjectsAndDirectories) {
  Local<ACL> dacl = Dacl(L"D:(A;;GA;;;WD)");
  struct Row {
    std::wstring name;
    DWORD error;
  };
  const Row rows[] = {{MissingName(), ERROR_FILE_NOT_FOUND}, {MissingDirectoryName(), ERROR_PATH_NOT_FOUND}};
  for (const Row& row : rows) {
    SCOPED_TRACE(Narrow(row.name));
    PACL got = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    EXPECT_EQ(GetNamedSecurityInfoW(row.name.c_str(), type_, DACL_SECURITY_INFORMATION, nullptr, nullptr, &got,
                                    nullptr, &descriptor),
              row.error);
    EXPECT_EQ(descriptor, nullptr);
    // Setting must fail with the same code as reading, so a write never creates the object it
    // names.
    EXPECT_EQ(Set(DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl.get(), nullptr, row.name), row.error);
  }
}

TEST_P(NamedSecurityTest, LargeDescriptorsFitFilesButNotKernelObjects) {
  // About 3.6 KB: more than a kernel object's header holds.
  Local<ACL> large = Dacl(ManyEntries(L"D:", 100).c_str());
  // 100 entries of 36 bytes plus the 8-byte ACL header make 3608 bytes.
  DWORD result = Set(DACL_SECURITY_INFORMATION, nullptr, nullptr, large.get(), nullptr);
  if (GetParam() == Kind::kMutex) {
    EXPECT_EQ(result, static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));
    // The refused write must leave nothing behind: the DACL still reads as the derived default.
    EXPECT_EQ(Text(DACL_SECURITY_INFORMATION), expectedDacl_);
  } else {
    EXPECT_EQ(result, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(Text(DACL_SECURITY_INFORMATION), ManyEntries(L"D:", 100));
  }
}

INSTANTIATE_TEST_SUITE_P(Objects, NamedSecurityTest, ::testing::Values(Kind::kMutex, Kind::kFile),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           return info.param == Kind::kMutex ? "Mutex" : "File";
                         });

TEST(NamedSecurity, RefusesBadArgumentsAndDamagedStoredDescriptors) {
  TempDir dir;
  std::string path = dir.Child("file");
  close(open(path.c_str(), O_CREAT | O_WRONLY, 0600));
  std::wstring name = Widen(path);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Each of the next three calls spoils one argument and keeps the rest valid: the object type,
  // then the name, then the descriptor output pointer.
  EXPECT_EQ(GetNamedSecurityInfoW(name.c_str(), SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                  nullptr, &descriptor),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(GetNamedSecurityInfoW(nullptr, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                  nullptr, &descriptor),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                  nullptr, nullptr),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  Local<ACL> damaged = Dacl(L"D:(A;;GA;;;WD)");
  // The header takes 8 bytes and the one entry 20, so the true size is 28. With 12 the entry no
  // longer fits in the ACL that claims to hold it.
  damaged->AclSize = 12;
  EXPECT_EQ(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  damaged.get(), nullptr),
            static_cast<DWORD>(ERROR_INVALID_ACL));
  // Revision 9 is the one wrong byte, since a SID's revision is 1. The rest is consistent: one
  // sub-authority, so 8 + 4 = 12 bytes.
  BYTE badSid[12] = {9, 1, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0};
  EXPECT_EQ(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, badSid, nullptr, nullptr,
                                  nullptr),
            static_cast<DWORD>(ERROR_INVALID_SID));

  // Stored descriptors whose parts do not lie within what was stored.
  ULONG size = 0;
  Local<void> good = Descriptor(L"D:(A;;GA;;;WD)", &size);
  const std::vector<uint8_t> bytes(static_cast<uint8_t*>(good.get()), static_cast<uint8_t*>(good.get()) + size);
  std::vector<uint8_t> pastTheEnd = bytes;
  // Leaves 4 bytes from the DACL's start to the end of the data, too few for even the 8-byte ACL
  // header.
  reinterpret_cast<SECURITY_DESCRIPTOR_RELATIVE*>(pastTheEnd.data())->Dacl = size - 4;
  const std::vector<uint8_t> truncated(bytes.begin(), bytes.end() - 4);
  // A self-relative descriptor header is 20 bytes, so 12 cuts it off before the offsets are
  // complete.
  const std::vector<uint8_t> headerOnly(bytes.begin(), bytes.begin() + 12);
  // An owner SID that claims 16 sub-authorities, and has the bytes for them.
  ULONG ownerSize = 0;
  Local<void> withOwner = Descriptor(L"O:S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", &ownerSize);
  std::vector<uint8_t> longOwner(static_cast<uint8_t*>(withOwner.get()),
                                 static_cast<uint8_t*>(withOwner.get()) + ownerSize);
  longOwner.resize(longOwner.size() + 4);
  // Byte 1 of a SID is its sub-authority count, and 15 is the maximum. The 4 added bytes make room
  // for a sixteenth, so this form must be refused for its count and not for running past the end.
  longOwner[reinterpret_cast<SECURITY_DESCRIPTOR_RELATIVE*>(longOwner.data())->Owner + 1] = 16;
  // Absolute form: its pointers mean nothing once stored.
  std::vector<uint8_t> absoluteForm(sizeof(SECURITY_DESCRIPTOR), 0x41);
  absoluteForm[0] = SECURITY_DESCRIPTOR_REVISION;
  // Bytes 2 and 3 are the control word, low byte first. Clearing the high byte leaves the
  // self-relative flag off, while the 0x41 filler stands in the pointer fields.
  absoluteForm[2] = SE_DACL_PRESENT;
  absoluteForm[3] = 0;
  const std::vector<uint8_t>* storedForms[] = {&pastTheEnd, &truncated, &headerOnly, &longOwner, &absoluteForm};
  for (const std::vector<uint8_t>* stored : storedForms) {
    ASSERT_EQ(setxattr(path.c_str(), "user.winlayer.security", stored->data(), stored->size(), 0), 0);
    // Just the DACL is requested, yet the form with the bad owner must fail too, so a stored
    // descriptor is checked as a whole.
    EXPECT_EQ(GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &descriptor),
              static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR));
  }
  // The undamaged bytes are stored the same way and must read back, which shows that the failures
  // above came from the damage and not from how the attribute was written.
  ASSERT_EQ(setxattr(path.c_str(), "user.winlayer.security", bytes.data(), bytes.size(), 0), 0);
  ASSERT_EQ(GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                  nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  Local<void> owned(descriptor);
  EXPECT_EQ(AclText(dacl), L"D:(A;;GA;;;WD)");
}

}  // namespace

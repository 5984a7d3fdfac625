// Security descriptors in absolute and self-relative form.
#include <string.h>

#include <algorithm>

#include "security_model.h"

namespace winlayer::security {
namespace {

// Offsets in a self-relative descriptor count from the start of this header, and WriteDescriptor
// puts the first part right behind it.
constexpr size_t kRelativeHeaderSize = sizeof(SECURITY_DESCRIPTOR_RELATIVE);

// Where the four parts of a descriptor are; null when absent. No part is
// checked here.
struct Parts {
  // A copy of the descriptor's control bits with SE_SELF_RELATIVE still in it, so users of Parts
  // can tell which form was found.
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  uint8_t* owner = nullptr;
  uint8_t* group = nullptr;
  uint8_t* sacl = nullptr;
  uint8_t* dacl = nullptr;
  // Offsets of a self-relative descriptor, to check them against a size.
  DWORD offsets[4] = {};
};

// Turns either form into plain pointers, so the callers need not care which one they were given.
// Reading through the relative type first works for both, because revision and control sit at the
// same place in the two layouts. False means a null descriptor or an unknown revision. The
// pointers lead into the descriptor or to the parts it refers to; nothing is copied.
bool LocateParts(void* descriptor, Parts* parts) {
  if (!descriptor) return false;
  auto* relative = static_cast<SECURITY_DESCRIPTOR_RELATIVE*>(descriptor);
  if (relative->Revision != SECURITY_DESCRIPTOR_REVISION) return false;
  parts->control = relative->Control;
  if (relative->Control & SE_SELF_RELATIVE) {
    uint8_t* base = static_cast<uint8_t*>(descriptor);
    const DWORD offsets[4] = {relative->Owner, relative->Group, relative->Sacl, relative->Dacl};
    uint8_t** targets[4] = {&parts->owner, &parts->group, &parts->sacl, &parts->dacl};
    // An offset of 0 means the part is absent; it must not become a pointer to the header itself.
    for (int i = 0; i < 4; ++i) {
      parts->offsets[i] = offsets[i];
      *targets[i] = offsets[i] ? base + offsets[i] : nullptr;
    }
  } else {
    auto* absolute = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
    parts->owner = static_cast<uint8_t*>(absolute->Owner);
    parts->group = static_cast<uint8_t*>(absolute->Group);
    parts->sacl = reinterpret_cast<uint8_t*>(absolute->Sacl);
    parts->dacl = reinterpret_cast<uint8_t*>(absolute->Dacl);
  }
  // The control bits decide whether an ACL counts. A pointer or offset left behind without its
  // present bit is ignored, while a set bit with a null pointer remains visible through control.
  if (!(parts->control & SE_SACL_PRESENT)) parts->sacl = nullptr;
  if (!(parts->control & SE_DACL_PRESENT)) parts->dacl = nullptr;
  return true;
}

// The bytes one part of a self-relative descriptor may occupy.
size_t RoomAt(DWORD offset, size_t available) { return offset < available ? available - offset : 0; }

// Lets a caller set the last error and return in one statement; the false converts to FALSE in the
// functions that return BOOL.
bool FailWith(DWORD error) {
  SetLastError(error);
  return false;
}

// Common checks of the Get...Owner/Group/Dacl/Sacl calls.
bool LocateForQuery(PSECURITY_DESCRIPTOR descriptor, Parts* parts) {
  // Tested separately because LocateParts answers false for null and for a wrong revision alike,
  // and the two need different errors.
  if (!descriptor) return FailWith(ERROR_INVALID_PARAMETER);
  if (!LocateParts(descriptor, parts)) return FailWith(ERROR_UNKNOWN_REVISION);
  return true;
}

// Common checks of the Set... calls, which change absolute descriptors only.
SECURITY_DESCRIPTOR* AbsoluteForUpdate(PSECURITY_DESCRIPTOR descriptor) {
  auto* absolute = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
  if (!absolute) {
    FailWith(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (absolute->Revision != SECURITY_DESCRIPTOR_REVISION) {
    FailWith(ERROR_UNKNOWN_REVISION);
    return nullptr;
  }
  // A self-relative header holds 32-bit offsets where an absolute one holds pointers, so storing a
  // pointer there would overwrite the wrong fields.
  if (absolute->Control & SE_SELF_RELATIVE) {
    FailWith(ERROR_INVALID_SECURITY_DESCR);
    return nullptr;
  }
  return absolute;
}

void SetBit(SECURITY_DESCRIPTOR_CONTROL* control, WORD bit, bool on) {
  *control = static_cast<SECURITY_DESCRIPTOR_CONTROL>(on ? (*control | bit) : (*control & ~bit));
}

}  // namespace

// Copies a descriptor of either form into the model, so the result no longer depends on the source
// memory. available is the number of readable bytes, or kUnbounded for a descriptor in the
// caller's own memory. After a failure in one of the parts the target holds only those read before
// it.
DWORD ReadDescriptor(const void* data, size_t available, Descriptor* descriptor) {
  if (!data || available < kRelativeHeaderSize) return ERROR_INVALID_SECURITY_DESCR;
  // The length check above has made sure that the header, and so the control field, can be read.
  bool relative = static_cast<const SECURITY_DESCRIPTOR_RELATIVE*>(data)->Control & SE_SELF_RELATIVE;
  // An absolute descriptor holds pointers: only the caller's own memory can have one.
  if (!relative && (available != kUnbounded || available < sizeof(SECURITY_DESCRIPTOR))) {
    return ERROR_INVALID_SECURITY_DESCR;
  }
  Parts parts;
  if (!LocateParts(const_cast<void*>(data), &parts)) return ERROR_INVALID_SECURITY_DESCR;
  *descriptor = Descriptor();
  // The flag describes the memory layout, not the content, so it is dropped from the model;
  // WriteDescriptor puts it back.
  descriptor->control = parts.control & static_cast<uint16_t>(~SE_SELF_RELATIVE);

  uint8_t* sids[2] = {parts.owner, parts.group};
  std::optional<Bytes>* sidTargets[2] = {&descriptor->owner, &descriptor->group};
  for (int i = 0; i < 2; ++i) {
    if (!sids[i]) continue;
    // In stored bytes a SID may reach at most to the end of the buffer: at offset 48 of 60 bytes
    // it has 12. Behind a pointer no such end is known, so the largest SID size is the limit.
    size_t room = relative ? RoomAt(parts.offsets[i], available) : kMaxSidSize;
    size_t length = SidLength(sids[i], room);
    if (!length) return ERROR_INVALID_SECURITY_DESCR;
    *sidTargets[i] = Bytes(sids[i], sids[i] + length);
  }
  uint8_t* acls[2] = {parts.sacl, parts.dacl};
  std::optional<Acl>* aclTargets[2] = {&descriptor->sacl, &descriptor->dacl};
  for (int i = 0; i < 2; ++i) {
    // An ACL marked present but null leaves its target empty while the present bit stays in
    // control. That keeps a null DACL, which allows everyone access, distinct from a descriptor
    // without one.
    if (!acls[i]) continue;
    // The offsets are in the order owner, group, SACL, DACL, so the ACLs start at index 2.
    size_t room = relative ? RoomAt(parts.offsets[2 + i], available) : kUnbounded;
    Acl acl;
    if (ReadAcl(acls[i], room, &acl) != ERROR_SUCCESS) return ERROR_INVALID_SECURITY_DESCR;
    *aclTargets[i] = std::move(acl);
  }
  return ERROR_SUCCESS;
}

// Builds one block in the order header, SACL, DACL, owner, group. Space for the header is reserved
// first and filled at the end, once the offsets are known. Gives nullopt if WriteAcl cannot write
// one of the ACLs.
std::optional<Bytes> WriteDescriptor(const Descriptor& descriptor) {
  Bytes out(kRelativeHeaderSize);
  uint16_t control = descriptor.control | SE_SELF_RELATIVE;
  DWORD offsets[4] = {};  // owner, group, sacl, dacl
  auto append = [&](const Bytes& part) {
    // Taken before the insert, since the old end of the block is where the new part starts. After
    // a 20-byte header and a 28-byte DACL, the owner lands at 48.
    DWORD offset = static_cast<DWORD>(out.size());
    out.insert(out.end(), part.begin(), part.end());
    return offset;
  };
  const std::optional<Acl>* acls[2] = {&descriptor.sacl, &descriptor.dacl};
  const uint16_t present[2] = {SE_SACL_PRESENT, SE_DACL_PRESENT};
  for (int i = 0; i < 2; ++i) {
    // Without the present bit an ACL in the model is not written. With the bit but no ACL the
    // offset stays 0, which ReadDescriptor turns back into a present but null ACL.
    if (!(control & present[i]) || !*acls[i]) continue;
    std::optional<Bytes> acl = WriteAcl(**acls[i]);
    if (!acl) return std::nullopt;
    offsets[2 + i] = append(*acl);
  }
  if (descriptor.owner) offsets[0] = append(*descriptor.owner);
  if (descriptor.group) offsets[1] = append(*descriptor.group);
  SECURITY_DESCRIPTOR_RELATIVE header = {};
  header.Revision = SECURITY_DESCRIPTOR_REVISION;
  header.Control = control;
  header.Owner = offsets[0];
  header.Group = offsets[1];
  header.Sacl = offsets[2];
  header.Dacl = offsets[3];
  // Overwrites the reserved bytes at the front. out is addressed only now because the inserts
  // above may have moved its storage.
  memcpy(out.data(), &header, sizeof header);
  return out;
}

}  // namespace winlayer::security

using namespace winlayer::security;

// The zeroed control field marks the descriptor as absolute, with no ACL present, which is the
// state the Set... calls need.
BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision) {
  if (!pSecurityDescriptor) return FailWith(ERROR_INVALID_PARAMETER);
  if (dwRevision != SECURITY_DESCRIPTOR_REVISION) return FailWith(ERROR_UNKNOWN_REVISION);
  memset(pSecurityDescriptor, 0, sizeof(SECURITY_DESCRIPTOR));
  static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor)->Revision = SECURITY_DESCRIPTOR_REVISION;
  return TRUE;
}

// Reads the whole descriptor into a throwaway model, so every part that is present gets checked,
// not only the header.
BOOL WINAPI IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor) {
  Descriptor ignored;
  DWORD error = ReadDescriptor(pSecurityDescriptor, kUnbounded, &ignored);
  if (error != ERROR_SUCCESS) return FailWith(error);
  return TRUE;
}

// Returns 0 for a null descriptor or an unknown revision, without setting an error itself. The
// part sizes come from the SIDs and ACL headers as they stand; the entries are not walked.
DWORD WINAPI GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR pSecurityDescriptor) {
  Parts parts;
  if (!LocateParts(pSecurityDescriptor, &parts)) return 0;
  bool relative = parts.control & SE_SELF_RELATIVE;
  size_t length = relative ? kRelativeHeaderSize : sizeof(SECURITY_DESCRIPTOR);
  uint8_t* sids[2] = {parts.owner, parts.group};
  uint8_t* acls[2] = {parts.sacl, parts.dacl};
  size_t partLength[4] = {};
  for (int i = 0; i < 2; ++i) {
    if (sids[i]) partLength[i] = GetLengthSid(sids[i]);
    // Counts the full AclSize, free space included, not just the bytes in use.
    if (acls[i]) partLength[2 + i] = reinterpret_cast<ACL*>(acls[i])->AclSize;
  }
  // Self-relative: up to the end of the last part; absolute: the header and every part.
  for (int i = 0; i < 4; ++i) {
    if (!partLength[i]) continue;
    // The maximum is used because self-relative parts may come in any order. With a 28-byte DACL
    // at 20 and a 16-byte owner at 48, the ends are 48 and 64, so the length is 64. Absolute parts
    // lie apart in memory, so their sizes are added up.
    length = relative ? std::max(length, static_cast<size_t>(parts.offsets[i]) + partLength[i]) : length + partLength[i];
  }
  return static_cast<DWORD>(length);
}

BOOL WINAPI GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR pSecurityDescriptor,
                                         PSECURITY_DESCRIPTOR_CONTROL pControl, LPDWORD lpdwRevision) {
  if (!pSecurityDescriptor || !pControl || !lpdwRevision) return FailWith(ERROR_INVALID_PARAMETER);
  // Both forms keep revision and control in the same place, so the relative type serves for
  // absolute descriptors too. The revision is stored before it is checked, so the caller learns it
  // even when the call fails with ERROR_UNKNOWN_REVISION.
  auto* header = static_cast<SECURITY_DESCRIPTOR_RELATIVE*>(pSecurityDescriptor);
  *lpdwRevision = header->Revision;
  if (header->Revision != SECURITY_DESCRIPTOR_REVISION) return FailWith(ERROR_UNKNOWN_REVISION);
  *pControl = header->Control;
  return TRUE;
}

// Succeeds with a null owner when the descriptor has none. Otherwise the pointer leads to the
// descriptor's own SID, not a copy, so it must not be used after that memory is gone.
BOOL WINAPI GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID* pOwner,
                                       LPBOOL lpbOwnerDefaulted) {
  Parts parts;
  if (!pOwner || !lpbOwnerDefaulted) return FailWith(ERROR_INVALID_PARAMETER);
  if (!LocateForQuery(pSecurityDescriptor, &parts)) return FALSE;
  *pOwner = parts.owner;
  *lpbOwnerDefaulted = (parts.control & SE_OWNER_DEFAULTED) != 0;
  return TRUE;
}

// Works like the owner query, including success with a null result when no group is set.
BOOL WINAPI GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID* pGroup,
                                       LPBOOL lpbGroupDefaulted) {
  Parts parts;
  if (!pGroup || !lpbGroupDefaulted) return FailWith(ERROR_INVALID_PARAMETER);
  if (!LocateForQuery(pSecurityDescriptor, &parts)) return FALSE;
  *pGroup = parts.group;
  *lpbGroupDefaulted = (parts.control & SE_GROUP_DEFAULTED) != 0;
  return TRUE;
}

// As documented: the ACL pointer and the defaulted flag are stored only when
// the ACL is present.
BOOL WINAPI GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, LPBOOL lpbDaclPresent,
                                      PACL* pDacl, LPBOOL lpbDaclDefaulted) {
  Parts parts;
  if (!lpbDaclPresent || !pDacl || !lpbDaclDefaulted) return FailWith(ERROR_INVALID_PARAMETER);
  if (!LocateForQuery(pSecurityDescriptor, &parts)) return FALSE;
  *lpbDaclPresent = (parts.control & SE_DACL_PRESENT) != 0;
  // A present DACL can still come back as null, so callers have to look at both results. When it
  // is absent, the other two outputs keep whatever they held before.
  if (*lpbDaclPresent) {
    *pDacl = reinterpret_cast<PACL>(parts.dacl);
    *lpbDaclDefaulted = (parts.control & SE_DACL_DEFAULTED) != 0;
  }
  return TRUE;
}

// Follows the DACL query: the pointer and defaulted flag are written only if SE_SACL_PRESENT is
// set, and the pointer may be null even then.
BOOL WINAPI GetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, LPBOOL lpbSaclPresent,
                                      PACL* pSacl, LPBOOL lpbSaclDefaulted) {
  Parts parts;
  if (!lpbSaclPresent || !pSacl || !lpbSaclDefaulted) return FailWith(ERROR_INVALID_PARAMETER);
  if (!LocateForQuery(pSecurityDescriptor, &parts)) return FALSE;
  *lpbSaclPresent = (parts.control & SE_SACL_PRESENT) != 0;
  if (*lpbSaclPresent) {
    *pSacl = reinterpret_cast<PACL>(parts.sacl);
    *lpbSaclDefaulted = (parts.control & SE_SACL_DEFAULTED) != 0;
  }
  return TRUE;
}

BOOL WINAPI SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID pOwner,
                                       BOOL bOwnerDefaulted) {
  SECURITY_DESCRIPTOR* absolute = AbsoluteForUpdate(pSecurityDescriptor);
  if (!absolute) return FALSE;
  // Stores the pointer, not the SID, so the SID must stay alive as long as the descriptor uses it.
  // Null removes the owner.
  absolute->Owner = pOwner;
  SetBit(&absolute->Control, SE_OWNER_DEFAULTED, bOwnerDefaulted);
  return TRUE;
}

// The group SID is held by pointer in the same way as the owner and stays the caller's to free.
BOOL WINAPI SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID pGroup,
                                       BOOL bGroupDefaulted) {
  SECURITY_DESCRIPTOR* absolute = AbsoluteForUpdate(pSecurityDescriptor);
  if (!absolute) return FALSE;
  absolute->Group = pGroup;
  SetBit(&absolute->Control, SE_GROUP_DEFAULTED, bGroupDefaulted);
  return TRUE;
}

BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent, PACL pDacl,
                                      BOOL bDaclDefaulted) {
  SECURITY_DESCRIPTOR* absolute = AbsoluteForUpdate(pSecurityDescriptor);
  if (!absolute) return FALSE;
  // The pointer is dropped when the DACL is declared absent, so no stale one remains. Present with
  // a null pDacl is stored as a null DACL, which is not the same as having none.
  absolute->Dacl = bDaclPresent ? pDacl : nullptr;
  SetBit(&absolute->Control, SE_DACL_PRESENT, bDaclPresent);
  // The defaulted bit is kept only together with the present bit, so it never describes a DACL
  // that is not there.
  SetBit(&absolute->Control, SE_DACL_DEFAULTED, bDaclPresent && bDaclDefaulted);
  return TRUE;
}

BOOL WINAPI SetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bSaclPresent, PACL pSacl,
                                      BOOL bSaclDefaulted) {
  SECURITY_DESCRIPTOR* absolute = AbsoluteForUpdate(pSecurityDescriptor);
  if (!absolute) return FALSE;
  // The ACL is referred to, not copied: later changes to it through AddMandatoryAce, for example,
  // show up in this descriptor.
  absolute->Sacl = bSaclPresent ? pSacl : nullptr;
  SetBit(&absolute->Control, SE_SACL_PRESENT, bSaclPresent);
  SetBit(&absolute->Control, SE_SACL_DEFAULTED, bSaclPresent && bSaclDefaulted);
  return TRUE;
}

// Access control lists: reading and writing them whole, and the calls that
// inspect or extend one in place.
#include <string.h>

#include "security_model.h"

namespace winlayer::security {
namespace {

// Goes through memcpy because entries inside stored bytes may sit at odd addresses, where
// dereferencing a uint16_t pointer would be undefined behaviour.
uint16_t ReadWord(const uint8_t* at) {
  uint16_t value;
  memcpy(&value, at, sizeof value);
  return value;
}

void WriteWord(uint8_t* at, uint16_t value) { memcpy(at, &value, sizeof value); }

// Tells which entry types carry object GUIDs. WriteAcl uses the answer to pick the revision of the
// whole list, since such entries need ACL_REVISION_DS.
bool IsObjectAceType(uint8_t type) {
  return (type >= ACCESS_MIN_MS_OBJECT_ACE_TYPE && type <= ACCESS_MAX_MS_OBJECT_ACE_TYPE) ||
         type == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE || type == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE ||
         type == SYSTEM_AUDIT_CALLBACK_OBJECT_ACE_TYPE || type == SYSTEM_ALARM_CALLBACK_OBJECT_ACE_TYPE;
}

// The header of an ACL at any address: inside stored bytes an ACL's offset
// need not be a multiple of its alignment.
ACL HeaderOf(const void* acl) {
  ACL header;
  memcpy(&header, acl, sizeof header);
  return header;
}

// The bytes of the ACL header and its entries that are in use, after
// checking that every entry lies inside AclSize; 0 when the ACL is invalid.
size_t BytesInUse(const void* acl) {
  const uint8_t* bytes = static_cast<const uint8_t*>(acl);
  const ACL header = HeaderOf(acl);
  size_t size = header.AclSize;
  // Starts past the header, so an ACL without entries gives the header size and 0 is left free to
  // mean failure. Callers run IsValidAclHeader first, because an AclSize smaller than the header
  // is not noticed here when AceCount is 0.
  size_t pos = kAclHeaderSize;
  for (size_t i = 0; i < header.AceCount; ++i) {
    // The entry's own header must fit before its size field is read. With AclSize 28 and one
    // 20-byte entry the walk ends at 8 + 20 = 28; an AceCount of 2 would then need 28 + 4 bytes
    // and gives 0.
    if (pos + sizeof(ACE_HEADER) > size) return 0;
    size_t aceSize = ReadWord(bytes + pos + 2);
    // A size below the entry header would keep the walk on the same bytes or overlap entries, and
    // one that is not a multiple of 4 would misalign every entry after it.
    if (aceSize < sizeof(ACE_HEADER) || aceSize % 4 != 0 || pos + aceSize > size) return 0;
    pos += aceSize;
  }
  return pos;
}

// Looks at the fixed header only; the entries are left to BytesInUse, which relies on AclSize
// having passed here.
bool IsValidAclHeader(const void* acl) {
  if (!acl) return false;
  const ACL header = HeaderOf(acl);
  return header.AclRevision >= MIN_ACL_REVISION && header.AclRevision <= MAX_ACL_REVISION &&
         header.AclSize >= kAclHeaderSize && header.AclSize % 4 == 0;
}

// Appends one header-mask-SID entry to an ACL in place.
BOOL AppendSidAce(PACL pAcl, DWORD revision, uint8_t type, DWORD flags, DWORD mask, PSID pSid) {
  if (!IsValidAclHeader(pAcl) || revision < MIN_ACL_REVISION || revision > MAX_ACL_REVISION) {
    // A broken ACL takes precedence over a bad revision argument, so the header is tested again to
    // choose the error.
    SetLastError(IsValidAclHeader(pAcl) ? ERROR_REVISION_MISMATCH : ERROR_INVALID_ACL);
    return FALSE;
  }
  size_t sidLength = SidLength(pSid, kMaxSidSize);
  if (!sidLength) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  size_t used = BytesInUse(pAcl);
  // A count of 0xFFFF cannot grow: the 16-bit increment below would wrap it to 0 and hide every
  // entry.
  if (!used || pAcl->AceCount == 0xFFFF) {
    SetLastError(ERROR_INVALID_ACL);
    return FALSE;
  }
  // 4 bytes of entry header and 4 of mask come before the SID. A SID with one sub-authority takes
  // 12 bytes, so its entry takes 20.
  size_t aceSize = 8 + sidLength;
  // An exact fit is allowed: with AclSize 28 and 8 bytes used, a 20-byte entry goes in and the
  // next one fails. All checks come before the first write, so a failed call leaves the ACL as it
  // was.
  if (used + aceSize > pAcl->AclSize) {
    SetLastError(ERROR_ALLOTTED_SPACE_EXCEEDED);
    return FALSE;
  }
  uint8_t* at = reinterpret_cast<uint8_t*>(pAcl) + used;
  at[0] = type;
  at[1] = static_cast<uint8_t>(flags);
  WriteWord(at + 2, static_cast<uint16_t>(aceSize));
  memcpy(at + 4, &mask, 4);
  memcpy(at + 8, pSid, sidLength);
  ++pAcl->AceCount;
  // The revision only rises. Adding with revision 2 to a revision 4 list leaves it at 4, because
  // entries already there may need the higher one.
  if (pAcl->AclRevision < revision) pAcl->AclRevision = static_cast<BYTE>(revision);
  return TRUE;
}

}  // namespace

// Decides how an entry is split up. For these types the mask and SID are taken apart; for the
// rest, object and callback entries included, the whole body stays as raw bytes in tail.
// Ace::Size, ReadAcl and WriteAcl all branch on this, so a type added here changes all three
// together.
bool IsSidAceType(uint8_t type) {
  return type == ACCESS_ALLOWED_ACE_TYPE || type == ACCESS_DENIED_ACE_TYPE || type == SYSTEM_AUDIT_ACE_TYPE ||
         type == SYSTEM_ALARM_ACE_TYPE || type == SYSTEM_MANDATORY_LABEL_ACE_TYPE;
}

// Must match what WriteAcl lays out, since the buffer is sized from it. A 12-byte SID with an
// empty tail gives 8 + 12 = 20; an entry kept raw counts just its 4-byte header and tail.
size_t Ace::Size() const {
  return IsSidAceType(type) ? 8 + sid.size() + tail.size() : sizeof(ACE_HEADER) + tail.size();
}

// Parses an ACL of which at most available bytes may be read. The length is checked before the
// header is touched, then AclSize against the length, then the entries against AclSize. On an
// error found inside an entry, acl is left partly filled, so callers should use it only on
// ERROR_SUCCESS.
DWORD ReadAcl(const void* data, size_t available, Acl* acl) {
  if (!data || available < kAclHeaderSize) return ERROR_INVALID_ACL;
  const ACL header = HeaderOf(data);
  if (!IsValidAclHeader(data) || header.AclSize > available) return ERROR_INVALID_ACL;
  if (!BytesInUse(data)) return ERROR_INVALID_ACL;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  acl->revision = header.AclRevision;
  acl->aces.clear();
  size_t pos = kAclHeaderSize;
  // BytesInUse has already walked the same entries, so their sizes need no further bounds check
  // here.
  for (size_t i = 0; i < header.AceCount; ++i) {
    const uint8_t* at = bytes + pos;
    size_t aceSize = ReadWord(at + 2);
    Ace ace;
    ace.type = at[0];
    ace.flags = at[1];
    if (IsSidAceType(ace.type)) {
      // BytesInUse accepts entries of just 4 bytes; without this test aceSize - 8 below would wrap
      // to a huge length.
      if (aceSize < 8) return ERROR_INVALID_ACL;
      memcpy(&ace.mask, at + 4, 4);
      size_t sidLength = SidLength(at + 8, aceSize - 8);
      if (!sidLength) return ERROR_INVALID_ACL;
      ace.sid.assign(at + 8, at + 8 + sidLength);
      // Bytes after the SID are kept so that writing the entry back reproduces them. A 24-byte
      // entry with a 12-byte SID leaves 4 bytes of tail.
      ace.tail.assign(at + 8 + sidLength, at + aceSize);
    } else {
      ace.tail.assign(at + sizeof(ACE_HEADER), at + aceSize);
    }
    acl->aces.push_back(std::move(ace));
    pos += aceSize;
  }
  return ERROR_SUCCESS;
}

// Works in two passes: the first adds up and checks the sizes and settles the revision, the second
// fills a buffer of exactly that size. The result has no free space, so appending to it in place
// fails with ERROR_ALLOTTED_SPACE_EXCEEDED. Gives nullopt when an entry is not a multiple of 4
// bytes or the total passes kMaxAclSize.
std::optional<Bytes> WriteAcl(const Acl& acl) {
  size_t size = kAclHeaderSize;
  uint8_t revision = acl.revision < ACL_REVISION ? ACL_REVISION : acl.revision;
  for (const Ace& ace : acl.aces) {
    size_t aceSize = ace.Size();
    if (aceSize % 4 != 0 || aceSize > kMaxAclSize) return std::nullopt;
    size += aceSize;
    if (size > kMaxAclSize) return std::nullopt;
    if (IsObjectAceType(ace.type)) revision = ACL_REVISION_DS;
  }
  Bytes out(size);
  out[0] = revision;
  WriteWord(&out[2], static_cast<uint16_t>(size));
  WriteWord(&out[4], static_cast<uint16_t>(acl.aces.size()));
  size_t pos = kAclHeaderSize;
  for (const Ace& ace : acl.aces) {
    uint8_t* at = &out[pos];
    at[0] = ace.type;
    at[1] = ace.flags;
    WriteWord(at + 2, static_cast<uint16_t>(ace.Size()));
    size_t body = sizeof(ACE_HEADER);
    if (IsSidAceType(ace.type)) {
      memcpy(at + 4, &ace.mask, 4);
      memcpy(at + 8, ace.sid.data(), ace.sid.size());
      body = 8 + ace.sid.size();
    }
    // The data pointer of an empty vector may be null, which memcpy does not allow even for zero
    // bytes.
    if (!ace.tail.empty()) memcpy(at + body, ace.tail.data(), ace.tail.size());
    pos += ace.Size();
  }
  return out;
}

}  // namespace winlayer::security

using namespace winlayer::security;

// Only the header is written. The space behind it may hold anything, because the other calls find
// entries through AceCount, which is 0 here.
BOOL WINAPI InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision) {
  if (!pAcl || nAclLength < kAclHeaderSize) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // AclSize is a 16-bit field, so a longer length would be cut off when stored.
  if (nAclLength > 0xFFFF) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (dwAclRevision < MIN_ACL_REVISION || dwAclRevision > MAX_ACL_REVISION) {
    SetLastError(ERROR_REVISION_MISMATCH);
    return FALSE;
  }
  pAcl->AclRevision = static_cast<BYTE>(dwAclRevision);
  pAcl->Sbz1 = 0;
  // Rounds down, so a length of 30 gives an AclSize of 28 and the last two bytes go unused.
  // IsValidAclHeader would reject an unrounded size.
  pAcl->AclSize = static_cast<WORD>(nAclLength & ~3u);  // entries are DWORD-aligned
  pAcl->AceCount = 0;
  pAcl->Sbz2 = 0;
  return TRUE;
}

// Does a full parse and drops the result, so SIDs are checked as well as entry sizes. No buffer
// length is known here, which makes AclSize the only limit. The last error is not set on failure.
BOOL WINAPI IsValidAcl(PACL pAcl) {
  Acl ignored;
  return ReadAcl(pAcl, kUnbounded, &ignored) == ERROR_SUCCESS;
}

// The pointer handed back refers to the entry inside the caller's ACL, not to a copy, so writes
// through it change the list.
BOOL WINAPI GetAce(PACL pAcl, DWORD dwAceIndex, LPVOID* pAce) {
  if (!IsValidAclHeader(pAcl) || !BytesInUse(pAcl)) {
    SetLastError(ERROR_INVALID_ACL);
    return FALSE;
  }
  if (!pAce || dwAceIndex >= pAcl->AceCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint8_t* at = reinterpret_cast<uint8_t*>(pAcl) + kAclHeaderSize;
  // Entries vary in length, so the position is found by adding up the ones before it: with sizes
  // 20 and 24, index 1 is at 8 + 20 = 28. BytesInUse has ruled out steps past the end.
  for (DWORD i = 0; i < dwAceIndex; ++i) at += reinterpret_cast<ACE_HEADER*>(at)->AceSize;
  *pAce = at;
  return TRUE;
}

BOOL WINAPI GetAclInformation(PACL pAcl, LPVOID pAclInformation, DWORD nAclInformationLength,
                              ACL_INFORMATION_CLASS dwAclInformationClass) {
  // An invalid header and invalid entries both end up as 0, so one test covers them for every
  // information class.
  size_t used = IsValidAclHeader(pAcl) ? BytesInUse(pAcl) : 0;
  if (!used) {
    SetLastError(ERROR_INVALID_ACL);
    return FALSE;
  }
  switch (dwAclInformationClass) {
    case AclRevisionInformation: {
      if (!pAclInformation || nAclInformationLength < sizeof(ACL_REVISION_INFORMATION)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
      }
      static_cast<ACL_REVISION_INFORMATION*>(pAclInformation)->AclRevision = pAcl->AclRevision;
      return TRUE;
    }
    case AclSizeInformation: {
      if (!pAclInformation || nAclInformationLength < sizeof(ACL_SIZE_INFORMATION)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
      }
      auto* info = static_cast<ACL_SIZE_INFORMATION*>(pAclInformation);
      info->AceCount = pAcl->AceCount;
      info->AclBytesInUse = static_cast<DWORD>(used);
      // Cannot go below zero, since BytesInUse never returns more than AclSize for a valid header.
      // An AclSize of 64 with one 20-byte entry reports 28 in use and 36 free.
      info->AclBytesFree = static_cast<DWORD>(pAcl->AclSize - used);
      return TRUE;
    }
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

// Replaces generic rights by the specific ones of an object type and keeps specific bits already
// set. With GenericRead 0x00020008, a mask of 0x80000001 becomes 0x00020009.
void WINAPI MapGenericMask(PDWORD AccessMask, PGENERIC_MAPPING GenericMapping) {
  DWORD mask = *AccessMask;
  if (mask & GENERIC_READ) mask |= GenericMapping->GenericRead;
  if (mask & GENERIC_WRITE) mask |= GenericMapping->GenericWrite;
  if (mask & GENERIC_EXECUTE) mask |= GenericMapping->GenericExecute;
  if (mask & GENERIC_ALL) mask |= GenericMapping->GenericAll;
  // None of the generic bits is left.
  *AccessMask = mask & ~static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

BOOL WINAPI AddAccessAllowedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid) {
  return AppendSidAce(pAcl, dwAceRevision, ACCESS_ALLOWED_ACE_TYPE, 0, AccessMask, pSid);
}

BOOL WINAPI AddAccessAllowedAceEx(PACL pAcl, DWORD dwAceRevision, DWORD AceFlags, DWORD AccessMask, PSID pSid) {
  // AppendSidAce stores the flags in one byte, so a value such as 0x100 would silently turn into 0
  // without this check.
  if (AceFlags & ~static_cast<DWORD>(VALID_INHERIT_FLAGS)) {
    SetLastError(ERROR_INVALID_FLAGS);
    return FALSE;
  }
  return AppendSidAce(pAcl, dwAceRevision, ACCESS_ALLOWED_ACE_TYPE, AceFlags, AccessMask, pSid);
}

BOOL WINAPI AddAccessDeniedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid) {
  return AppendSidAce(pAcl, dwAceRevision, ACCESS_DENIED_ACE_TYPE, 0, AccessMask, pSid);
}

BOOL WINAPI AddAccessDeniedAceEx(PACL pAcl, DWORD dwAceRevision, DWORD AceFlags, DWORD AccessMask, PSID pSid) {
  if (AceFlags & ~static_cast<DWORD>(VALID_INHERIT_FLAGS)) {
    SetLastError(ERROR_INVALID_FLAGS);
    return FALSE;
  }
  return AppendSidAce(pAcl, dwAceRevision, ACCESS_DENIED_ACE_TYPE, AceFlags, AccessMask, pSid);
}

BOOL WINAPI AddMandatoryAce(PACL pAcl, DWORD dwAceRevision, DWORD AceFlags, DWORD MandatoryPolicy,
                            PSID pLabelSid) {
  if (AceFlags & ~static_cast<DWORD>(VALID_INHERIT_FLAGS)) {
    SetLastError(ERROR_INVALID_FLAGS);
    return FALSE;
  }
  // The policy is stored in the slot where other entries hold their access mask, which is why it
  // is passed on as the mask.
  if (MandatoryPolicy & ~static_cast<DWORD>(SYSTEM_MANDATORY_LABEL_VALID_MASK)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Only an integrity level (S-1-16-x) can be a label.
  const SID* label = static_cast<const SID*>(pLabelSid);
  static const BYTE kLabelAuthority[6] = {0, 0, 0, 0, 0, 16};
  // The SID is validated before its fields are looked at. S-1-16-8192 passes: authority 16 and a
  // single sub-authority.
  if (!IsValidSid(pLabelSid) || label->SubAuthorityCount != 1 ||
      memcmp(label->IdentifierAuthority.Value, kLabelAuthority, 6) != 0) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  return AppendSidAce(pAcl, dwAceRevision, SYSTEM_MANDATORY_LABEL_ACE_TYPE, AceFlags, MandatoryPolicy, pLabelSid);
}

// SetEntriesInAclW: merging explicit access entries into an ACL.
//
// Per trustee, as the access modes are documented:
//   GRANT_ACCESS  the trustee's explicit allow entries with the same
//                 inheritance flags are merged into the new one, and the
//                 granted rights are taken out of its explicit deny entries;
//   SET_ACCESS    the trustee's explicit allow and deny entries are dropped;
//   DENY_ACCESS   merged with the trustee's explicit deny entries of the
//                 same inheritance flags;
//   REVOKE_ACCESS the trustee's explicit allow and audit entries are dropped;
//   SET_AUDIT_*   merged with its audit entries of the same flags.
// Inherited entries are never changed. The result is in canonical order:
// explicit deny entries (new ones first), explicit allow and other explicit
// entries (new ones first), then the inherited entries in their old order.
// Rights are stored as given; generic rights are not mapped.
#include <aclapi.h>
#include <unistd.h>

#include <algorithm>

#include "security_model.h"

namespace winlayer::security {
namespace {

struct Entry {
  Ace ace;
  bool added;  // by this call
};

bool IsDenyType(uint8_t type) {
  return type == ACCESS_DENIED_ACE_TYPE || type == ACCESS_DENIED_OBJECT_ACE_TYPE ||
         type == ACCESS_DENIED_CALLBACK_ACE_TYPE || type == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE;
}

bool IsExplicitFor(const Entry& entry, const Bytes& sid) {
  return !(entry.ace.flags & INHERITED_ACE) && IsSidAceType(entry.ace.type) && entry.ace.sid == sid;
}

// The SID a trustee names. CURRENT_USER is the only name known here.
DWORD ResolveTrustee(const TRUSTEE_W& trustee, Bytes* sid) {
  if (trustee.pMultipleTrustee || trustee.MultipleTrusteeOperation != NO_MULTIPLE_TRUSTEE) {
    return ERROR_INVALID_PARAMETER;
  }
  switch (trustee.TrusteeForm) {
    case TRUSTEE_IS_SID: {
      size_t length = SidLength(trustee.ptstrName, kMaxSidSize);
      if (!length) return ERROR_INVALID_SID;
      const uint8_t* bytes = reinterpret_cast<const uint8_t*>(trustee.ptstrName);
      sid->assign(bytes, bytes + length);
      return ERROR_SUCCESS;
    }
    case TRUSTEE_IS_NAME:
      if (!trustee.ptstrName) return ERROR_INVALID_PARAMETER;
      if (std::wstring_view(trustee.ptstrName) == L"CURRENT_USER") {
        *sid = UnixUserSid(geteuid());
        return ERROR_SUCCESS;
      }
      return ERROR_NONE_MAPPED;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

// Removes the matching entries; returns the union of their rights.
template <typename Match>
uint32_t TakeEntries(std::vector<Entry>* entries, Match match) {
  uint32_t rights = 0;
  auto kept = std::remove_if(entries->begin(), entries->end(), [&](const Entry& entry) {
    if (!match(entry)) return false;
    rights |= entry.ace.mask;
    return true;
  });
  entries->erase(kept, entries->end());
  return rights;
}

Entry NewEntry(uint8_t type, uint8_t flags, uint32_t mask, const Bytes& sid) {
  Entry entry{{}, true};
  entry.ace.type = type;
  entry.ace.flags = flags;
  entry.ace.mask = mask;
  entry.ace.sid = sid;
  return entry;
}

DWORD ApplyEntry(const EXPLICIT_ACCESS_W& request, std::vector<Entry>* entries) {
  if (request.grfAccessMode == NOT_USED_ACCESS) return ERROR_SUCCESS;
  Bytes sid;
  DWORD error = ResolveTrustee(request.Trustee, &sid);
  if (error != ERROR_SUCCESS) return error;
  uint8_t flags = static_cast<uint8_t>(request.grfInheritance & VALID_INHERIT_FLAGS);
  uint32_t rights = request.grfAccessPermissions;
  auto sameTrustee = [&](const Entry& entry) { return IsExplicitFor(entry, sid); };

  switch (request.grfAccessMode) {
    case GRANT_ACCESS: {
      rights |= TakeEntries(entries, [&](const Entry& entry) {
        return sameTrustee(entry) && entry.ace.type == ACCESS_ALLOWED_ACE_TYPE && entry.ace.flags == flags;
      });
      for (Entry& entry : *entries) {
        if (sameTrustee(entry) && entry.ace.type == ACCESS_DENIED_ACE_TYPE) {
          entry.ace.mask &= ~request.grfAccessPermissions;
        }
      }
      TakeEntries(entries, [&](const Entry& entry) {
        return sameTrustee(entry) && entry.ace.type == ACCESS_DENIED_ACE_TYPE && entry.ace.mask == 0;
      });
      entries->push_back(NewEntry(ACCESS_ALLOWED_ACE_TYPE, flags, rights, sid));
      return ERROR_SUCCESS;
    }
    case SET_ACCESS:
      TakeEntries(entries, [&](const Entry& entry) {
        return sameTrustee(entry) &&
               (entry.ace.type == ACCESS_ALLOWED_ACE_TYPE || entry.ace.type == ACCESS_DENIED_ACE_TYPE);
      });
      entries->push_back(NewEntry(ACCESS_ALLOWED_ACE_TYPE, flags, rights, sid));
      return ERROR_SUCCESS;
    case DENY_ACCESS:
      rights |= TakeEntries(entries, [&](const Entry& entry) {
        return sameTrustee(entry) && entry.ace.type == ACCESS_DENIED_ACE_TYPE && entry.ace.flags == flags;
      });
      entries->push_back(NewEntry(ACCESS_DENIED_ACE_TYPE, flags, rights, sid));
      return ERROR_SUCCESS;
    case REVOKE_ACCESS:
      TakeEntries(entries, [&](const Entry& entry) {
        return sameTrustee(entry) &&
               (entry.ace.type == ACCESS_ALLOWED_ACE_TYPE || entry.ace.type == SYSTEM_AUDIT_ACE_TYPE);
      });
      return ERROR_SUCCESS;
    case SET_AUDIT_SUCCESS:
    case SET_AUDIT_FAILURE: {
      flags |= request.grfAccessMode == SET_AUDIT_SUCCESS ? SUCCESSFUL_ACCESS_ACE_FLAG : FAILED_ACCESS_ACE_FLAG;
      rights |= TakeEntries(entries, [&](const Entry& entry) {
        return sameTrustee(entry) && entry.ace.type == SYSTEM_AUDIT_ACE_TYPE && entry.ace.flags == flags;
      });
      entries->push_back(NewEntry(SYSTEM_AUDIT_ACE_TYPE, flags, rights, sid));
      return ERROR_SUCCESS;
    }
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

// Canonical order; the relative order within each group is kept.
Acl Arrange(uint8_t revision, const std::vector<Entry>& entries) {
  auto rank = [](const Entry& entry) {
    if (entry.ace.flags & INHERITED_ACE) return entry.added ? 5 : 6;
    if (entry.ace.type == SYSTEM_AUDIT_ACE_TYPE && entry.added) return 0;
    if (IsDenyType(entry.ace.type)) return entry.added ? 1 : 2;
    return entry.added ? 3 : 4;
  };
  std::vector<Entry> ordered = entries;
  std::stable_sort(ordered.begin(), ordered.end(),
                   [&](const Entry& a, const Entry& b) { return rank(a) < rank(b); });
  Acl acl;
  acl.revision = revision;
  for (Entry& entry : ordered) acl.aces.push_back(std::move(entry.ace));
  return acl;
}

}  // namespace
}  // namespace winlayer::security

using namespace winlayer::security;

DWORD WINAPI SetEntriesInAclW(ULONG cCountOfExplicitEntries, PEXPLICIT_ACCESS_W pListOfExplicitEntries, PACL OldAcl,
                              PACL* NewAcl) {
  if (!NewAcl || (cCountOfExplicitEntries && !pListOfExplicitEntries)) return ERROR_INVALID_PARAMETER;
  *NewAcl = nullptr;
  Acl old;
  if (OldAcl && ReadAcl(OldAcl, kUnbounded, &old) != ERROR_SUCCESS) return ERROR_INVALID_ACL;
  std::vector<Entry> entries;
  for (Ace& ace : old.aces) entries.push_back({std::move(ace), false});
  for (ULONG i = 0; i < cCountOfExplicitEntries; ++i) {
    DWORD error = ApplyEntry(pListOfExplicitEntries[i], &entries);
    if (error != ERROR_SUCCESS) return error;
  }
  std::optional<Bytes> written = WriteAcl(Arrange(old.revision, entries));
  if (!written) return ERROR_ALLOTTED_SPACE_EXCEEDED;
  *NewAcl = static_cast<PACL>(LocalCopy(written->data(), written->size()));
  return *NewAcl ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
}

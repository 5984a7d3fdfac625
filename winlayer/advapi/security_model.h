// SIDs, ACLs and security descriptors as values, and their binary and text
// forms. Every reader takes the number of bytes it may look at and checks
// each length and count against it before it reads.
#pragma once

#include <windows.h>
#include <sddl.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace winlayer::security {

using Bytes = std::vector<uint8_t>;

// Stands for "as many bytes as the structure itself claims" where a call
// receives a bare pointer, as the Windows calls do.
constexpr size_t kUnbounded = static_cast<size_t>(1) << 30;

// ---- SIDs

constexpr size_t kSidHeaderSize = 8;
constexpr size_t kMaxSidSize = kSidHeaderSize + 4 * SID_MAX_SUB_AUTHORITIES;

// Length of the valid SID at `data`, or 0 when there is none within `available` bytes.
size_t SidLength(const void* data, size_t available);
Bytes MakeSid(uint64_t authority, const std::vector<uint32_t>& subAuthorities);
// POSIX users and groups: S-1-22-1-uid and S-1-22-2-gid.
Bytes UnixUserSid(uint32_t uid);
Bytes UnixGroupSid(uint32_t gid);

enum class SidTextResult { kOk, kMalformed, kUnknownAlias };

// A SID at the start of `text`: a two-letter alias or "S-1-authority-..." as
// far as it goes. `consumed` is the number of characters read.
SidTextResult ParseSidPrefix(std::wstring_view text, Bytes* sid, size_t* consumed);
// The whole of `text` as one SID.
SidTextResult ParseSidText(std::wstring_view text, Bytes* sid);
// "S-1-..." of a valid SID.
std::wstring FormatSid(const uint8_t* sid);
// The two-letter alias of a SID, or null.
const wchar_t* SidAlias(const uint8_t* sid, size_t length);

// ---- ACLs

// Entries laid out as header, mask, SID (allowed, denied, audit, alarm,
// mandatory label).
bool IsSidAceType(uint8_t type);

struct Ace {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t mask = 0;
  Bytes sid;   // entries of a SID type only
  Bytes tail;  // after the SID; for other types, everything after the header
  size_t Size() const;
};

struct Acl {
  uint8_t revision = ACL_REVISION;
  std::vector<Ace> aces;
};

constexpr size_t kAclHeaderSize = 8;
constexpr size_t kMaxAclSize = 0xFFFC;  // AclSize is a WORD and DWORD-aligned

// ERROR_SUCCESS or ERROR_INVALID_ACL.
DWORD ReadAcl(const void* data, size_t available, Acl* acl);
// Empty when the ACL would exceed kMaxAclSize.
std::optional<Bytes> WriteAcl(const Acl& acl);

// ---- Descriptors

struct Descriptor {
  // SE_* control bits other than SE_SELF_RELATIVE. A DACL or SACL is there
  // when its PRESENT bit is set; present without an ACL is a null ACL.
  uint16_t control = 0;
  std::optional<Bytes> owner;
  std::optional<Bytes> group;
  std::optional<Acl> dacl;
  std::optional<Acl> sacl;
};

// Self-relative, or absolute when `available` is kUnbounded (the caller's own
// memory). ERROR_SUCCESS or ERROR_INVALID_SECURITY_DESCR.
DWORD ReadDescriptor(const void* data, size_t available, Descriptor* descriptor);
// Self-relative; empty when it would not fit the 32-bit offsets.
std::optional<Bytes> WriteDescriptor(const Descriptor& descriptor);

// ---- Text

// ERROR_SUCCESS, ERROR_INVALID_PARAMETER, ERROR_NONE_MAPPED or ERROR_INVALID_SID.
DWORD ParseDescriptorText(std::wstring_view text, Descriptor* descriptor);
// ERROR_SUCCESS or ERROR_INVALID_ACL (an entry that the text cannot express).
DWORD FormatDescriptorText(const Descriptor& descriptor, SECURITY_INFORMATION parts, std::wstring* text);

// ---- Buffers handed to callers

// A LocalAlloc'd copy, or null (last error set) when memory runs out.
void* LocalCopy(const void* data, size_t size);

}  // namespace winlayer::security

// Security identifiers: the binary form, "S-1-..." text and the two-letter
// aliases of the descriptor language.
#include <string.h>

#include "security_model.h"

namespace winlayer::security {
namespace {

// Converts SIDs between their binary form, "S-1-..." text and two-letter aliases, and implements
// the Windows SID calls on top of those conversions. MakeSid builds the bytes for the text parser,
// the alias table and AllocateAndInitializeSid, while SidLength is the check that the validating
// calls share. Results that a caller must free go through LocalCopy, so they are LocalAlloc blocks
// whatever Bytes vector they were built in. The alias table is constant and the last error is the
// one piece of state the calls set, so they need no order among themselves.
constexpr uint64_t kMaxAuthority = 0xFFFFFFFFFFFFull;

struct SidAliasEntry {
  // Two letters and the terminator, so SidAlias can return this array as a C string.
  wchar_t text[3];
  // One byte is enough because the largest authority in the table is 16; MakeSid widens it to the
  // six bytes of a SID.
  uint8_t authority;
  uint32_t subAuthorities[2];
  // How many of subAuthorities count. The unused second slot is zero, and without this field {18,
  // 0} would become S-1-5-18-0 instead of S-1-5-18.
  uint8_t count;
};

// Aliases that name one fixed SID. Those relative to a domain (DA, DU, LA
// ...) have no meaning here and stay unknown.
constexpr SidAliasEntry kAliases[] = {
    {L"WD", 1, {0, 0}, 1},         // Everyone
    {L"CO", 3, {0, 0}, 1},         // creator owner
    {L"CG", 3, {1, 0}, 1},         // creator group
    {L"OW", 3, {4, 0}, 1},         // owner rights
    {L"NU", 5, {2, 0}, 1},         // network logon
    {L"IU", 5, {4, 0}, 1},         // interactive logon
    {L"SU", 5, {6, 0}, 1},         // service logon
    {L"AN", 5, {7, 0}, 1},         // anonymous
    {L"ED", 5, {9, 0}, 1},         // enterprise domain controllers
    {L"PS", 5, {10, 0}, 1},        // principal self
    {L"AU", 5, {11, 0}, 1},        // authenticated users
    {L"RC", 5, {12, 0}, 1},        // restricted code
    {L"SY", 5, {18, 0}, 1},        // local system
    {L"LS", 5, {19, 0}, 1},        // local service
    {L"NS", 5, {20, 0}, 1},        // network service
    {L"WR", 5, {33, 0}, 1},        // write restricted code
    {L"BA", 5, {32, 544}, 2},      // built-in administrators
    {L"BU", 5, {32, 545}, 2},      // built-in users
    {L"BG", 5, {32, 546}, 2},      // built-in guests
    {L"PU", 5, {32, 547}, 2},      // power users
    {L"AO", 5, {32, 548}, 2},      // account operators
    {L"SO", 5, {32, 549}, 2},      // server operators
    {L"PO", 5, {32, 550}, 2},      // printer operators
    {L"BO", 5, {32, 551}, 2},      // backup operators
    {L"RE", 5, {32, 552}, 2},      // replicator
    {L"RS", 5, {32, 553}, 2},      // RAS servers
    {L"RU", 5, {32, 554}, 2},      // pre-Windows 2000 compatible access
    {L"RD", 5, {32, 555}, 2},      // remote desktop users
    {L"NO", 5, {32, 556}, 2},      // network configuration operators
    {L"MU", 5, {32, 558}, 2},      // performance monitor users
    {L"LU", 5, {32, 559}, 2},      // performance log users
    {L"IS", 5, {32, 568}, 2},      // IIS users
    {L"CY", 5, {32, 569}, 2},      // cryptographic operators
    {L"ER", 5, {32, 573}, 2},      // event log readers
    {L"AC", 15, {2, 1}, 2},        // all application packages
    {L"LW", 16, {0x1000, 0}, 1},   // low integrity
    {L"ME", 16, {0x2000, 0}, 1},   // medium integrity
    {L"MP", 16, {0x2100, 0}, 1},   // medium plus integrity
    {L"HI", 16, {0x3000, 0}, 1},   // high integrity
    {L"SI", 16, {0x4000, 0}, 1},   // system integrity
};

Bytes AliasSid(const SidAliasEntry& alias) {
  return MakeSid(alias.authority, std::vector<uint32_t>(alias.subAuthorities, alias.subAuthorities + alias.count));
}

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// The -1 for a character that is no hex digit is what ends the authority loop in ParseSidPrefix.
int HexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// Decimal digits at `pos` up to `limit`; false when there are none or the
// value exceeds the limit.
bool ReadDecimal(std::wstring_view text, size_t* pos, uint64_t limit, uint64_t* value) {
  size_t start = *pos;
  uint64_t result = 0;
  while (*pos < text.size() && IsDigit(text[*pos])) {
    result = result * 10 + static_cast<uint64_t>(text[*pos] - L'0');
    // Checked after each digit, so result is at most limit when the next multiplication comes.
    // With the limits used here, up to 0xFFFFFFFF, the 64-bit product cannot overflow however long
    // the digit run is. On this exit *value is not written and *pos stays on the digit that went
    // too far.
    if (result > limit) return false;
    ++*pos;
  }
  *value = result;
  // No progress means there was no digit; *value is then 0 and must not be taken for a number that
  // was read.
  return *pos > start;
}

// Copied out with memcpy because a SID may sit at any byte address, where a direct uint32_t read
// could be misaligned. The caller keeps index below the count in sid[1].
uint32_t SubAuthorityAt(const uint8_t* sid, size_t index) {
  uint32_t value;
  memcpy(&value, sid + kSidHeaderSize + 4 * index, sizeof value);
  return value;
}

}  // namespace

size_t SidLength(const void* data, size_t available) {
  if (!data || available < kSidHeaderSize) return 0;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  if (bytes[0] != SID_REVISION || bytes[1] > SID_MAX_SUB_AUTHORITIES) return 0;
  // The second byte counts the sub-authorities of four bytes each: S-1-5-32-544 has two, so 8 + 4
  // * 2 = 16 bytes. A count of zero is valid and gives the bare 8-byte header, which is why 0 can
  // stand for "no SID".
  size_t length = kSidHeaderSize + 4 * static_cast<size_t>(bytes[1]);
  return length <= available ? length : 0;
}

// Does not check the number of sub-authorities. The callers here keep it within
// SID_MAX_SUB_AUTHORITIES: the parser stops at that number, AllocateAndInitializeSid at 8, and the
// others pass one or two.
Bytes MakeSid(uint64_t authority, const std::vector<uint32_t>& subAuthorities) {
  Bytes sid(kSidHeaderSize + 4 * subAuthorities.size());
  sid[0] = SID_REVISION;
  sid[1] = static_cast<uint8_t>(subAuthorities.size());
  // The authority is stored with its highest byte first, unlike the sub-authorities, which keep
  // the machine's byte order. Authority 5 is shifted by 40, 32, 24, 16, 8 and 0 bits, so the 5
  // ends up in sid[7].
  for (int i = 0; i < 6; ++i) sid[2 + i] = static_cast<uint8_t>(authority >> (8 * (5 - i)));
  for (size_t i = 0; i < subAuthorities.size(); ++i) {
    memcpy(sid.data() + kSidHeaderSize + 4 * i, &subAuthorities[i], 4);
  }
  return sid;
}

Bytes UnixUserSid(uint32_t uid) { return MakeSid(22, {1, uid}); }

Bytes UnixGroupSid(uint32_t gid) { return MakeSid(22, {2, gid}); }

// Writes *sid and *consumed on kOk alone. The "S-" form is tried first; it cannot hide an alias,
// since '-' is not a letter. The S may be lower case, but aliases must be in capitals.
SidTextResult ParseSidPrefix(std::wstring_view text, Bytes* sid, size_t* consumed) {
  if (text.size() >= 2 && (text[0] == L'S' || text[0] == L's') && text[1] == L'-') {
    size_t pos = 2;
    uint64_t revision;
    if (!ReadDecimal(text, &pos, 0xFF, &revision) || revision != SID_REVISION) return SidTextResult::kMalformed;
    if (pos >= text.size() || text[pos] != L'-') return SidTextResult::kMalformed;
    ++pos;
    uint64_t authority = 0;
    // Both notations that FormatSid writes are read back: decimal for an authority that fits 32
    // bits, hex for a larger one. A larger decimal authority is malformed.
    if (pos + 1 < text.size() && text[pos] == L'0' && (text[pos + 1] == L'x' || text[pos + 1] == L'X')) {
      pos += 2;
      size_t digits = 0;
      for (; pos < text.size() && HexValue(text[pos]) >= 0; ++pos) {
        // Twelve hex digits are 48 bits, the full width of the authority field; leading zeros
        // count towards the twelve.
        if (++digits > 12) return SidTextResult::kMalformed;
        authority = authority << 4 | static_cast<uint64_t>(HexValue(text[pos]));
      }
      if (digits == 0) return SidTextResult::kMalformed;
    } else if (!ReadDecimal(text, &pos, 0xFFFFFFFFull, &authority)) {
      return SidTextResult::kMalformed;
    }
    std::vector<uint32_t> subAuthorities;
    // A dash is taken only when a digit follows, so the SID ends before anything else:
    // "S-1-5-18-x" yields S-1-5-18 with consumed 8. "S-1-5" is accepted with no sub-authorities.
    while (pos + 1 < text.size() && text[pos] == L'-' && IsDigit(text[pos + 1])) {
      if (subAuthorities.size() == SID_MAX_SUB_AUTHORITIES) return SidTextResult::kMalformed;
      ++pos;
      uint64_t value;
      if (!ReadDecimal(text, &pos, 0xFFFFFFFFull, &value)) return SidTextResult::kMalformed;
      subAuthorities.push_back(static_cast<uint32_t>(value));
    }
    *sid = MakeSid(authority & kMaxAuthority, subAuthorities);
    *consumed = pos;
    return SidTextResult::kOk;
  }
  if (text.size() < 2 || text[0] < L'A' || text[0] > L'Z' || text[1] < L'A' || text[1] > L'Z') {
    return SidTextResult::kMalformed;
  }
  for (const SidAliasEntry& alias : kAliases) {
    if (alias.text[0] == text[0] && alias.text[1] == text[1]) {
      *sid = AliasSid(alias);
      *consumed = 2;
      return SidTextResult::kOk;
    }
  }
  // Two capitals outside the table, such as "DA", are well formed but name no SID known here. The
  // separate result lets a caller report that differently from bad syntax.
  return SidTextResult::kUnknownAlias;
}

SidTextResult ParseSidText(std::wstring_view text, Bytes* sid) {
  size_t consumed = 0;
  SidTextResult result = ParseSidPrefix(text, sid, &consumed);
  // The prefix parser has already filled *sid at this point, so a caller must look at the result
  // and not at whether sid is empty.
  if (result == SidTextResult::kOk && consumed != text.size()) return SidTextResult::kMalformed;
  return result;
}

// Reads the count and the sub-authorities without checks, so the SID must have passed SidLength
// first, as ConvertSidToStringSidW ensures.
std::wstring FormatSid(const uint8_t* sid) {
  std::wstring text = L"S-1-";
  // With the top two authority bytes zero the value fits 32 bits and is written in decimal.
  // Otherwise all six bytes become twelve hex digits: authority 0x100000000 is written as
  // 0x000100000000.
  if (sid[2] == 0 && sid[3] == 0) {
    uint32_t authority = static_cast<uint32_t>(sid[4]) << 24 | static_cast<uint32_t>(sid[5]) << 16 |
                         static_cast<uint32_t>(sid[6]) << 8 | sid[7];
    text += std::to_wstring(authority);
  } else {
    static const wchar_t kHex[] = L"0123456789ABCDEF";
    text += L"0x";
    for (int i = 2; i < 8; ++i) {
      text += kHex[sid[i] >> 4];
      text += kHex[sid[i] & 15];
    }
  }
  for (size_t i = 0; i < sid[1]; ++i) {
    text += L'-';
    text += std::to_wstring(SubAuthorityAt(sid, i));
  }
  return text;
}

const wchar_t* SidAlias(const uint8_t* sid, size_t length) {
  for (const SidAliasEntry& alias : kAliases) {
    Bytes known = AliasSid(alias);
    // The sizes are compared first, so memcmp stays within both SIDs. The returned text belongs to
    // the static table and is not to be freed.
    if (known.size() == length && memcmp(known.data(), sid, length) == 0) return alias.text;
  }
  return nullptr;
}

void* LocalCopy(const void* data, size_t size) {
  void* copy = LocalAlloc(LMEM_FIXED, size);
  // A size of zero skips memcpy, so data may then be null.
  if (copy && size) memcpy(copy, data, size);
  return copy;
}

}  // namespace winlayer::security

using namespace winlayer::security;

// kMaxSidSize stands in for the unknown buffer size. It covers the largest permitted count, so the
// revision and count decide the result here, not the length.
BOOL WINAPI IsValidSid(PSID pSid) { return SidLength(pSid, kMaxSidSize) != 0; }

DWORD WINAPI GetLengthSid(PSID pSid) {
  if (!pSid) return 0;
  return static_cast<DWORD>(kSidHeaderSize + 4 * static_cast<const SID*>(pSid)->SubAuthorityCount);
}

BOOL WINAPI EqualSid(PSID pSid1, PSID pSid2) {
  size_t first = SidLength(pSid1, kMaxSidSize);
  size_t second = SidLength(pSid2, kMaxSidSize);
  if (!first || !second) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  // FALSE has two meanings, "different" and "invalid SID". Clearing the last error lets the caller
  // tell them apart.
  SetLastError(ERROR_SUCCESS);
  return first == second && memcmp(pSid1, pSid2, first) == 0;
}

BOOL WINAPI CopySid(DWORD nDestinationSidLength, PSID pDestinationSid, PSID pSourceSid) {
  size_t length = SidLength(pSourceSid, kMaxSidSize);
  if (!length) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  if (!pDestinationSid || nDestinationSidLength < length) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // memmove, because source and destination may overlap.
  memmove(pDestinationSid, pSourceSid, length);
  return TRUE;
}

DWORD WINAPI GetSidLengthRequired(UCHAR nSubAuthorityCount) {
  return static_cast<DWORD>(kSidHeaderSize + 4 * static_cast<size_t>(nSubAuthorityCount));
}

PSID_IDENTIFIER_AUTHORITY WINAPI GetSidIdentifierAuthority(PSID pSid) {
  return pSid ? &static_cast<SID*>(pSid)->IdentifierAuthority : nullptr;
}

PUCHAR WINAPI GetSidSubAuthorityCount(PSID pSid) {
  return pSid ? &static_cast<SID*>(pSid)->SubAuthorityCount : nullptr;
}

PDWORD WINAPI GetSidSubAuthority(PSID pSid, DWORD nSubAuthority) {
  // The index starts at zero, so it must be below the count. IsValidSid comes first because it
  // also rejects null, which the count read would dereference.
  if (!IsValidSid(pSid) || nSubAuthority >= static_cast<SID*>(pSid)->SubAuthorityCount) {
    SetLastError(ERROR_INVALID_SID);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  // Points into the caller's SID: writing through it changes that SID, and it lives no longer than
  // the SID does.
  return reinterpret_cast<PDWORD>(static_cast<uint8_t*>(pSid) + kSidHeaderSize + 4 * nSubAuthority);
}

BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
                                     DWORD nSubAuthority0, DWORD nSubAuthority1, DWORD nSubAuthority2,
                                     DWORD nSubAuthority3, DWORD nSubAuthority4, DWORD nSubAuthority5,
                                     DWORD nSubAuthority6, DWORD nSubAuthority7, PSID* pSid) {
  if (!pIdentifierAuthority || !pSid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The call has eight sub-authority parameters, which is a tighter limit than the fifteen a SID
  // can hold. Parameters at or beyond the count are ignored.
  if (nSubAuthorityCount > 8) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  const DWORD all[8] = {nSubAuthority0, nSubAuthority1, nSubAuthority2, nSubAuthority3,
                        nSubAuthority4, nSubAuthority5, nSubAuthority6, nSubAuthority7};
  uint64_t authority = 0;
  // Folds the six bytes, highest first, into the number that MakeSid splits up again.
  for (BYTE byte : pIdentifierAuthority->Value) authority = authority << 8 | byte;
  Bytes sid = MakeSid(authority, std::vector<uint32_t>(all, all + nSubAuthorityCount));
  *pSid = LocalCopy(sid.data(), sid.size());
  return *pSid != nullptr;
}

PVOID WINAPI FreeSid(PSID pSid) { return LocalFree(pSid); }

BOOL WINAPI ConvertStringSidToSidW(LPCWSTR StringSid, PSID* Sid) {
  if (!StringSid || !Sid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Bytes sid;
  // Malformed text and an unknown alias both end as ERROR_INVALID_SID; the distinction is dropped
  // here.
  if (ParseSidText(StringSid, &sid) != SidTextResult::kOk) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  *Sid = LocalCopy(sid.data(), sid.size());
  return *Sid != nullptr;
}

BOOL WINAPI ConvertSidToStringSidW(PSID Sid, LPWSTR* StringSid) {
  if (!StringSid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Also catches a null Sid, and must come before FormatSid, which checks nothing itself.
  if (!IsValidSid(Sid)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  std::wstring text = FormatSid(static_cast<const uint8_t*>(Sid));
  *StringSid = static_cast<LPWSTR>(LocalCopy(text.c_str(), (text.size() + 1) * sizeof(wchar_t)));
  return *StringSid != nullptr;
}

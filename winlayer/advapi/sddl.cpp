// Security descriptors as text: "O:owner G:group D:flags(ace)... S:flags(ace)...",
// each ACE "(type;flags;rights;object guid;inherited object guid;sid)".
// Object GUIDs, conditional and resource-attribute entries are not
// supported; they are refused as malformed.
#include <string.h>

#include "security_model.h"

namespace winlayer::security {
namespace {

// Turns security descriptor text into a Descriptor and back, with the same token tables serving
// both directions. When reading, ParseDescriptorText moves one position through the text, and
// ParseAclPart and ParseAce advance it past what they consume. When writing, FormatDescriptorText
// appends the requested parts to one string, with AppendAclPart and RightsText spelling out the
// entries. Lookups take the first match, so the order of table rows affects the result. The two
// exported functions check their arguments, go through Descriptor between text and binary form,
// and pass the helpers' error codes to SetLastError.
struct Token {
  const wchar_t* text;
  uint32_t value;
};

// AppendAclPart writes the first row whose value matches, so the plain names must stay ahead of
// the object names that share their values. An entry read as OA is therefore written back as A.
constexpr Token kAceTypes[] = {
    {L"A", ACCESS_ALLOWED_ACE_TYPE},  {L"D", ACCESS_DENIED_ACE_TYPE},
    {L"AU", SYSTEM_AUDIT_ACE_TYPE},   {L"AL", SYSTEM_ALARM_ACE_TYPE},
    {L"ML", SYSTEM_MANDATORY_LABEL_ACE_TYPE},
    // Object entries without GUIDs are the plain ones.
    {L"OA", ACCESS_ALLOWED_ACE_TYPE}, {L"OD", ACCESS_DENIED_ACE_TYPE},
    {L"OU", SYSTEM_AUDIT_ACE_TYPE},   {L"OL", SYSTEM_ALARM_ACE_TYPE},
};

// In the order in which they are written.
constexpr Token kAceFlags[] = {
    {L"OI", OBJECT_INHERIT_ACE}, {L"CI", CONTAINER_INHERIT_ACE},      {L"NP", NO_PROPAGATE_INHERIT_ACE},
    {L"IO", INHERIT_ONLY_ACE},   {L"ID", INHERITED_ACE},              {L"SA", SUCCESSFUL_ACCESS_ACE_FLAG},
    {L"FA", FAILED_ACCESS_ACE_FLAG},
};

// Rights that are written as one token when a mask is exactly one of them.
constexpr Token kCombinedRights[] = {
    {L"FA", 0x001F01FF}, {L"FR", 0x00120089}, {L"FW", 0x00120116}, {L"FX", 0x001200A0},
    {L"KA", 0x000F003F}, {L"KR", 0x00020019}, {L"KW", 0x00020006}, {L"KX", 0x00020019},
};

// Single bits, in the order in which they are written.
constexpr Token kBitRights[] = {
    {L"GA", GENERIC_ALL},  {L"GR", GENERIC_READ}, {L"GW", GENERIC_WRITE}, {L"GX", GENERIC_EXECUTE},
    {L"RC", READ_CONTROL}, {L"SD", DELETE},       {L"WD", WRITE_DAC},     {L"WO", WRITE_OWNER},
    {L"RP", 0x00000010},   {L"WP", 0x00000020},   {L"CC", 0x00000001},    {L"DC", 0x00000002},
    {L"LC", 0x00000004},   {L"SW", 0x00000008},   {L"LO", 0x00000080},    {L"DT", 0x00000040},
    {L"CR", 0x00000100},
};

// These values are the same low bits that kBitRights calls CC, DC and LC, so RightsText has to
// choose the table by entry type. The names differ between the tables, which lets ParseRights
// search them together.
constexpr Token kLabelRights[] = {
    {L"NW", SYSTEM_MANDATORY_LABEL_NO_WRITE_UP},
    {L"NR", SYSTEM_MANDATORY_LABEL_NO_READ_UP},
    {L"NX", SYSTEM_MANDATORY_LABEL_NO_EXECUTE_UP},
};

// Stands in the flags position of a part and means the ACL is present but null, which is different
// from a part with no entries.
constexpr std::wstring_view kNullAcl = L"NO_ACCESS_CONTROL";

// The match is exact and case-sensitive. The result points into the table, or is null when no row
// matches.
template <size_t N>
const Token* FindToken(const Token (&table)[N], std::wstring_view text) {
  for (const Token& token : table) {
    if (text == token.text) return &token;
  }
  return nullptr;
}

// A concatenation of two-letter tokens, OR-ed together.
template <size_t... N>
bool ParseTokenPairs(std::wstring_view text, uint32_t* value, const Token (&... tables)[N]) {
  // An empty text passes and gives 0, which is how an empty flags field is read.
  if (text.size() % 2 != 0) return false;
  uint32_t result = 0;
  for (size_t pos = 0; pos < text.size(); pos += 2) {
    std::wstring_view pair = text.substr(pos, 2);
    // The fold tries the tables in argument order and stops looking up once one has matched. With
    // the rights tables, FRSD gives 0x00120089 | 0x00010000 = 0x00130089.
    const Token* found = nullptr;
    ((found = found ? found : FindToken(tables, pair)), ...);
    if (!found) return false;
    result |= found->value;
  }
  *value = result;
  return true;
}

// "0x" hexadecimal, "0" octal or decimal, all of `text`, at most 32 bits.
bool ParseNumber(std::wstring_view text, uint32_t* value) {
  uint32_t base = 10;
  // Requiring more than two characters means a digit place follows the prefix. A bare 0x falls to
  // the octal branch, where the x is refused; a lone 0 stays decimal, and 010 is 8.
  if (text.size() > 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == L'0') {
    base = 8;
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  uint64_t result = 0;
  for (wchar_t c : text) {
    uint32_t digit;
    if (c >= L'0' && c <= L'9') {
      digit = static_cast<uint32_t>(c - L'0');
    } else if (c >= L'a' && c <= L'f') {
      digit = static_cast<uint32_t>(c - L'a' + 10);
    } else if (c >= L'A' && c <= L'F') {
      digit = static_cast<uint32_t>(c - L'A' + 10);
    } else {
      return false;
    }
    // Letters are turned into digits whatever the base, so this check is what refuses 8 in an
    // octal number or A in a decimal one.
    if (digit >= base) return false;
    result = result * base + digit;
    // Checking after every digit keeps the 64-bit accumulator from wrapping, however long the text
    // is: before each step it is at most 0xFFFFFFFF.
    if (result > 0xFFFFFFFFull) return false;
  }
  *value = static_cast<uint32_t>(result);
  return true;
}

// An empty field is a mask of 0, the form RightsText writes for it. A leading digit makes the
// whole field a number, so numbers and tokens cannot be mixed.
bool ParseRights(std::wstring_view text, uint32_t* mask) {
  if (text.empty()) {
    *mask = 0;
    return true;
  }
  if (text[0] >= L'0' && text[0] <= L'9') return ParseNumber(text, mask);
  return ParseTokenPairs(text, mask, kCombinedRights, kBitRights, kLabelRights);
}

// Meant for results other than kOk; whatever is not an unknown alias becomes ERROR_INVALID_SID.
DWORD SidTextError(SidTextResult result) {
  return result == SidTextResult::kUnknownAlias ? ERROR_NONE_MAPPED : ERROR_INVALID_SID;
}

// One "(...)" entry starting at *pos.
DWORD ParseAce(std::wstring_view text, size_t* pos, Ace* ace) {
  // The caller has already seen the opening parenthesis at *pos, so the search starts one past it.
  size_t close = text.find(L')', *pos + 1);
  if (close == std::wstring_view::npos) return ERROR_INVALID_PARAMETER;
  std::wstring_view body = text.substr(*pos + 1, close - *pos - 1);
  *pos = close + 1;
  std::wstring_view fields[6];
  size_t count = 0;
  // Splits at semicolons and keeps empty fields: A;;FA;;;WD yields A, empty, FA, empty, empty, WD.
  // The last field has no semicolon after it, which ends the loop.
  for (size_t start = 0;;) {
    size_t semicolon = body.find(L';', start);
    // Tested before the store, so a seventh field is refused instead of being written past the
    // array.
    if (count == 6) return ERROR_INVALID_PARAMETER;
    fields[count++] = body.substr(start, semicolon == std::wstring_view::npos ? body.npos : semicolon - start);
    if (semicolon == std::wstring_view::npos) break;
    start = semicolon + 1;
  }
  if (count != 6) return ERROR_INVALID_PARAMETER;

  const Token* type = FindToken(kAceTypes, fields[0]);
  uint32_t flags = 0;
  // Fields 3 and 4 are the two GUIDs and must be empty. No spaces are skipped inside an entry, so
  // a blank in either also fails.
  if (!type || !ParseTokenPairs(fields[1], &flags, kAceFlags) || !ParseRights(fields[2], &ace->mask) ||
      !fields[3].empty() || !fields[4].empty()) {
    return ERROR_INVALID_PARAMETER;
  }
  SidTextResult sid = ParseSidText(fields[5], &ace->sid);
  if (sid != SidTextResult::kOk) return SidTextError(sid);
  ace->type = static_cast<uint8_t>(type->value);
  ace->flags = static_cast<uint8_t>(flags);
  return ERROR_SUCCESS;
}

// Stops at the end of the text, so callers must still compare *pos with the size before reading a
// character.
void SkipSpace(std::wstring_view text, size_t* pos) {
  while (*pos < text.size() && (text[*pos] == L' ' || text[*pos] == L'\t' || text[*pos] == L'\r' || text[*pos] == L'\n')) {
    ++*pos;
  }
}

// Flags and entries of a "D:" or "S:" part starting at *pos.
DWORD ParseAclPart(std::wstring_view text, size_t* pos, bool dacl, Descriptor* descriptor) {
  uint16_t control = dacl ? SE_DACL_PRESENT : SE_SACL_PRESENT;
  bool nullAcl = false;
  // Flags may come in any order and may repeat, but must follow the colon and each other without
  // spaces. The first text that is no flag ends the loop and is left for the entry loop or the
  // caller to judge.
  for (;;) {
    std::wstring_view rest = text.substr(*pos);
    if (rest.substr(0, kNullAcl.size()) == kNullAcl) {
      nullAcl = true;
      *pos += kNullAcl.size();
    } else if (rest.substr(0, 1) == L"P") {
      control |= dacl ? SE_DACL_PROTECTED : SE_SACL_PROTECTED;
      *pos += 1;
    } else if (rest.substr(0, 2) == L"AR") {
      control |= dacl ? SE_DACL_AUTO_INHERIT_REQ : SE_SACL_AUTO_INHERIT_REQ;
      *pos += 2;
    } else if (rest.substr(0, 2) == L"AI") {
      control |= dacl ? SE_DACL_AUTO_INHERITED : SE_SACL_AUTO_INHERITED;
      *pos += 2;
    } else {
      break;
    }
  }
  Acl acl;
  // Adds up the binary size as entries arrive, so an ACL that would exceed kMaxAclSize is refused
  // at the entry that crosses the limit, before that entry is stored.
  size_t size = kAclHeaderSize;
  for (SkipSpace(text, pos); *pos < text.size() && text[*pos] == L'('; SkipSpace(text, pos)) {
    // A null ACL has no place for entries, so the keyword followed by an entry is malformed.
    if (nullAcl) return ERROR_INVALID_PARAMETER;
    Ace ace;
    DWORD error = ParseAce(text, pos, &ace);
    if (error != ERROR_SUCCESS) return error;
    size += ace.Size();
    if (size > kMaxAclSize) return ERROR_INVALID_PARAMETER;
    acl.aces.push_back(std::move(ace));
  }
  // The control bits are merged only after all entries have parsed. The present bit is set even
  // for a null ACL: with it, an empty optional means a null ACL that restricts nothing, while a
  // bare D: stores an ACL with no entries, which grants nothing.
  descriptor->control |= control;
  (dacl ? descriptor->dacl : descriptor->sacl) = nullAcl ? std::nullopt : std::optional<Acl>(std::move(acl));
  return ERROR_SUCCESS;
}

// Prefers the short alias and falls back to the full textual SID when SidAlias has none.
std::wstring SidText(const Bytes& sid) {
  const wchar_t* alias = SidAlias(sid.data(), sid.size());
  return alias ? std::wstring(alias) : FormatSid(sid.data());
}

template <size_t N>
bool AppendBits(const Token (&table)[N], uint32_t mask, std::wstring* text) {
  uint32_t covered = 0;
  for (const Token& token : table) covered |= token.value;
  // Decided before anything is appended, so a mask with a bit the table lacks leaves the text
  // unchanged and the caller can choose another form.
  if (mask & ~covered) return false;
  for (const Token& token : table) {
    if (mask & token.value) *text += token.text;
  }
  return true;
}

// Tries the shortest form first: nothing for 0, one combined token, single-bit tokens, then
// hexadecimal. 0x00020001 becomes RCCC. 0x00130089 equals no combined token and its bit 0x00100000
// has no single token, so it becomes 0x130089, which ParseRights reads back to the same mask.
std::wstring RightsText(const Ace& ace) {
  std::wstring text;
  if (ace.mask == 0) return text;
  if (ace.type == SYSTEM_MANDATORY_LABEL_ACE_TYPE) {
    if (AppendBits(kLabelRights, ace.mask, &text)) return text;
  } else {
    // Only equality counts, not containment. KR and KX have the same value, so KR, being first, is
    // the one written.
    for (const Token& token : kCombinedRights) {
      if (ace.mask == token.value) return token.text;
    }
    if (AppendBits(kBitRights, ace.mask, &text)) return text;
  }
  // The longest result is 0x with eight digits and the terminator, 11 characters, so the buffer
  // suffices.
  wchar_t hex[16];
  swprintf(hex, 16, L"0x%x", ace.mask);
  return hex;
}

// Writes the DACL or the SACL part. Of a SACL's entries, the mandatory labels
// are written only with `labels`, the others only with `others`.
DWORD AppendAclPart(const Acl* acl, bool dacl, uint16_t control, bool labels, bool others, std::wstring* text) {
  *text += dacl ? L"D:" : L"S:";
  // The flags are written even for a null ACL and precede its keyword, an order ParseAclPart
  // accepts.
  if (control & (dacl ? SE_DACL_PROTECTED : SE_SACL_PROTECTED)) *text += L"P";
  if (control & (dacl ? SE_DACL_AUTO_INHERIT_REQ : SE_SACL_AUTO_INHERIT_REQ)) *text += L"AR";
  if (control & (dacl ? SE_DACL_AUTO_INHERITED : SE_SACL_AUTO_INHERITED)) *text += L"AI";
  if (!acl) {
    *text += kNullAcl;
    return ERROR_SUCCESS;
  }
  for (const Ace& ace : acl->aces) {
    // Filtering comes before the type lookup, so a SACL entry that was not asked for cannot make
    // the call fail by having a type without a name.
    if (!dacl && !(ace.type == SYSTEM_MANDATORY_LABEL_ACE_TYPE ? labels : others)) continue;
    const wchar_t* type = nullptr;
    for (const Token& token : kAceTypes) {
      if (token.value == ace.type && IsSidAceType(ace.type)) {
        type = token.text;
        break;
      }
    }
    // Fails the whole conversion rather than dropping the entry, since text without it would
    // describe a different ACL. The text built so far stays in the output string.
    if (!type) return ERROR_INVALID_ACL;
    *text += L'(';
    *text += type;
    *text += L';';
    for (const Token& token : kAceFlags) {
      if (ace.flags & token.value) *text += token.text;
    }
    *text += L';';
    *text += RightsText(ace);
    *text += L";;;";
    *text += SidText(ace.sid);
    *text += L')';
  }
  return ERROR_SUCCESS;
}

}  // namespace

// Parts may come in any order, each at most once, and an empty text gives an empty descriptor. On
// failure the descriptor may already hold the parts read before the error.
DWORD ParseDescriptorText(std::wstring_view text, Descriptor* descriptor) {
  *descriptor = Descriptor();
  bool seen[4] = {};
  size_t pos = 0;
  for (SkipSpace(text, &pos); pos < text.size(); SkipSpace(text, &pos)) {
    static constexpr std::wstring_view kParts = L"OGDS";
    // The index in kParts serves three uses: it picks the slot in seen, separates SIDs (0 and 1)
    // from ACLs (2 and 3), and tells the DACL from the SACL.
    size_t part = kParts.find(text[pos]);
    if (part == std::wstring_view::npos || pos + 1 >= text.size() || text[pos + 1] != L':' || seen[part]) {
      return ERROR_INVALID_PARAMETER;
    }
    seen[part] = true;
    pos += 2;
    if (part < 2) {
      Bytes sid;
      size_t used = 0;
      // Nothing separates a SID from the next part, as in O:BAG:SY, so the parser reports how many
      // characters it used and reading resumes there.
      SidTextResult result = ParseSidPrefix(text.substr(pos), &sid, &used);
      if (result != SidTextResult::kOk) return SidTextError(result);
      (part == 0 ? descriptor->owner : descriptor->group) = std::move(sid);
      pos += used;
    } else {
      DWORD error = ParseAclPart(text, &pos, part == 2, descriptor);
      if (error != ERROR_SUCCESS) return error;
    }
  }
  return ERROR_SUCCESS;
}

// A requested owner or group that is missing is left out silently. For the ACLs the control bit
// decides, not the optional: present with no ACL is written as NO_ACCESS_CONTROL, while not
// present writes no part.
DWORD FormatDescriptorText(const Descriptor& descriptor, SECURITY_INFORMATION parts, std::wstring* text) {
  text->clear();
  if ((parts & OWNER_SECURITY_INFORMATION) && descriptor.owner) *text += L"O:" + SidText(*descriptor.owner);
  if ((parts & GROUP_SECURITY_INFORMATION) && descriptor.group) *text += L"G:" + SidText(*descriptor.group);
  if ((parts & DACL_SECURITY_INFORMATION) && (descriptor.control & SE_DACL_PRESENT)) {
    // The two filter arguments have no effect on a DACL.
    DWORD error =
        AppendAclPart(descriptor.dacl ? &*descriptor.dacl : nullptr, true, descriptor.control, false, true, text);
    if (error != ERROR_SUCCESS) return error;
  }
  if ((parts & (SACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION)) && (descriptor.control & SE_SACL_PRESENT)) {
    // A mandatory label shows only when LABEL_SECURITY_INFORMATION asks for
    // it, the SACL's other entries only when SACL_SECURITY_INFORMATION does.
    bool labels = (parts & LABEL_SECURITY_INFORMATION) != 0, others = (parts & SACL_SECURITY_INFORMATION) != 0;
    DWORD error =
        AppendAclPart(descriptor.sacl ? &*descriptor.sacl : nullptr, false, descriptor.control, labels, others, text);
    if (error != ERROR_SUCCESS) return error;
  }
  return ERROR_SUCCESS;
}

}  // namespace winlayer::security

using namespace winlayer::security;

// On success the caller owns the returned block and frees it with LocalFree. The size output is
// optional and is written only on success.
BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR StringSecurityDescriptor,
                                                                 DWORD StringSDRevision,
                                                                 PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                                 PULONG SecurityDescriptorSize) {
  if (!StringSecurityDescriptor || !SecurityDescriptor) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (StringSDRevision != SDDL_REVISION_1) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return FALSE;
  }
  Descriptor descriptor;
  DWORD error = ParseDescriptorText(StringSecurityDescriptor, &descriptor);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  std::optional<Bytes> bytes = WriteDescriptor(descriptor);
  if (!bytes) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *SecurityDescriptor = LocalCopy(bytes->data(), bytes->size());
  if (!*SecurityDescriptor) return FALSE;
  if (SecurityDescriptorSize) *SecurityDescriptorSize = static_cast<ULONG>(bytes->size());
  return TRUE;
}

BOOL WINAPI ConvertSecurityDescriptorToStringSecurityDescriptorW(PSECURITY_DESCRIPTOR SecurityDescriptor,
                                                                 DWORD RequestedStringSDRevision,
                                                                 SECURITY_INFORMATION SecurityInformation,
                                                                 LPWSTR* StringSecurityDescriptor,
                                                                 PULONG StringSecurityDescriptorLen) {
  if (!SecurityDescriptor || !StringSecurityDescriptor) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (RequestedStringSDRevision != SDDL_REVISION_1) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return FALSE;
  }
  // Tested after the argument checks, so a null pointer or wrong revision still fails, and before
  // the descriptor is read.
  if (SecurityInformation & BACKUP_SECURITY_INFORMATION) {
    // Documented: success with no text.
    *StringSecurityDescriptor = nullptr;
    if (StringSecurityDescriptorLen) *StringSecurityDescriptorLen = 0;
    return TRUE;
  }
  Descriptor descriptor;
  // The caller passes no length, so the descriptor's own contents are all that tells
  // ReadDescriptor where it ends.
  DWORD error = ReadDescriptor(SecurityDescriptor, kUnbounded, &descriptor);
  std::wstring text;
  if (error == ERROR_SUCCESS) error = FormatDescriptorText(descriptor, SecurityInformation, &text);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  *StringSecurityDescriptor = static_cast<LPWSTR>(LocalCopy(text.c_str(), (text.size() + 1) * sizeof(wchar_t)));
  if (!*StringSecurityDescriptor) return FALSE;
  // Counts characters including the terminator, not bytes: the text D: reports 3.
  if (StringSecurityDescriptorLen) *StringSecurityDescriptorLen = static_cast<ULONG>(text.size() + 1);
  return TRUE;
}

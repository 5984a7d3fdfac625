// Command lines: CommandLineToArgvW and the mirror's option parsing
// (ParseCommandLineText) on any wide text. The split never fails on a
// non-empty line; without quotes and backslashes it is the plain split at
// blanks; joining the elements again gives them back; and the instance id
// and /nodebugfile are what a separate, simple reading of the elements gives.
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cwctype>
#include <string>
#include <vector>

#include "command_line.h"
#include "fuzz_support.h"
#include "host/start_up.h"

namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// The program name ends at the first character up to U+0020; the arguments
// after it are separated by runs of blanks.
std::vector<std::wstring> PlainSplit(const std::wstring& line) {
  std::vector<std::wstring> parts;
  size_t i = 0;
  while (i < line.size() && static_cast<uint32_t>(line[i]) > 0x20) ++i;
  parts.push_back(line.substr(0, i));
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    if (i > start) parts.push_back(line.substr(start, i - start));
  }
  return parts;
}

bool EqualsIgnoringAsciiCase(const std::wstring& text, const wchar_t* word) {
  size_t i = 0;
  for (; i < text.size() && word[i]; ++i) {
    wchar_t a = text[i], b = word[i];
    if (a >= L'A' && a <= L'Z') a = static_cast<wchar_t>(a - L'A' + L'a');
    if (a != b) return false;
  }
  return i == text.size() && word[i] == L'\0';
}

// A decimal number after white space and one sign, held at the 32-bit
// limits.
int32_t ReferenceNumber(const std::wstring& text) {
  size_t i = 0;
  while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'-' || text[i] == L'+')) negative = text[i++] == L'-';
  uint64_t magnitude = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    if (magnitude <= (uint64_t{1} << 32)) magnitude = magnitude * 10 + static_cast<uint64_t>(text[i] - L'0');
  }
  if (negative) return magnitude >= (uint64_t{1} << 31) ? INT32_MIN : -static_cast<int32_t>(magnitude);
  return magnitude > INT32_MAX ? INT32_MAX : static_cast<int32_t>(magnitude);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::wstring line = fuzz::UpToNull(fuzz::WideFromBytes(bytes, size));

  int count = -1;
  LPWSTR* elements = CommandLineToArgvW(line.c_str(), &count);
  FUZZ_CHECK(elements != nullptr);
  FUZZ_CHECK(count >= 1);
  FUZZ_CHECK(elements[count] == nullptr);
  std::vector<std::wstring> split(elements, elements + count);
  LocalFree(elements);

  if (!line.empty()) {
    FUZZ_CHECK(split == winlayer::SplitCommandLine(line.c_str()));
    if (line.find_first_of(L"\"\\") == std::wstring::npos) FUZZ_CHECK(split == PlainSplit(line));
    // A program name with a quote cannot be written so that it comes back.
    if (split[0].find(L'"') == std::wstring::npos) {
      FUZZ_CHECK(winlayer::SplitCommandLine(winlayer::JoinCommandLine(split).c_str()) == split);
    }
  }

  // The options, read from the elements the way the mirror documents it.
  constexpr int32_t kUnset = 0x5EED;
  int32_t expectedId = kUnset;
  bool expectedNoDebugFile = false;
  for (size_t i = 0; i < split.size(); ++i) {
    if (EqualsIgnoringAsciiCase(split[i], L"/id")) {
      if (i + 1 < split.size()) expectedId = ReferenceNumber(split[++i]);
    } else if (EqualsIgnoringAsciiCase(split[i], L"/nodebugfile")) {
      expectedNoDebugFile = true;
    }
  }
  g_instanceId = kUnset;
  g_noDebugFile = false;
  ParseCommandLineText(line.c_str());
  FUZZ_CHECK(g_instanceId == expectedId);
  FUZZ_CHECK(g_noDebugFile == expectedNoDebugFile);

  // The number reader alone, on the whole text.
  FUZZ_CHECK(ParseInstanceId(line.c_str()) == ReferenceNumber(line));
  return 0;
}

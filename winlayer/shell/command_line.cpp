// The process's command line, and splitting command lines by Windows' rules.
#include "command_line.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <shellapi.h>

#include "modules.h"
#include "text.h"

namespace winlayer {
namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// The program name ends at the first character up to U+0020, or, when it
// begins with a quote, at the next quote; backslashes are not special in it.
const wchar_t* TakeProgramName(const wchar_t* p, std::wstring* out) {
  if (*p == L'"') {
    ++p;
    while (*p && *p != L'"') *out += *p++;
    if (*p == L'"') ++p;
  } else {
    while (*p && static_cast<unsigned>(*p) > 0x20) *out += *p++;
  }
  return p;
}

// One argument after the program name: blanks outside quotes end it; 2n
// backslashes before a quote give n and toggle quoting, 2n+1 give n and a
// literal quote; inside quotes "" is a literal quote.
const wchar_t* TakeArgument(const wchar_t* p, std::wstring* out) {
  bool quoted = false;
  while (*p && (quoted || !IsBlank(*p))) {
    if (*p == L'\\') {
      size_t backslashes = 0;
      while (*p == L'\\') {
        ++backslashes;
        ++p;
      }
      if (*p == L'"') {
        out->append(backslashes / 2, L'\\');
        if (backslashes % 2 == 1) {
          *out += L'"';
          ++p;
        }
      } else {
        out->append(backslashes, L'\\');
      }
    } else if (*p == L'"') {
      if (quoted && p[1] == L'"') {
        *out += L'"';
        p += 2;
      } else {
        quoted = !quoted;
        ++p;
      }
    } else {
      *out += *p++;
    }
  }
  return p;
}

// Quotes one argument (not the program name) so that TakeArgument gives it
// back: backslashes are doubled only where a quote follows them.
std::wstring QuoteArgument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  quoted += L'"';
  return quoted;
}

struct ProcessCommandLine {
  std::wstring whole;
  size_t argumentsOffset = 0;  // where the text after the program name begins
};

ProcessCommandLine& ThisCommandLine() {
  static ProcessCommandLine* line = [] {
    auto* result = new ProcessCommandLine;
    std::vector<std::wstring> arguments;
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    std::string raw;
    if (fd >= 0) {
      char buffer[4096];
      ssize_t got;
      while ((got = read(fd, buffer, sizeof buffer)) > 0) raw.append(buffer, static_cast<size_t>(got));
      close(fd);
    }
    size_t start = 0;
    while (start < raw.size()) {
      size_t end = raw.find('\0', start);
      if (end == std::string::npos) end = raw.size();
      arguments.push_back(FromUtf8(std::string_view(raw).substr(start, end - start)));
      start = end + 1;
    }
    result->whole = JoinCommandLine(arguments);
    std::wstring programName;
    const wchar_t* rest = TakeProgramName(result->whole.c_str(), &programName);
    while (IsBlank(*rest)) ++rest;
    result->argumentsOffset = static_cast<size_t>(rest - result->whole.c_str());
    return result;
  }();
  return *line;
}

}  // namespace

std::vector<std::wstring> SplitCommandLine(const wchar_t* commandLine) {
  std::vector<std::wstring> arguments;
  if (!commandLine || !*commandLine) return arguments;
  const wchar_t* p = TakeProgramName(commandLine, &arguments.emplace_back());
  for (;;) {
    while (IsBlank(*p)) ++p;
    if (!*p) break;
    p = TakeArgument(p, &arguments.emplace_back());
  }
  return arguments;
}

std::wstring JoinCommandLine(const std::vector<std::wstring>& arguments) {
  std::wstring line;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i == 0) {
      // Unquoted, the name would end at its first character up to U+0020.
      bool needsQuotes = arguments[0].empty() ||
                         std::any_of(arguments[0].begin(), arguments[0].end(),
                                     [](wchar_t c) { return static_cast<unsigned>(c) <= 0x20; });
      line += needsQuotes ? L"\"" + arguments[0] + L"\"" : arguments[0];
    } else {
      line += L' ';
      line += QuoteArgument(arguments[i]);
    }
  }
  return line;
}

LPWSTR CommandLineArguments() {
  ProcessCommandLine& line = ThisCommandLine();
  return line.whole.data() + line.argumentsOffset;
}

}  // namespace winlayer

extern "C" {

LPWSTR WINAPI GetCommandLineW(void) { return winlayer::ThisCommandLine().whole.data(); }

LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs) {
  if (!pNumArgs || !lpCmdLine) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<std::wstring> arguments;
  if (*lpCmdLine) {
    arguments = winlayer::SplitCommandLine(lpCmdLine);
  } else {
    // An empty command line stands for the program itself.
    WCHAR path[4096];
    DWORD length = GetModuleFileNameW(nullptr, path, 4096);
    arguments.emplace_back(path, length);
  }
  // One block: the pointer array (with a closing null) followed by the texts.
  size_t bytes = (arguments.size() + 1) * sizeof(LPWSTR);
  for (const std::wstring& argument : arguments) bytes += (argument.size() + 1) * sizeof(WCHAR);
  auto* block = static_cast<LPWSTR*>(LocalAlloc(LMEM_FIXED, bytes));
  if (!block) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* text = reinterpret_cast<WCHAR*>(block + arguments.size() + 1);
  for (size_t i = 0; i < arguments.size(); ++i) {
    block[i] = text;
    memcpy(text, arguments[i].c_str(), (arguments[i].size() + 1) * sizeof(WCHAR));
    text += arguments[i].size() + 1;
  }
  block[arguments.size()] = nullptr;
  *pNumArgs = static_cast<int>(arguments.size());
  return block;
}

}  // extern "C"

#include "start_up.h"

#include <shellapi.h>
#include <shlobj.h>
#include <wchar.h>
#include <wctype.h>

#include "../log/debug_print.h"

HINSTANCE g_hInstance = nullptr;
int32_t g_instanceId = 0;
bool g_noDebugFile = false;

namespace {

const wchar_t kLogFileName[] = L"\\Corvalight.txt";
const wchar_t kFallbackFolder[] = L"c:";

}  // namespace

int32_t ParseInstanceId(const wchar_t* text) {
  const wchar_t* p = text;
  while (iswspace(static_cast<wint_t>(*p))) ++p;
  bool negative = false;
  if (*p == L'+' || *p == L'-') negative = *p++ == L'-';
  // Accumulated with its sign and held at the limit once it gets there.
  int64_t value = 0;
  for (; *p >= L'0' && *p <= L'9'; ++p) {
    int64_t digit = *p - L'0';
    value = negative ? value * 10 - digit : value * 10 + digit;
    if (value > INT32_MAX) value = INT32_MAX;
    if (value < INT32_MIN) value = INT32_MIN;
  }
  return static_cast<int32_t>(value);
}

void ParseCommandLineText(LPCWSTR commandLine) {
  int count = 0;
  LPWSTR* elements = CommandLineToArgvW(commandLine, &count);
  if (!elements) return;  // a line that cannot be split gives no options
  // The program's own path is examined like every other element.
  for (int i = 0; i < count; ++i) {
    if (_wcsicmp(elements[i], L"/id") == 0) {
      // The value is the next element, which is not examined itself; "/id"
      // as the last element is ignored.
      if (i + 1 < count) g_instanceId = ParseInstanceId(elements[++i]);
    } else if (_wcsicmp(elements[i], L"/nodebugfile") == 0) {
      g_noDebugFile = true;
    }
  }
  LocalFree(elements);
}

void ParseCommandLine() { ParseCommandLineText(GetCommandLineW()); }

void BuildLogPath(wchar_t (&path)[MAX_PATH]) {
  wmemset(path, L'\0', MAX_PATH);
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, path))) {
    wcscpy(path, kFallbackFolder);
  }
  // A Documents path that leaves no room for the file name gets the same
  // fallback: a cut path would name another file.
  if (wcsnlen(path, MAX_PATH) + wcslen(kLogFileName) >= MAX_PATH) wcscpy(path, kFallbackFolder);
  wcscat(path, kLogFileName);
}

void StartLog() {
  wchar_t path[MAX_PATH];
  BuildLogPath(path);
  g_debugPrint.Init(L"Corvalight", path, FormatTemp(L"Skyglaze_%d", g_instanceId), 0);
}

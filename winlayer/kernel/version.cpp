// Version checks against the Windows version this layer reports.
#include <windows.h>

#include <cstdlib>

namespace {

// A Windows 10 workstation, unless WINLAYER_WINVER ("major.minor" or
// "major.minor.sp") says otherwise.
constexpr DWORD kBuildNumber = 19045;
constexpr WORD kSuiteSingleUserTerminalServer = 0x0100;
constexpr BYTE kProductWorkstation = 1;

struct SystemVersion {
  DWORD major = 10;
  DWORD minor = 0;
  DWORD service_pack = 0;
};

bool ReadNumber(const char*& p, DWORD* value) {
  if (*p < '0' || *p > '9') return false;
  unsigned long long n = 0;
  while (*p >= '0' && *p <= '9') {
    n = n * 10 + static_cast<unsigned>(*p - '0');
    if (n > 0xFFFF) return false;
    ++p;
  }
  *value = static_cast<DWORD>(n);
  return true;
}

// Read on every call so that tests can change it; a malformed value is ignored.
SystemVersion CurrentVersion() {
  SystemVersion version;
  const char* text = getenv("WINLAYER_WINVER");
  if (!text) return version;
  SystemVersion parsed;
  const char* p = text;
  if (!ReadNumber(p, &parsed.major) || *p++ != '.' || !ReadNumber(p, &parsed.minor)) return version;
  if (*p == '.') {
    ++p;
    if (!ReadNumber(p, &parsed.service_pack)) return version;
  }
  return *p == '\0' ? parsed : version;
}

// Each type bit owns three bits of the condition mask, at three times its index.
constexpr int kTypeCount = 8;
constexpr DWORD kAllTypes = (1u << kTypeCount) - 1;

BYTE ConditionOf(ULONGLONG mask, int index) { return static_cast<BYTE>((mask >> (index * 3)) & 7); }

bool Compare(DWORD system, DWORD wanted, BYTE condition) {
  switch (condition) {
    case VER_EQUAL:
      return system == wanted;
    case VER_GREATER:
      return system > wanted;
    case VER_GREATER_EQUAL:
      return system >= wanted;
    case VER_LESS:
      return system < wanted;
    case VER_LESS_EQUAL:
      return system <= wanted;
    default:
      return false;
  }
}

int IndexOf(DWORD type) {
  for (int i = 0; i < kTypeCount; ++i) {
    if (type == (1u << i)) return i;
  }
  return -1;
}

}  // namespace

extern "C" {

ULONGLONG WINAPI VerSetConditionMask(ULONGLONG ConditionMask, DWORD TypeMask, BYTE Condition) {
  BYTE condition = Condition & 7;
  if (condition == 0) return ConditionMask;
  for (int i = 0; i < kTypeCount; ++i) {
    if (!(TypeMask & (1u << i))) continue;
    ConditionMask &= ~(ULONGLONG{7} << (i * 3));
    ConditionMask |= ULONGLONG{condition} << (i * 3);
  }
  return ConditionMask;
}

BOOL WINAPI VerifyVersionInfoW(LPOSVERSIONINFOEXW lpVersionInformation, DWORD dwTypeMask, DWORDLONG dwlConditionMask) {
  if (!lpVersionInformation || dwTypeMask == 0 || (dwTypeMask & ~kAllTypes) != 0 || dwlConditionMask == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Every member asked for needs a condition that suits it: AND and OR are
  // for the suite mask only, and the suite mask takes nothing else.
  for (int i = 0; i < kTypeCount; ++i) {
    if (!(dwTypeMask & (1u << i))) continue;
    BYTE condition = ConditionOf(dwlConditionMask, i);
    bool bitwise = condition == VER_AND || condition == VER_OR;
    if (condition == 0 || bitwise != ((1u << i) == VER_SUITENAME)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }

  const OSVERSIONINFOEXW& wanted = *lpVersionInformation;
  SystemVersion system = CurrentVersion();
  bool met = true;

  // Major, minor and service-pack numbers form one version: the first of
  // those asked for that differs decides, under its own condition.
  struct Level {
    DWORD type;
    DWORD system;
    DWORD wanted;
  };
  const Level levels[] = {
      {VER_MAJORVERSION, system.major, wanted.dwMajorVersion},
      {VER_MINORVERSION, system.minor, wanted.dwMinorVersion},
      {VER_SERVICEPACKMAJOR, system.service_pack, wanted.wServicePackMajor},
      {VER_SERVICEPACKMINOR, 0, wanted.wServicePackMinor},
  };
  BYTE last_condition = 0;
  bool decided = false;
  for (const Level& level : levels) {
    if (!(dwTypeMask & level.type)) continue;
    last_condition = ConditionOf(dwlConditionMask, IndexOf(level.type));
    if (level.system != level.wanted) {
      met = Compare(level.system, level.wanted, last_condition);
      decided = true;
      break;
    }
  }
  // Equal all the way: only the conditions that allow equality pass.
  if (!decided && last_condition != 0) met = Compare(0, 0, last_condition);

  if (met && (dwTypeMask & VER_BUILDNUMBER)) {
    met = Compare(kBuildNumber, wanted.dwBuildNumber, ConditionOf(dwlConditionMask, IndexOf(VER_BUILDNUMBER)));
  }
  if (met && (dwTypeMask & VER_PLATFORMID)) {
    met = Compare(VER_PLATFORM_WIN32_NT, wanted.dwPlatformId, ConditionOf(dwlConditionMask, IndexOf(VER_PLATFORMID)));
  }
  if (met && (dwTypeMask & VER_PRODUCT_TYPE)) {
    met = Compare(kProductWorkstation, wanted.wProductType, ConditionOf(dwlConditionMask, IndexOf(VER_PRODUCT_TYPE)));
  }
  if (met && (dwTypeMask & VER_SUITENAME)) {
    WORD have = kSuiteSingleUserTerminalServer & wanted.wSuiteMask;
    if (ConditionOf(dwlConditionMask, IndexOf(VER_SUITENAME)) == VER_AND) {
      met = have == wanted.wSuiteMask;
    } else {
      met = have != 0 || wanted.wSuiteMask == 0;
    }
  }

  if (!met) {
    SetLastError(ERROR_OLD_WIN_VERSION);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"

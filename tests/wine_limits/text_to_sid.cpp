// ConvertStringSidToSidW turns a string SID into a valid, functional SID
// (its page), and a SID holds at most 15 sub-authorities (SID structure,
// IsValidSid): text with 16 of them cannot succeed.
#include <windows.h>
#include <sddl.h>

#include <cstdio>

int main() {
  PSID sid = nullptr;
  BOOL converted = ConvertStringSidToSidW(L"S-1-0-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", &sid);
  bool valid = converted && IsValidSid(sid);
  std::printf("16 sub-authorities: converted %d, valid SID %d, error %lu\n", converted, valid,
              converted ? 0ul : static_cast<unsigned long>(static_cast<unsigned long>(GetLastError())));
  if (converted) LocalFree(sid);
  return converted && !valid ? 1 : 0;
}

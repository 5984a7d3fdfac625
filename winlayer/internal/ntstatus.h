// NTSTATUS values used inside winlayer, and their Win32 error codes.
#pragma once

#include <windows.h>

namespace winlayer {

typedef LONG NtStatus;

constexpr NtStatus kStatusSuccess = 0;
constexpr NtStatus kStatusInvalidHandle = static_cast<NtStatus>(0xC0000008);
constexpr NtStatus kStatusInvalidParameter = static_cast<NtStatus>(0xC000000D);
constexpr NtStatus kStatusNoMemory = static_cast<NtStatus>(0xC0000017);
constexpr NtStatus kStatusAccessDenied = static_cast<NtStatus>(0xC0000022);
constexpr NtStatus kStatusObjectTypeMismatch = static_cast<NtStatus>(0xC0000024);
constexpr NtStatus kStatusObjectNameInvalid = static_cast<NtStatus>(0xC0000033);
constexpr NtStatus kStatusObjectNameNotFound = static_cast<NtStatus>(0xC0000034);
constexpr NtStatus kStatusObjectNameCollision = static_cast<NtStatus>(0xC0000035);
constexpr NtStatus kStatusObjectPathNotFound = static_cast<NtStatus>(0xC000003A);
constexpr NtStatus kStatusObjectPathSyntaxBad = static_cast<NtStatus>(0xC000003B);
constexpr NtStatus kStatusSharingViolation = static_cast<NtStatus>(0xC0000043);
constexpr NtStatus kStatusSectionTooBig = static_cast<NtStatus>(0xC0000040);
constexpr NtStatus kStatusDiskFull = static_cast<NtStatus>(0xC000007F);
constexpr NtStatus kStatusInsufficientResources = static_cast<NtStatus>(0xC000009A);
constexpr NtStatus kStatusNameTooLong = static_cast<NtStatus>(0xC0000106);
constexpr NtStatus kStatusTooManyOpenedFiles = static_cast<NtStatus>(0xC000011F);
constexpr NtStatus kStatusObjectNameExists = static_cast<NtStatus>(0x40000000);  // informational

// The Win32 error code of a status, as RtlNtStatusToDosError gives it;
// ERROR_MR_MID_NOT_FOUND for a status without one.
DWORD StatusToWin32(NtStatus status);

}  // namespace winlayer



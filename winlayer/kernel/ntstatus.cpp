#include "ntstatus.h"

namespace winlayer {

DWORD StatusToWin32(NtStatus status) {
  struct Entry {
    NtStatus status;
    DWORD error;
  };
  static const Entry kTable[] = {
      {kStatusSuccess, ERROR_SUCCESS},
      {kStatusInvalidHandle, ERROR_INVALID_HANDLE},
      {kStatusInvalidParameter, ERROR_INVALID_PARAMETER},
      {kStatusNoMemory, ERROR_NOT_ENOUGH_MEMORY},
      {kStatusAccessDenied, ERROR_ACCESS_DENIED},
      {kStatusObjectTypeMismatch, ERROR_INVALID_HANDLE},
      {kStatusObjectNameInvalid, ERROR_INVALID_NAME},
      {kStatusObjectNameNotFound, ERROR_FILE_NOT_FOUND},
      {kStatusObjectNameCollision, ERROR_ALREADY_EXISTS},
      {kStatusObjectPathNotFound, ERROR_PATH_NOT_FOUND},
      {kStatusObjectPathSyntaxBad, ERROR_BAD_PATHNAME},
      {kStatusSharingViolation, ERROR_SHARING_VIOLATION},
      {kStatusSectionTooBig, ERROR_NOT_ENOUGH_MEMORY},
      {kStatusDiskFull, ERROR_DISK_FULL},
      {kStatusInsufficientResources, ERROR_NO_SYSTEM_RESOURCES},
      {kStatusNameTooLong, ERROR_FILENAME_EXCED_RANGE},
      {kStatusTooManyOpenedFiles, ERROR_TOO_MANY_OPEN_FILES},
      {kStatusObjectNameExists, ERROR_ALREADY_EXISTS},
  };
  for (const Entry& entry : kTable) {
    if (entry.status == status) return entry.error;
  }
  return ERROR_MR_MID_NOT_FOUND;
}

}  // namespace winlayer

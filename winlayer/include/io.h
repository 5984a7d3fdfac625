// Low-level file calls of the Microsoft C runtime, on the descriptors that
// _fileno gives.
#pragma once

#include <winlayer/crt.h>

#ifdef __cplusplus
extern "C" {
#endif

// Length of the file in bytes, or -1 with errno set (EBADF).
long long _filelengthi64(int fd);

// Cuts or extends (with zero bytes) the file to `size` bytes. Returns 0, or
// the error, which is also stored in errno: EBADF, EINVAL for a negative
// size, EACCES for a file not open for writing, ENOSPC.
int _chsize_s(int fd, long long size);

#ifdef __cplusplus
}
#endif

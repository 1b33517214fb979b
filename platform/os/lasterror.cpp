/*
 * Maps errno values to Win32 numbers and can store the result as the last error; several errno
 * values share one number, so the mapping cannot be reversed.
 */
#include "platform/os/lasterror.h"

#include <cerrno>

#include "platform/os/wintypes.h"

namespace os {

uint32_t ErrnoToWin32(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EIO: return ERROR_WRITE_FAULT;
    case EBUSY:
    case ETXTBSY: return ERROR_BUSY;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EPIPE: return ERROR_BROKEN_PIPE;
    // A used-up quota and a file over its size limit are also reported as a full disk.
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EILSEQ: return ERROR_NO_UNICODE_TRANSLATION;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNRESET: return WSAECONNRESET;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case ECONNABORTED: return WSAECONNABORTED;
    case ENETUNREACH: return WSAENETUNREACH;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    case EINTR: return WSAEINTR;
    // EWOULDBLOCK is the same value as EAGAIN on Linux, so it needs no case of its own.
    case EAGAIN: return WSAEWOULDBLOCK;
    // An unlisted errno becomes the same number as EINVAL, so a failure never reads as success.
    default: return ERROR_INVALID_PARAMETER;
  }
}

void SetLastErrorFromErrno(int err) { SetLastError(ErrnoToWin32(err)); }

}  // namespace os

/*
 * Keeps one process-wide last-error value and turns C library errno values into the Win32-numbered
 * codes of errors.h, with ERR_GEN_FAILURE for any errno that has no case of its own.
 */
#include "platform/errors.h"

#include <cerrno>

namespace platform {
namespace {
std::uint32_t lastError = ERR_SUCCESS;
}

std::uint32_t GetLastError() { return lastError; }
void SetLastError(std::uint32_t error) { lastError = error; }

std::uint32_t ErrorFromErrno(int err) {
    switch (err) {
    case 0: return ERR_SUCCESS;
    case ENOENT: return ERR_FILE_NOT_FOUND;
    case ENOTDIR: return ERR_PATH_NOT_FOUND;
    // Every refusal reads as ERR_ACCESS_DENIED, including a directory where a file was meant and a
    // loop of links.
    case EACCES: case EPERM: case EROFS: case EISDIR: case ELOOP: return ERR_ACCESS_DENIED;
    case EMFILE: case ENFILE: return ERR_TOO_MANY_OPEN_FILES;
    case ENOMEM: return ERR_NOT_ENOUGH_MEMORY;
    case EBUSY: case ETXTBSY: return ERR_SHARING_VIOLATION;
    case EEXIST: return ERR_FILE_EXISTS;
    case EINVAL: return ERR_INVALID_PARAMETER;
    case ENOSPC: case EDQUOT: case EFBIG: return ERR_DISK_FULL;
    case ENOTEMPTY: return ERR_DIR_NOT_EMPTY;
    case ENAMETOOLONG: return ERR_FILENAME_EXCED_RANGE;
    case EXDEV: return ERR_NOT_SAME_DEVICE;
    default: return ERR_GEN_FAILURE;
    }
}

}  // namespace platform

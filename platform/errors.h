// Last-error value with Win32's numbers, so that log lines
// print what an administrator of the product expects.
#pragma once

#include <cstdint>

namespace platform {

enum : std::uint32_t {
    ERR_SUCCESS = 0,
    ERR_INVALID_FUNCTION = 1,
    ERR_FILE_NOT_FOUND = 2,
    ERR_PATH_NOT_FOUND = 3,
    ERR_TOO_MANY_OPEN_FILES = 4,
    ERR_ACCESS_DENIED = 5,
    ERR_NOT_ENOUGH_MEMORY = 8,
    ERR_INVALID_DATA = 13,
    ERR_NOT_SAME_DEVICE = 17,
    ERR_GEN_FAILURE = 31,
    ERR_SHARING_VIOLATION = 32,
    ERR_HANDLE_EOF = 38,
    ERR_FILE_EXISTS = 80,
    ERR_INVALID_PARAMETER = 87,
    ERR_DISK_FULL = 112,
    ERR_INSUFFICIENT_BUFFER = 122,
    ERR_DIR_NOT_EMPTY = 145,
    ERR_ALREADY_EXISTS = 183,
    ERR_BAD_EXE_FORMAT = 193,
    ERR_FILE_TOO_LARGE = 223,
    ERR_FILENAME_EXCED_RANGE = 206,
    ERR_MORE_DATA = 234,
    ERR_NO_MORE_ITEMS = 259,
    ERR_RESOURCE_DATA_NOT_FOUND = 1812,
    ERR_RESOURCE_TYPE_NOT_FOUND = 1813,
    ERR_RESOURCE_NAME_NOT_FOUND = 1814,
};

std::uint32_t GetLastError();
void SetLastError(std::uint32_t error);

// The last-error value for a C library errno value.
std::uint32_t ErrorFromErrno(int err);

}  // namespace platform

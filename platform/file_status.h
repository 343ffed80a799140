// What a name in a directory is, without following a link at it.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

struct FileStatus {
    bool isRegularFile = false;  // false for a link, whatever it points to
    bool isOurs = false;         // owned by the effective user
    std::int64_t modified = 0;   // last modification, seconds since 1970-01-01 UTC
};

// False with the last error set (ERR_FILE_NOT_FOUND for a missing name)
// when the name cannot be examined.
[[nodiscard]] bool GetFileStatus(std::string_view path, FileStatus* status);

// True when the effective user may create and replace files in the
// directory; false with the last error set (ERR_ACCESS_DENIED when it may
// not) otherwise.
[[nodiscard]] bool MayWriteInDirectory(std::string_view path);

// The effective user's id, for messages.
unsigned EffectiveUserId();

}  // namespace platform

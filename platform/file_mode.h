// What a file is besides its bytes: its permission bits and owner, or, for
// a symbolic link, the text it points to. None of these follows a link at
// the name; every failing one sets the last error and returns false.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

inline constexpr unsigned kSetIdBits = 06000;  // set-user-ID and set-group-ID
// An owner or group that a change leaves as it is.
inline constexpr std::uint32_t kKeepOwner = 0xFFFFFFFFu;

struct FileMode {
    bool isLink = false;
    unsigned permissions = 0;  // the 07777 bits of a regular file; 0 for a link
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::string linkTarget;  // a link's text, as it was made
    std::uint64_t size = 0;  // a regular file's bytes
};

// The name's own mode: a regular file's bits and owner, or a link's
// target. ERR_FILE_NOT_FOUND for a missing name, ERR_ACCESS_DENIED for
// anything else (a directory, a device, a FIFO).
[[nodiscard]] bool GetFileMode(std::string_view path, FileMode* mode);

// Gives the regular file at path (a link there is refused with
// ERR_ACCESS_DENIED, never followed) the owner, group and permission bits
// of `mode`, as File::SetOwnerAndPermissions does.
[[nodiscard]] bool SetFileMode(std::string_view path, const FileMode& mode);

// Makes a symbolic link at path holding `target` (never resolved here).
// ERR_ALREADY_EXISTS when the name is taken, ERR_INVALID_PARAMETER for an
// empty target or one holding a NUL.
[[nodiscard]] bool CreateSymbolicLink(std::string_view path, std::string_view target);

// The permission bits a file newly created under `path` gets: execute bits
// for .exe, .bat and .cmd, less the umask.
unsigned NewFileMode(std::string_view path);

// True when the directory holding `path` belongs to root: only a file
// there may keep set-user-ID or set-group-ID bits, since a directory's
// owner can swap any file in it for one of their own.
bool HeldByRootDirectory(std::string_view path);

// True when the directory holding `path` belongs to root or us and nobody
// else may write to it. Elsewhere the directory's owner (or another writer)
// can keep a hard link to a file there and change it later, so a copy of
// it that must stay as it was is made anew rather than moved.
bool HeldByTrustedDirectory(std::string_view path);

}  // namespace platform

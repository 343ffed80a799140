// Whole-file reads and atomic replacement, for files that are read or
// written in one piece (ini files, the registry file, the package builder's
// inputs and outputs).
//
// Paths are host paths: a Windows path goes through HostPath (paths.h)
// first. Failures set the last error (errors.h) and return nullopt/false;
// nothing is logged here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// The bytes of a regular file of at most `limit` bytes. nullopt with the
// last error:
//   the open error (ERR_FILE_NOT_FOUND, ERR_PATH_NOT_FOUND, ERR_ACCESS_DENIED, ...);
//   ERR_ACCESS_DENIED for a directory, device, FIFO or socket (opened
//     without blocking, never read);
//   ERR_FILE_TOO_LARGE when the file holds more than `limit` bytes, whether
//     its size says so or it grows while being read;
//   ERR_NOT_ENOUGH_MEMORY when the buffer cannot be had;
//   the read error.
[[nodiscard]] std::optional<std::string> ReadWholeFile(const std::string& hostPath, std::uint64_t limit);

// Replaces (or creates) `hostPath` with `bytes` so that a reader, or a
// crash, sees the old file or the new one, never a mix:
//   1. a temporary ".<name>.<pid>.<n>.tmp" is created beside the file with
//      O_CREAT|O_EXCL|O_NOFOLLOW, readable by us alone (a planted file or
//      link is never written through);
//   2. the bytes are written; the file gets the existing file's owner,
//      group and permission bits masked to 0777 (no set-user-ID,
//      set-group-ID or sticky bit), all read from the open existing file,
//      or 0644 and our ownership for a new file (whatever the umask); the
//      data is fsynced;
//   3. the temporary is renamed over the file, then the directory is
//      fsynced so that the rename itself is durable.
// The directory is reached as File::Open reaches it (a link planted on the
// way in a directory another user may write is refused, ERR_ACCESS_DENIED)
// and every step acts inside it. The temporary is removed on any failure.
// False with the last error: ERR_ACCESS_DENIED when the path is a
// directory, ERR_PATH_NOT_FOUND when the directory is missing,
// ERR_DISK_FULL, or the error of the failed step. A symbolic link at
// `hostPath` is replaced by a new file (0644, ours), not followed.
// Unsynced leaves out both fsyncs (the rename stays atomic, not durable):
// only for builds that write files by the million and never install, the
// fuzz targets.
enum class Durability { Synced, Unsynced };
[[nodiscard]] bool ReplaceFileAtomically(const std::string& hostPath, std::string_view bytes,
                                         Durability durability = Durability::Synced);

// The same with the file's content in pieces written back to back, and
// with the given mode (its 0777 bits) instead of the existing file's.
[[nodiscard]] bool ReplaceFileAtomically(const std::string& hostPath, std::span<const std::string_view> pieces,
                                         std::optional<unsigned> mode, Durability durability = Durability::Synced);

}  // namespace platform

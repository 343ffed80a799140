// The product's paths (drive letters, backslashes, names in any case) as
// host paths.
//
// A path may use '\' or '/'. "X:" at the start names a drive, whose root is
// "/" unless the environment variable UPVELOR_DRIVE_X names another
// directory. A path that starts with a separator starts at "/"; any other
// path is relative to the working directory. Each component is looked up
// case-insensitively, because the product stores its directories upper-cased:
// an exact match wins, otherwise the one name that matches without regard to
// case. Names that differ only in case (nf/xt_mark.h, nf/xt_MARK.h) are
// distinct files, so when several match and none exactly, none of them is
// the name. A component that does not exist is kept as written, so that
// files and directories are created with the names the caller gave. Host
// paths ("/opt/corvan") are valid as they are.
//
// Lookups use a cache of directory listings (folded name -> spellings), so
// that resolving many names in one directory does not read it again for
// each. A listing is found by the directory's device and inode, which a
// stat of the directory gives afresh on every lookup, and is kept current by
// the kernel's change notification (inotify): every creation, deletion and
// rename in the directory, by this process or any other, is applied to it
// before the next lookup. Directories that cannot be watched, or live on a
// file system whose notification is not trustworthy (network, FUSE, /proc),
// are not cached and are read on every lookup as before. The cache holds at
// most kMaxCachedDirectories listings and kMaxCachedNames names in all; the
// least recently used listings go first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// The host path for a path in either form. Never fails: what does not exist
// is spelled as given.
std::string HostPath(std::string_view path);

// The host path under which a file is created or put in place (the target
// of a creating open, a move, a copy): the directories on the way are looked
// up as HostPath looks them up, the last name is kept as written. Its exact
// match is that name; another spelling may be the twin of a file just moved
// away, which must not be written over.
std::string HostPathForNewName(std::string_view path);

// True for '\' and '/'.
inline bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// ASCII case-insensitive comparison: the product finds its names in any
// case, and stores many of them upper-cased.
bool EqualsNoCase(std::string_view a, std::string_view b);
int CompareNoCase(std::string_view a, std::string_view b);
// The name with its ASCII letters in lower case: the key under which names
// that differ only in case meet.
std::string FoldedName(std::string_view name);

// --- The listing cache, for tests and benchmarks ------------------------------

inline constexpr std::size_t kMaxCachedDirectories = 4096;
inline constexpr std::size_t kMaxCachedNames = std::size_t{1} << 17;

struct DirectoryCacheStats {
    std::uint64_t listings = 0;   // directories read since the start (cached or not)
    std::size_t directories = 0;  // listings held now
    std::size_t names = 0;        // names held now
};
DirectoryCacheStats GetDirectoryCacheStats();

// Replaces the limits (0, 0 turns the cache off) and empties the cache.
void SetDirectoryCacheLimits(std::size_t maxDirectories, std::size_t maxNames);

}  // namespace platform

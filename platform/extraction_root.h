// A directory that archive entries are unpacked below. Every directory on
// the way from the root to an entry is opened without following a symbolic
// link, and the entry's own name is never a link either, so whatever the
// archive or the disk holds, nothing is written outside the root. A
// directory on the way is looked up as the product's paths are (an exact
// match first, else the only case-insensitive one that was there before);
// a file is created or written over under its exact name, and names the
// archive created are matched exactly only, so that its names that differ
// only in case stay distinct files.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace platform {

// The longest link target kept (PATH_MAX less its NUL).
inline constexpr std::size_t kMaxLinkTarget = 4095;

class ExtractionRoot {
public:
    ExtractionRoot();
    ~ExtractionRoot();
    ExtractionRoot(ExtractionRoot&&) noexcept;
    ExtractionRoot& operator=(ExtractionRoot&&) noexcept;

    // The existing directory `directory` (either path form; the way to it is
    // checked as File::Open checks it). Unopened, with the last error set,
    // when it is not there.
    static ExtractionRoot Open(std::string_view directory);
    explicit operator bool() const;

    // Each component is one name: not empty, not "." or "..", without '/'
    // or NUL (ERR_INVALID_PARAMETER otherwise). A link, or a file where a
    // directory is needed, gives ERR_ACCESS_DENIED.

    // Makes the missing directories of the path.
    [[nodiscard]] bool MakeDirectories(std::span<const std::string> components);
    // Creates the file, making the directories before it. A regular file
    // already there is replaced by the new one (made beside it and renamed
    // over it), never opened: a hard link at the name keeps its other
    // name's content and mode. The file gets `mode` (not reduced by the
    // umask).
    File CreateFile(std::span<const std::string> components, unsigned mode = 0644);
    // Makes a symbolic link holding `target` verbatim (whatever it points
    // to, or nothing), making the directories before it. A file or link
    // already at the name is replaced; a directory there is refused
    // (ERR_ACCESS_DENIED). A target that is empty, holds NUL or is longer
    // than kMaxLinkTarget bytes is ERR_INVALID_PARAMETER.
    [[nodiscard]] bool CreateLink(std::span<const std::string> components, std::string_view target);
    // Removes the file or link at the name (a part-written file taken back);
    // a directory there is refused (ERR_ACCESS_DENIED).
    [[nodiscard]] bool RemoveFile(std::span<const std::string> components);
    // Sets the modification (and access) time of a directory or file below
    // the root, `seconds` since 1970 UTC.
    [[nodiscard]] bool SetTimes(std::span<const std::string> components, std::int64_t seconds);

private:
    // The open directory of the components' last name (made first when
    // `make`), after checking the components; -1 with the last error set.
    // Borrowed: valid until the next call.
    int ParentOf(std::span<const std::string> components, bool make);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform

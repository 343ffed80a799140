// A directory tree read for an archive: every directory below the root is
// reached from the root's descriptor one name at a time, never through a
// symbolic link, so that a directory another user swaps for a link while
// the tree is read cannot lead the reader anywhere else. Links below the
// root are seen as links, never followed.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace platform {

class TreeReader {
public:
    enum class Kind { File, Directory, Link, Other };
    struct Entry {
        std::string name;
        Kind kind = Kind::Other;
        std::uint64_t size = 0;     // of a file
        unsigned permissions = 0;   // the mode's 07777 bits
        std::int64_t modified = 0;  // seconds since 1970 UTC
    };

    TreeReader();
    ~TreeReader();
    TreeReader(TreeReader&&) noexcept;
    TreeReader& operator=(TreeReader&&) noexcept;

    // The existing directory `directory` (either path form), reached as
    // File::Open reaches a file's directory. Unopened, with the last error
    // set, when it cannot be had.
    static TreeReader Open(std::string_view directory);
    explicit operator bool() const;

    // Each component is one name (not empty, ".", ".." or holding '/';
    // ERR_INVALID_PARAMETER otherwise); a link or a file where a directory
    // is needed is ERR_ACCESS_DENIED.

    // The entries of the directory the components name (none: the root)
    // whose names match `pattern` as ListDirectory matches, "." and ".."
    // left out, in ListDirectory's order; each entry as it is itself (a
    // link's own size and time).
    [[nodiscard]] bool List(std::span<const std::string> components, std::string_view pattern,
                            std::vector<Entry>* entries);
    // A link's target, verbatim (at most kMaxLinkTarget bytes, else
    // ERR_INVALID_PARAMETER).
    [[nodiscard]] bool ReadLink(std::span<const std::string> components, std::string* target);
    // Opens a regular file for reading; a link at the name is refused.
    File OpenFile(std::span<const std::string> components);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform

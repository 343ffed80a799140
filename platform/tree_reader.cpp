/*
 * Reads listings, link targets and files below one directory without following links on the way
 * there. Open checks and keeps a descriptor for the root; each later call takes a path as a list
 * of names, walks it from the root one directory at a time with Impl::Walk, and acts on the last
 * name relative to the directory it reached. A link or file where a directory is expected makes
 * the call fail rather than lead elsewhere. Failures set the last error and return false or an
 * empty result.
 */
#include "platform/tree_reader.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "platform/dirlist.h"
#include "platform/errors.h"
#include "platform/extraction_root.h"
#include "platform/file_internal.h"
#include "platform/paths.h"
#include "platform/syscalls.h"

namespace platform {
namespace {

// Each name must name exactly one entry of the directory it is looked up in: empty, ".", "..",
// slashes and NUL are refused, so a path can never climb above the root.
bool ValidComponent(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Owns one descriptor, -1 for none, and closes it through Sys(). Move assignment swaps, so the old
// descriptor is closed when the moved-from object is destroyed.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            Sys().close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// The mode comes from a stat that does not follow links, so a link is reported as Link.
TreeReader::Kind KindOf(mode_t mode) {
    return S_ISREG(mode)   ? TreeReader::Kind::File
           : S_ISDIR(mode) ? TreeReader::Kind::Directory
           : S_ISLNK(mode) ? TreeReader::Kind::Link
                           : TreeReader::Kind::Other;
}

}  // namespace

struct TreeReader::Impl {
    Fd root;

    // The directory holding the last component (or, when `whole`, the one
    // the components name), each step opened with O_NOFOLLOW.
    Fd Walk(std::span<const std::string> components, bool whole) {
        for (const std::string& name : components)
            if (!ValidComponent(name)) {
                SetLastError(ERR_INVALID_PARAMETER);
                return Fd();
            }
        // A fresh handle on the root, so that walking never moves the root descriptor itself.
        Fd at(Sys().openat(root.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
        if (at.get() < 0) {
            SetLastError(ErrorFromErrno(errno));
            return Fd();
        }
        // With whole false the last name is left to the caller, so callers pass at least one name.
        // For {"a", "b", "c"} whole walks into a, b and c; otherwise into a and b, and the caller
        // acts on c.
        const std::size_t count = whole ? components.size() : components.size() - 1;
        for (std::size_t i = 0; i < count; ++i) {
            Fd next(Sys().openat(at.get(), components[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
            if (next.get() < 0) {
                // ELOOP or ENOTDIR: a link (or a file) where a directory was.
                SetLastError(errno == ELOOP || errno == ENOTDIR ? ERR_ACCESS_DENIED
                             : errno == ENOENT                   ? ERR_PATH_NOT_FOUND
                                                                 : ErrorFromErrno(errno));
                return Fd();
            }
            at = std::move(next);
        }
        return at;
    }
};

TreeReader::TreeReader() = default;
TreeReader::~TreeReader() = default;
TreeReader::TreeReader(TreeReader&&) noexcept = default;
TreeReader& TreeReader::operator=(TreeReader&&) noexcept = default;

// A failed open leaves impl_ null, so the reader tests false and every later call fails with
// ERR_INVALID_PARAMETER.
TreeReader TreeReader::Open(std::string_view directory) {
    TreeReader opened;
    Fd fd(OpenDirectoryChecked(HostPath(directory)));
    if (fd.get() < 0)
        return opened;
    opened.impl_ = std::make_unique<Impl>();
    opened.impl_->root = std::move(fd);
    return opened;
}

TreeReader::operator bool() const { return impl_ != nullptr; }

bool TreeReader::List(std::span<const std::string> components, std::string_view pattern,
                      std::vector<Entry>* entries) {
    // The vector is cleared even when the call fails; no names list the root itself.
    entries->clear();
    if (!impl_) {
        SetLastError(ERR_INVALID_PARAMETER);
        return false;
    }
    Fd dir = impl_->Walk(components, true);
    if (dir.get() < 0)
        return false;
    // O_PATH cannot be read: the listing opens the same directory again,
    // through its descriptor, not its name.
    Fd readable(Sys().openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (readable.get() < 0) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    DIR* d = Sys().fdopendir(readable.get());
    if (!d) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    // The DIR stream now owns the descriptor and closedir closes it; the plain number is kept for
    // fstatat.
    const int fd = readable.release();
    while (dirent* e = Sys().readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == ".." || !MatchesPattern(name, pattern))
            continue;
        struct stat st;
        // Links are described, not followed; one entry that cannot be read fails the whole
        // listing.
        if (Sys().fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            SetLastError(ErrorFromErrno(errno));
            Sys().closedir(d);
            return false;
        }
        entries->push_back({std::string(name), KindOf(st.st_mode), static_cast<std::uint64_t>(st.st_size),
                            static_cast<unsigned>(st.st_mode & 07777), static_cast<std::int64_t>(st.st_mtime)});
    }
    Sys().closedir(d);
    std::sort(entries->begin(), entries->end(), [](const Entry& a, const Entry& b) {
        const int c = CompareNoCase(a.name, b.name);
        // Ties under CompareNoCase fall back to byte order, so the order is fixed for every set of
        // names.
        return c != 0 ? c < 0 : a.name < b.name;
    });
    return true;
}

bool TreeReader::ReadLink(std::span<const std::string> components, std::string* target) {
    if (!impl_ || components.empty()) {
        SetLastError(ERR_INVALID_PARAMETER);
        return false;
    }
    Fd dir = impl_->Walk(components, false);
    if (dir.get() < 0)
        return false;
    // One byte more than the limit: readlinkat cuts a longer target to the buffer size, which then
    // shows as a length above kMaxLinkTarget and is refused instead of being kept cut short.
    char buffer[kMaxLinkTarget + 1];
    const ssize_t length = Sys().readlinkat(dir.get(), components.back().c_str(), buffer, sizeof buffer);
    if (length < 0) {
        SetLastError(errno == EINVAL ? ERR_ACCESS_DENIED : ErrorFromErrno(errno));  // EINVAL: no link
        return false;
    }
    if (length == 0 || static_cast<std::size_t>(length) > kMaxLinkTarget) {
        SetLastError(ERR_INVALID_PARAMETER);
        return false;
    }
    target->assign(buffer, static_cast<std::size_t>(length));
    return true;
}

File TreeReader::OpenFile(std::span<const std::string> components) {
    if (!impl_ || components.empty()) {
        SetLastError(ERR_INVALID_PARAMETER);
        return File();
    }
    Fd dir = impl_->Walk(components, false);
    if (dir.get() < 0)
        return File();
    struct stat st;
    // The last name is opened without following a link.
    const int fd = OpenRegularAt(dir.get(), components.back().c_str(), O_RDONLY | O_NOFOLLOW, 0, &st);
    if (fd < 0)
        return File();
    return File(fd, false);
}

}  // namespace platform

#include "platform/extraction_root.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <unordered_set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/file_internal.h"
#include "platform/paths.h"
#include "platform/syscalls.h"

namespace platform {
namespace {

bool ValidComponent(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool ValidComponents(std::span<const std::string> components) {
    for (const std::string& name : components)
        if (!ValidComponent(name))
            return false;
    return !components.empty();
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Reset(-1); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        Reset(std::exchange(other.fd_, -1));
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void Reset(int fd) {
        if (fd_ >= 0)
            Sys().close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// A directory's names: each one as it is, and by folded name the spellings
// that were there before the extraction began.
struct Listing {
    std::unordered_set<std::string> exact;
    std::map<std::string, std::vector<std::string>> byFolded;

    // The spelling of name here: an exact match first, else, for a
    // directory on the way, the only name that was there before and matches
    // without regard to case; else the name as given, which is how it is
    // then created. A name the archive itself created is matched exactly
    // only, because the archive's names that differ only in case are
    // distinct files (nf/xt_mark.h, nf/xt_MARK.h).
    std::string Spell(const std::string& name, bool newFile) {
        if (exact.count(name))
            return name;
        if (!newFile)
            if (auto it = byFolded.find(FoldedName(name)); it != byFolded.end() && it->second.size() == 1)
                return it->second.front();
        exact.insert(name);
        return name;
    }
};

Listing ReadListing(int dirFd) {
    Listing listing;
    int fd = Sys().openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0)
        return listing;
    DIR* d = Sys().fdopendir(fd);
    if (!d) {
        Sys().close(fd);
        return listing;
    }
    while (dirent* e = Sys().readdir(d)) {
        const std::string_view entry = e->d_name;
        if (entry == "." || entry == "..")
            continue;
        listing.exact.emplace(entry);
        listing.byFolded[FoldedName(entry)].emplace_back(entry);
    }
    Sys().closedir(d);
    return listing;
}

}  // namespace

struct ExtractionRoot::Impl {
    Fd root;
    // Per directory (device, inode): its names by folded name, read once
    // when a name is first missing in its exact spelling, and added to as
    // names are asked for, so that unpacking many files into one directory
    // reads it once rather than once per file.
    std::map<std::pair<dev_t, ino_t>, Listing> listings;

    // The name as it exists in dirFd (Listing::Spell), or as given when
    // nothing matches: the spelling it is then created with.
    std::string Spell(int dirFd, const std::string& name, bool newFile = false) {
        // The directory being unpacked into has its listing read already:
        // it answers without a look at the disk.
        if (dirFd == lastDirectory.get()) {
            if (auto known = listings.find(lastKey); known != listings.end())
                return known->second.Spell(name, newFile);
        }
        struct stat st;
        if (Sys().fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
            return name;
        std::pair<dev_t, ino_t> key = lastKey;
        if (dirFd != lastDirectory.get()) {
            if (Sys().fstat(dirFd, &st) != 0)
                return name;
            key = {st.st_dev, st.st_ino};
        }
        auto [listing, fresh] = listings.try_emplace(key);
        if (fresh)
            listing->second = ReadListing(dirFd);
        return listing->second.Spell(name, newFile);
    }

    // Opens (making it when `make`) the directory `name` inside dirFd,
    // never through a link. -1 with the last error set.
    int EnterDirectory(int dirFd, const std::string& name, bool make) {
        const std::string spelled = Spell(dirFd, name);
        int fd = Sys().openat(dirFd, spelled.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd < 0 && errno == ENOENT && make) {
            if (Sys().mkdirat(dirFd, spelled.c_str(), 0755) != 0 && errno != EEXIST) {
                SetLastError(ErrorFromErrno(errno));
                return -1;
            }
            fd = Sys().openat(dirFd, spelled.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        }
        if (fd < 0) {
            // ELOOP: a link; ENOTDIR: a file (or a link, with O_PATH).
            SetLastError(errno == ELOOP || errno == ENOTDIR ? ERR_ACCESS_DENIED
                         : errno == ENOENT                   ? ERR_PATH_NOT_FOUND
                                                             : ErrorFromErrno(errno));
            return -1;
        }
        return fd;
    }

    // The directory holding the last component, or the last component
    // itself when `whole`.
    Fd Walk(std::span<const std::string> components, bool whole, bool make) {
        Fd at(Sys().openat(root.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
        if (at.get() < 0) {
            SetLastError(ErrorFromErrno(errno));
            return Fd();
        }
        const std::size_t count = whole ? components.size() : components.size() - 1;
        for (std::size_t i = 0; i < count; ++i) {
            Fd next(EnterDirectory(at.get(), components[i], make));
            if (next.get() < 0)
                return Fd();
            at = std::move(next);
        }
        return at;
    }

    // The directory the components name, opened as Walk opens it; the last
    // one asked for stays open, since an archive's entries come directory
    // by directory. Borrowed: valid until the next call.
    int Directory(std::span<const std::string> components, bool make) {
        if (lastDirectory.get() >= 0 && std::equal(components.begin(), components.end(), lastPath.begin(),
                                                   lastPath.end()))
            return lastDirectory.get();
        lastDirectory = Walk(components, true, make);
        lastPath.assign(components.begin(), components.end());
        struct stat st;
        if (lastDirectory.get() >= 0 && Sys().fstat(lastDirectory.get(), &st) != 0)
            lastDirectory.Reset(-1);
        else
            lastKey = {st.st_dev, st.st_ino};
        return lastDirectory.get();
    }

    Fd lastDirectory;
    std::vector<std::string> lastPath;
    std::pair<dev_t, ino_t> lastKey{};  // the device and inode of lastDirectory
};

ExtractionRoot::ExtractionRoot() = default;
ExtractionRoot::~ExtractionRoot() = default;
ExtractionRoot::ExtractionRoot(ExtractionRoot&&) noexcept = default;
ExtractionRoot& ExtractionRoot::operator=(ExtractionRoot&&) noexcept = default;

ExtractionRoot ExtractionRoot::Open(std::string_view directory) {
    ExtractionRoot opened;
    Fd fd(OpenDirectoryChecked(HostPath(directory)));
    if (fd.get() < 0)
        return opened;
    opened.impl_ = std::make_unique<Impl>();
    opened.impl_->root = std::move(fd);
    return opened;
}

ExtractionRoot::operator bool() const { return impl_ != nullptr; }

int ExtractionRoot::ParentOf(std::span<const std::string> components, bool make) {
    if (!impl_ || !ValidComponents(components)) {
        SetLastError(ERR_INVALID_PARAMETER);
        return -1;
    }
    return impl_->Directory(components.first(components.size() - 1), make);
}

bool ExtractionRoot::MakeDirectories(std::span<const std::string> components) {
    if (!impl_ || !ValidComponents(components)) {
        SetLastError(ERR_INVALID_PARAMETER);
        return false;
    }
    return impl_->Walk(components, true, true).get() >= 0;
}

File ExtractionRoot::CreateFile(std::span<const std::string> components, unsigned mode) {
    const int dir = ParentOf(components, true);
    if (dir < 0)
        return File();
    const std::string name = impl_->Spell(dir, components.back(), true);
    struct stat st;
    // A new file only: what is at the name is never opened for writing (a
    // hard link there would carry the content and the mode to its other
    // name), but replaced by a file made beside it. A link at the name is
    // refused, never written through.
    int fd = OpenRegularAt(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode, &st);
    if (fd < 0 && GetLastError() == ERR_FILE_EXISTS) {
        struct stat there;
        if (Sys().fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
            SetLastError(ErrorFromErrno(errno));
            return File();
        }
        if (!S_ISREG(there.st_mode)) {
            SetLastError(ERR_ACCESS_DENIED);
            return File();
        }
        fd = ReplaceWithNewAt(dir, name.c_str(), mode, &st);
    }
    if (fd < 0)
        return File();
    // The mode exactly, not reduced by the umask.
    if ((st.st_mode & 07777) != (mode & 07777) && Sys().fchmod(fd, mode & 07777) != 0) {
        SetLastError(ErrorFromErrno(errno));
        Sys().close(fd);
        return File();
    }
    return File(fd, false);
}

bool ExtractionRoot::CreateLink(std::span<const std::string> components, std::string_view target) {
    if (target.empty() || target.size() > kMaxLinkTarget || target.find('\0') != std::string_view::npos) {
        SetLastError(ERR_INVALID_PARAMETER);
        return false;
    }
    const int dir = ParentOf(components, true);
    if (dir < 0)
        return false;
    const std::string name = impl_->Spell(dir, components.back());
    struct stat st;
    if (Sys().fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) {
            SetLastError(ERR_ACCESS_DENIED);
            return false;
        }
        // Written over as a file is: the name is removed, never followed.
        if (Sys().unlinkat(dir, name.c_str(), 0) != 0) {
            SetLastError(ErrorFromErrno(errno));
            return false;
        }
    }
    if (Sys().symlinkat(std::string(target).c_str(), dir, name.c_str()) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    return true;
}

bool ExtractionRoot::RemoveFile(std::span<const std::string> components) {
    const int dir = ParentOf(components, false);
    if (dir < 0)
        return false;
    const std::string name = impl_->Spell(dir, components.back(), true);
    struct stat st {};
    if (Sys().fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode) ||
        Sys().unlinkat(dir, name.c_str(), 0) != 0) {
        SetLastError(S_ISDIR(st.st_mode) ? ERR_ACCESS_DENIED : ErrorFromErrno(errno));
        return false;
    }
    return true;
}

bool ExtractionRoot::SetTimes(std::span<const std::string> components, std::int64_t seconds) {
    const int dir = ParentOf(components, false);
    if (dir < 0)
        return false;
    const std::string name = impl_->Spell(dir, components.back());
    const struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    if (Sys().utimensat(dir, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    return true;
}

}  // namespace platform

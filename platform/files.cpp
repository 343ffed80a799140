#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/errors.h"
#include "platform/file_internal.h"
#include "platform/paths.h"
#include "platform/syscalls.h"

namespace platform {
namespace {

constexpr std::size_t kLineBufferSize = 4096;

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && EqualsNoCase(s.substr(s.size() - suffix.size()), suffix);
}

// The product's programs and scripts are known by their extension: they
// get execute bits, other files do not.
mode_t CreationMode(std::string_view path) {
    if (EndsWithNoCase(path, ".exe") || EndsWithNoCase(path, ".bat") || EndsWithNoCase(path, ".cmd"))
        return 0755;
    return 0644;
}

// The last component; "." when the path ends in a separator, so that the
// directory itself is what is opened (and refused).
std::string BaseName(const std::string& host) {
    std::size_t slash = host.find_last_of('/');
    std::string name = slash == std::string::npos ? host : host.substr(slash + 1);
    return name.empty() ? "." : name;
}

// A file in a sticky shared directory (a TEMP everyone may write to) that
// neither we nor the directory's owner own was planted there by a third
// user: writing into it would hand them what we write.
bool PlantedInSharedDirectory(const struct stat& dir, const struct stat& file) {
    bool shared = (dir.st_mode & S_ISVTX) && (dir.st_mode & (S_IWGRP | S_IWOTH));
    return shared && file.st_uid != geteuid() && file.st_uid != dir.st_uid;
}

// A directory missing on the way is "path not found"; "file not found"
// means that only the last component is missing.
void SetErrorForPath(int err, const std::string& host) {
    if (err == ENOENT) {
        struct stat st;
        if (Sys().stat(ParentDirectory(host).c_str(), &st) != 0) {
            SetLastError(ERR_PATH_NOT_FOUND);
            return;
        }
    }
    SetLastError(ErrorFromErrno(err));
}

void SetErrorForDirectory(int err) {
    SetLastError(err == ENOENT || err == ENOTDIR ? ERR_PATH_NOT_FOUND : ErrorFromErrno(err));
}

bool IsCreating(OpenMode mode) { return mode != OpenMode::Read && mode != OpenMode::ReadWrite; }

int OpenFlags(OpenMode mode) {
    switch (mode) {
    case OpenMode::Read: return O_RDONLY;
    case OpenMode::ReadWrite: return O_RDWR;
    // Truncated only once the file is known to be one we may write.
    case OpenMode::CreateTruncate: return O_RDWR | O_CREAT;
    case OpenMode::CreateNew: return O_RDWR | O_CREAT | O_EXCL;
    case OpenMode::Append: return O_WRONLY | O_CREAT | O_APPEND;
    }
    return O_RDONLY;
}

// Opens the directory `dir` (O_PATH) one component at a time, so that a
// link to a directory is followed only where no other user could have
// planted it: a link on the way that sits in a directory another user may
// write fails with ERR_ACCESS_DENIED, as a link at a file's own name does.
}  // namespace

int OpenDirectoryChecked(const std::string& dir) {
    // With no link anywhere on the way there is nothing the walk below could
    // refuse: one call opens the directory. A path with a link (refused
    // outright here), a kernel without openat2 and every failure take the
    // walk, which also says what went wrong.
    int direct = Sys().openat2(AT_FDCWD, dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC,
                               RESOLVE_NO_SYMLINKS);
    if (direct >= 0)
        return direct;
    // A missing directory (or a file on the way) is missing for the walk
    // too, link or not: a link is refused with ELOOP, never ENOENT.
    if (errno == ENOENT || errno == ENOTDIR) {
        SetErrorForDirectory(errno);
        return -1;
    }
    int fd = Sys().open(!dir.empty() && dir.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) {
        SetErrorForDirectory(errno);
        return -1;
    }
    for (std::size_t at = 0; at < dir.size();) {
        std::size_t end = std::min(dir.find('/', at), dir.size());
        const std::string name = dir.substr(at, end - at);
        at = end + 1;
        if (name.empty() || name == ".")
            continue;
        struct stat holder;
        if (Sys().fstat(fd, &holder) != 0) {
            SetLastError(ErrorFromErrno(errno));
            Sys().close(fd);
            return -1;
        }
        const bool noLinks = OthersMayWrite(holder);
        int next = Sys().openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | (noLinks ? O_NOFOLLOW : 0), 0);
        if (next < 0) {
            const int err = errno;
            struct stat link;
            const bool planted =
                noLinks && Sys().fstatat(fd, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode);
            Sys().close(fd);
            if (planted)
                SetLastError(ERR_ACCESS_DENIED);
            else
                SetErrorForDirectory(err);
            return -1;
        }
        Sys().close(fd);
        fd = next;
    }
    return fd;
}

namespace {

}  // namespace

Parent::Parent(const std::string& host) {
    std::string path = host;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    name_ = BaseName(path);
    fd_ = OpenDirectoryChecked(ParentDirectory(path));
}

Parent::~Parent() {
    if (fd_ >= 0)
        Sys().close(fd_);
}

namespace {

// A file that another user may have put at the name, or one with a second
// name somewhere (a hard link planted in a directory we write to), is never
// opened for writing: what is written, and the mode set, would reach the
// other name's file.
bool MustNotOpenExisting(int dirFd, const struct stat& dir, const char* name) {
    struct stat there;
    return OthersMayWrite(dir) || (Sys().fstatat(dirFd, name, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
                                   S_ISREG(there.st_mode) && there.st_nlink > 1);
}

// CreateTruncate where the file there must not be opened: a new file made
// with O_EXCL, or, when a regular file holds the name, one made beside it
// and renamed over it. A link or anything else at the name is refused
// (ERR_ACCESS_DENIED), as is another user's file in a sticky shared
// directory.
int CreateAsNewAt(int dirFd, const struct stat& dir, const char* name, mode_t mode, struct stat* st) {
    int fd = OpenRegularAt(dirFd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode, st);
    if (fd >= 0 || GetLastError() != ERR_FILE_EXISTS)
        return fd;
    struct stat there;
    if (Sys().fstatat(dirFd, name, &there, AT_SYMLINK_NOFOLLOW) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return -1;
    }
    if (!S_ISREG(there.st_mode) || PlantedInSharedDirectory(dir, there)) {
        SetLastError(ERR_ACCESS_DENIED);
        return -1;
    }
    return ReplaceWithNewAt(dirFd, name, mode, st);
}

// Append where the file there must not be opened as it is: a new file, or
// an existing one only when it has one name and is ours. What is appended
// would otherwise reach a second name's file, or one another user put in
// the directory.
int AppendToOwnFileAt(int dirFd, const struct stat& dir, const char* name, mode_t mode, struct stat* st) {
    int fd = OpenRegularAt(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode, st);
    if (fd >= 0 || GetLastError() != ERR_FILE_EXISTS)
        return fd;
    fd = OpenRegularAt(dirFd, name, O_WRONLY | O_APPEND | O_NOFOLLOW, mode, st);
    if (fd >= 0 && (st->st_nlink > 1 || (OthersMayWrite(dir) && st->st_uid != ::geteuid()))) {
        Sys().close(fd);
        SetLastError(ERR_ACCESS_DENIED);
        return -1;
    }
    return fd;
}

}  // namespace

int ReplaceWithNewAt(int dirFd, const char* name, mode_t mode, struct stat* st) {
    const std::string base = name;
    // A name near the longest a directory takes leaves no room for the
    // temporary's decoration.
    const std::string stem = base.size() > 200 ? std::string("upvelor") : base;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp = "." + stem + "." + std::to_string(getpid()) + "." + std::to_string(attempt) + ".new";
        const int fd = OpenRegularAt(dirFd, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode, st);
        if (fd < 0 && GetLastError() == ERR_FILE_EXISTS)
            continue;
        if (fd < 0)
            return -1;
        if (Sys().renameat(dirFd, temp.c_str(), dirFd, name) != 0) {
            const int err = errno;
            Sys().unlinkat(dirFd, temp.c_str(), 0);
            Sys().close(fd);
            SetLastError(ErrorFromErrno(err));
            return -1;
        }
        return fd;
    }
    SetLastError(ERR_FILE_EXISTS);
    return -1;
}

namespace {

// The descriptor of the file `host`, opened with every check File::Open
// promises but the in-use question; -1 with the last error set.
int OpenChecked(const std::string& host, OpenMode mode, mode_t creationMode, struct stat* st) {
    int dirFd = OpenDirectoryChecked(ParentDirectory(host));
    if (dirFd < 0)
        return -1;
    struct stat dir;
    int flags = OpenFlags(mode);
    if (Sys().fstat(dirFd, &dir) != 0) {
        SetLastError(ErrorFromErrno(errno));
        Sys().close(dirFd);
        return -1;
    }
    if (IsCreating(mode) || OthersMayWrite(dir))
        flags |= O_NOFOLLOW;
    const std::string name = BaseName(host);
    int fd = -1;
    if (mode == OpenMode::CreateTruncate && MustNotOpenExisting(dirFd, dir, name.c_str()))
        fd = CreateAsNewAt(dirFd, dir, name.c_str(), creationMode, st);
    else if (mode == OpenMode::Append && MustNotOpenExisting(dirFd, dir, name.c_str()))
        fd = AppendToOwnFileAt(dirFd, dir, name.c_str(), creationMode, st);
    else
        fd = OpenRegularAt(dirFd, name.c_str(), flags, creationMode, st);
    Sys().close(dirFd);
    if (fd < 0)
        return -1;
    if (IsCreating(mode) && PlantedInSharedDirectory(dir, *st)) {
        Sys().close(fd);
        SetLastError(ERR_ACCESS_DENIED);
        return -1;
    }
    if (mode == OpenMode::CreateTruncate && st->st_size > 0 && Sys().ftruncate(fd, 0) != 0) {
        SetLastError(ErrorFromErrno(errno));
        Sys().close(fd);
        return -1;
    }
    return fd;
}

bool Unlink(const Parent& parent, const std::string& host) {
    if (Sys().unlinkat(parent.fd(), parent.name(), 0) != 0) {
        SetErrorForPath(errno, host);
        return false;
    }
    return true;
}

bool Delete(std::string_view path, bool askInUse) {
    std::string host = HostPath(path);
    Parent parent(host);
    if (!parent.IsOpen())
        return false;
    struct stat st;
    if (!parent.IsName() || (Sys().fstatat(parent.fd(), parent.name(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                             (S_ISDIR(st.st_mode) || (askInUse && OtherProcessHolds(st, host))))) {
        SetLastError(ERR_ACCESS_DENIED);
        return false;
    }
    return Unlink(parent, host);
}

}  // namespace

bool OthersMayWrite(const struct stat& dir) {
    return (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (dir.st_uid != 0 && dir.st_uid != geteuid());
}

std::string ParentDirectory(const std::string& host) {
    std::size_t slash = host.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : host.substr(0, slash);
}

int OpenRegularAt(int dirFd, const char* name, int flags, mode_t mode, struct stat* st) {
    int fd = Sys().openat(dirFd, name, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) {
        // ENXIO: a FIFO without a reader, opened for writing only.
        SetLastError(errno == ENXIO ? ERR_ACCESS_DENIED : ErrorFromErrno(errno));
        return -1;
    }
    if (Sys().fstat(fd, st) != 0) {
        SetLastError(ErrorFromErrno(errno));
        Sys().close(fd);
        return -1;
    }
    if (!S_ISREG(st->st_mode)) {
        SetLastError(ERR_ACCESS_DENIED);
        Sys().close(fd);
        return -1;
    }
    // O_NONBLOCK stays: it means nothing for a regular file's reads and
    // writes, and clearing it cost two calls per file opened.
    return fd;
}

File::~File() { Close(); }

File::File(File&& other) noexcept
    : fd_(other.fd_), append_(other.append_), buffer_(std::move(other.buffer_)), bufferPos_(other.bufferPos_) {
    other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        append_ = other.append_;
        buffer_ = std::move(other.buffer_);
        bufferPos_ = other.bufferPos_;
        other.fd_ = -1;
    }
    return *this;
}

File File::Open(std::string_view path, OpenMode mode) {
    const bool creating = mode != OpenMode::Read && mode != OpenMode::ReadWrite;
    std::string host = creating ? HostPathForNewName(path) : HostPath(path);
    struct stat st;
    int fd = OpenChecked(host, mode, CreationMode(path), &st);
    if (fd < 0)
        return File();
    if (mode == OpenMode::ReadWrite && OtherProcessHolds(st, host)) {
        Sys().close(fd);
        SetLastError(ERR_SHARING_VIOLATION);
        return File();
    }
    return File(fd, mode == OpenMode::Append);
}

void File::DropBuffer() {
    if (bufferPos_ < buffer_.size())
        Sys().lseek(fd_, -static_cast<off_t>(buffer_.size() - bufferPos_), SEEK_CUR);
    buffer_.clear();
    bufferPos_ = 0;
}

std::size_t File::Read(void* buf, std::size_t size) {
    if (fd_ < 0)
        return 0;
    DropBuffer();
    std::size_t done = 0;
    auto* out = static_cast<char*>(buf);
    while (done < size) {
        ssize_t n = Sys().read(fd_, out + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            SetLastError(ErrorFromErrno(errno));
            break;
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

bool File::Write(const void* buf, std::size_t size) {
    if (fd_ < 0) {
        SetLastError(ERR_INVALID_PARAMETER);
        return false;
    }
    DropBuffer();
    const auto* in = static_cast<const char*>(buf);
    while (size > 0) {
        ssize_t n = Sys().write(fd_, in, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            SetLastError(ErrorFromErrno(errno));
            return false;
        }
        if (n == 0) {
            SetLastError(ERR_DISK_FULL);
            return false;
        }
        in += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool File::FillBuffer() {
    buffer_.resize(kLineBufferSize);
    bufferPos_ = 0;
    ssize_t n;
    do
        n = Sys().read(fd_, buffer_.data(), buffer_.size());
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
        if (n < 0)
            SetLastError(ErrorFromErrno(errno));
        buffer_.clear();
        return false;
    }
    buffer_.resize(static_cast<std::size_t>(n));
    return true;
}

bool File::ReadLine(std::string& line, std::size_t maxChars) {
    line.clear();
    if (fd_ < 0 || maxChars < 2)
        return false;
    while (line.size() < maxChars - 1) {
        if (bufferPos_ >= buffer_.size() && !FillBuffer())
            break;
        char c = buffer_[bufferPos_++];
        line += c;
        if (c == '\n')
            break;
    }
    return !line.empty();
}

bool File::Seek(std::int64_t offset, SeekFrom from) {
    if (fd_ < 0)
        return false;
    DropBuffer();
    int whence = from == SeekFrom::Begin ? SEEK_SET : from == SeekFrom::Current ? SEEK_CUR : SEEK_END;
    if (Sys().lseek(fd_, offset, whence) < 0) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    return true;
}

std::int64_t File::Tell() {
    if (fd_ < 0)
        return -1;
    off_t pos = Sys().lseek(fd_, 0, SEEK_CUR);
    if (pos < 0)
        return -1;
    return pos - static_cast<off_t>(buffer_.size() - bufferPos_);
}

std::optional<unsigned> File::Permissions() {
    struct stat st;
    if (fd_ < 0) {
        SetLastError(ERR_INVALID_PARAMETER);
        return std::nullopt;
    }
    if (Sys().fstat(fd_, &st) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return std::nullopt;
    }
    return static_cast<unsigned>(st.st_mode & 07777);
}

std::int64_t File::Size() {
    struct stat st;
    if (fd_ < 0 || Sys().fstat(fd_, &st) != 0)
        return -1;
    return st.st_size;
}

bool File::SetPermissions(unsigned mode) {
    if (fd_ < 0) {
        SetLastError(ERR_INVALID_PARAMETER);
        return false;
    }
    if (Sys().fchmod(fd_, static_cast<mode_t>(mode & 0777)) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    return true;
}

bool File::SetOwnerAndPermissions(std::uint32_t uid, std::uint32_t gid, unsigned permissions) {
    if (fd_ < 0) {
        SetLastError(ERR_INVALID_PARAMETER);
        return false;
    }
    return ApplyOwnerAndPermissions(fd_, uid, gid, permissions);
}

bool File::SetTimes(std::int64_t seconds) {
    if (fd_ < 0) {
        SetLastError(ERR_INVALID_PARAMETER);
        return false;
    }
    const struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    if (Sys().futimens(fd_, times) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    return true;
}

bool File::Truncate(std::int64_t size) {
    if (fd_ < 0 || size < 0) {
        SetLastError(ERR_INVALID_PARAMETER);
        return false;
    }
    DropBuffer();
    int rc;
    do
        rc = Sys().ftruncate(fd_, static_cast<off_t>(size));
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    return true;
}

bool File::Flush() {
    if (fd_ < 0)
        return false;
    if (Sys().fsync(fd_) != 0 && errno != EINVAL) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    return true;
}

void File::Close() {
    if (fd_ >= 0)
        Sys().close(fd_);
    fd_ = -1;
    buffer_.clear();
    bufferPos_ = 0;
}

bool DeleteFile(std::string_view path) { return Delete(path, true); }

bool DeleteOwnFile(std::string_view path) { return Delete(path, false); }

namespace {

// MoveFile moves a file to another file system by copying it and deleting
// the source. The copy reaches the disk before the source goes, so that a
// crash leaves at least one whole file; a source that cannot be deleted (in
// use) is not moved, and its copy goes again.
enum class AtTarget { Refuse, Replace };
bool Move(std::string_view from, std::string_view to, bool acrossFileSystems, AtTarget atTarget = AtTarget::Refuse);

bool MoveAcrossFileSystems(const std::string& src, const std::string& dst) {
    // Copied under another name first: `dst` never holds a part of the file,
    // whenever the copy stops.
    const std::string part = dst + ".part";
    (void)DeleteOwnFile(part);
    if (!CopyFile(src, part, true))
        return false;
    bool flushed = false;
    {
        File copy = File::Open(part, OpenMode::Read);
        flushed = copy && copy.Flush();
    }
    if (flushed && Move(part, dst, false) && DeleteFile(src))
        return true;
    // The original stays where it was (in use, or the move failed): no copy
    // of it is left behind.
    const std::uint32_t error = GetLastError();
    (void)DeleteOwnFile(part);
    struct stat st;
    if (Sys().stat(src.c_str(), &st) == 0)
        (void)DeleteOwnFile(dst);
    SetLastError(error);
    return false;
}

// MoveFile; a move to another file system copies only when allowed
// (ERR_NOT_SAME_DEVICE otherwise). With AtTarget::Replace an existing
// regular file at `to` that no other process holds is replaced.
bool Move(std::string_view from, std::string_view to, bool acrossFileSystems, AtTarget atTarget) {
    std::string src = HostPath(from);
    std::string dst = HostPathForNewName(to);
    Parent srcParent(src);
    if (!srcParent.IsOpen())
        return false;
    struct stat source;
    if (!srcParent.IsName()) {
        SetLastError(ERR_ACCESS_DENIED);
        return false;
    }
    if (Sys().fstatat(srcParent.fd(), srcParent.name(), &source, AT_SYMLINK_NOFOLLOW) != 0) {
        SetErrorForPath(errno, src);
        return false;
    }
    struct stat st;
    Parent dstParent(dst);
    if (!dstParent.IsOpen())
        return false;
    if (!dstParent.IsName()) {
        SetLastError(ERR_ALREADY_EXISTS);
        return false;
    }
    if (Sys().fstatat(dstParent.fd(), dstParent.name(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (atTarget == AtTarget::Refuse) {
            SetLastError(ERR_ALREADY_EXISTS);
            return false;
        }
        if (!(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) || OtherProcessHolds(st, dst)) {
            SetLastError(ERR_ACCESS_DENIED);
            return false;
        }
    }
    if (Sys().renameat(srcParent.fd(), srcParent.name(), dstParent.fd(), dstParent.name()) != 0) {
        if (errno == EXDEV && acrossFileSystems && S_ISREG(source.st_mode))
            return MoveAcrossFileSystems(src, dst);
        SetErrorForPath(errno, dst);
        return false;
    }
    return true;
}

}  // namespace

bool MoveFile(std::string_view from, std::string_view to) { return Move(from, to, true); }

bool CopyFileContent(std::string_view from, std::string_view to, bool failIfExists, bool exactly) {
    File in = File::Open(from, OpenMode::Read);
    struct stat source;
    if (!in || Sys().fstat(in.fd_, &source) != 0)
        return false;
    struct stat st;
    // Only its owner reads the copy until it is whole and has its own mode.
    const std::string target = HostPathForNewName(to);
    File out(OpenChecked(target, failIfExists ? OpenMode::CreateNew : OpenMode::CreateTruncate, 0600, &st), false);
    if (!out)
        return false;
    std::vector<char> buf(1 << 16);
    for (;;) {
        std::uint32_t before = GetLastError();
        SetLastError(ERR_SUCCESS);
        std::size_t n = in.Read(buf.data(), buf.size());
        if (n == 0) {
            if (GetLastError() != ERR_SUCCESS)
                return false;
            SetLastError(before);
            break;
        }
        if (!out.Write(buf.data(), n))
            return false;
    }
    // On the descriptor: a name can be swapped between close and chmod.
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (exactly) {
        mode_t mode = source.st_mode & 07777;
        struct stat dir;
        const int dirFd = OpenDirectoryChecked(ParentDirectory(target));
        const bool rootDirectory = dirFd >= 0 && Sys().fstat(dirFd, &dir) == 0 && dir.st_uid == 0;
        if (dirFd >= 0)
            Sys().close(dirFd);
        if (!rootDirectory)
            mode &= ~(S_ISUID | S_ISGID);
        if (!ApplyOwnerAndPermissions(out.fd_, source.st_uid, source.st_gid, mode))
            return false;
    } else {
        mode_t mode = source.st_mode & 07777 & ~(S_ISUID | S_ISGID);
        if (CreationMode(to) & S_IXUSR)
            mode |= (mode & 0444) >> 2;
        if (Sys().fchmod(out.fd_, mode) != 0) {
            SetLastError(ErrorFromErrno(errno));
            return false;
        }
    }
    if (Sys().futimens(out.fd_, times) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    return true;
}

bool CopyFile(std::string_view from, std::string_view to, bool failIfExists) {
    return CopyFileContent(from, to, failIfExists, false);
}

bool CopyFileExactly(std::string_view from, std::string_view to) { return CopyFileContent(from, to, true, true); }

namespace {

// Gives `from` the permission bits a file newly created as `to` gets. Only
// a file of our own with no other name, in a directory nobody else may
// write, is changed in place (ERR_ACCESS_DENIED otherwise): another user
// could have put a hard link to a file of root's at the name, and the mode
// would land on that file.
bool SetCreationModeFor(std::string_view from, std::string_view to) {
    const Parent parent(HostPath(from));
    if (!parent.IsOpen())
        return false;
    struct stat dir, st;
    if (Sys().fstat(parent.fd(), &dir) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    if (OthersMayWrite(dir) || !parent.IsName()) {
        SetLastError(ERR_ACCESS_DENIED);
        return false;
    }
    const int fd = OpenRegularAt(parent.fd(), parent.name(), O_RDONLY | O_NOFOLLOW, 0, &st);
    if (fd < 0)
        return false;
    if (st.st_nlink != 1 || st.st_uid != geteuid()) {
        Sys().close(fd);
        SetLastError(ERR_ACCESS_DENIED);
        return false;
    }
    // umask can only be read by setting it; the process has one thread.
    const mode_t mask = umask(0);
    umask(mask);
    const int rc = Sys().fchmod(fd, CreationMode(to) & ~mask);
    const int err = errno;
    Sys().close(fd);
    if (rc != 0) {
        SetLastError(ErrorFromErrno(err));
        return false;
    }
    return true;
}

}  // namespace

// Across file systems the caller copies: the copy needs no flush of its
// own, the pass syncs once at its end.
bool MoveFileAsNew(std::string_view from, std::string_view to) {
    return SetCreationModeFor(from, to) && Move(from, to, false);
}

bool ReplaceFile(std::string_view from, std::string_view to) { return Move(from, to, false, AtTarget::Replace); }

bool ReplaceFileAsNew(std::string_view from, std::string_view to) {
    return SetCreationModeFor(from, to) && Move(from, to, false, AtTarget::Replace);
}

bool CopyFileTimes(std::string_view from, std::string_view to) {
    struct stat source, target;
    int in = OpenChecked(HostPath(from), OpenMode::Read, 0, &source);
    if (in < 0)
        return false;
    Sys().close(in);
    int out = OpenChecked(HostPath(to), OpenMode::Read, 0, &target);
    if (out < 0)
        return false;
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    const int rc = Sys().futimens(out, times);
    const int err = errno;
    Sys().close(out);
    if (rc != 0) {
        SetLastError(ErrorFromErrno(err));
        return false;
    }
    return true;
}

bool SyncFileSystem(std::string_view directory) {
    int fd = Sys().open(HostPath(directory).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) {
        SetErrorForDirectory(errno);
        return false;
    }
    const int rc = Sys().syncfs(fd);
    const int err = errno;
    Sys().close(fd);
    if (rc != 0) {
        SetLastError(ErrorFromErrno(err));
        return false;
    }
    return true;
}

bool CreateDirectory(std::string_view path, unsigned mode) {
    std::string host = HostPath(path);
    Parent parent(host);
    if (!parent.IsOpen())
        return false;
    if (!parent.IsName()) {
        SetLastError(ERR_ALREADY_EXISTS);  // the root, or a directory named by "." or ".."
        return false;
    }
    if (Sys().mkdirat(parent.fd(), parent.name(), static_cast<mode_t>(mode & 0777)) != 0) {
        if (errno == EEXIST)
            SetLastError(ERR_ALREADY_EXISTS);
        else
            SetErrorForPath(errno, host);
        return false;
    }
    return true;
}

bool RemoveDirectory(std::string_view path) {
    std::string host = HostPath(path);
    Parent parent(host);
    if (!parent.IsOpen())
        return false;
    if (!parent.IsName()) {
        SetLastError(ERR_ACCESS_DENIED);
        return false;
    }
    if (Sys().unlinkat(parent.fd(), parent.name(), AT_REMOVEDIR) != 0) {
        SetErrorForPath(errno, host);
        return false;
    }
    return true;
}

bool SetCurrentDirectory(std::string_view path) {
    if (path.empty()) {
        // No directory has an empty name (chdir("") fails the same way).
        SetLastError(ERR_PATH_NOT_FOUND);
        return false;
    }
    std::string host = HostPath(path);
    if (Sys().chdir(host.c_str()) != 0) {
        SetErrorForPath(errno, host);
        return false;
    }
    NoteWorkingDirectory(std::move(host));
    return true;
}

std::string GetCurrentDirectory() { return CurrentWorkingDirectory(); }

bool IsDirectory(std::string_view path) {
    struct stat st;
    return Sys().stat(HostPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsSameFile(std::string_view a, std::string_view b) {
    struct stat sa, sb;
    return Sys().stat(HostPath(a).c_str(), &sa) == 0 && Sys().stat(HostPath(b).c_str(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string CreatePrivateDirectory(std::string_view parent, std::string_view prefix) {
    constexpr std::size_t kMaxPrefix = 64;
    if (prefix.empty() || prefix.size() > kMaxPrefix || prefix == "." || prefix == ".." ||
        std::any_of(prefix.begin(), prefix.end(), [](char c) { return IsSeparator(c) || c == '\0'; })) {
        SetLastError(ERR_INVALID_PARAMETER);
        return std::string();
    }
    std::string path = HostPath(parent);
    if (path.empty() || path.back() != '/')
        path += '/';
    path.append(prefix).append("XXXXXX");
    if (!Sys().mkdtemp(path.data())) {
        SetErrorForDirectory(errno);
        return std::string();
    }
    // mkdtemp made it 0700 and ours; say so only once seen.
    struct stat st;
    if (Sys().lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0) {
        SetLastError(ERR_ACCESS_DENIED);
        return std::string();
    }
    return path;
}

bool GetFileOwner(std::string_view path, FileOwner* owner) {
    std::string host = HostPath(path);
    struct stat st;
    if (Sys().lstat(host.c_str(), &st) != 0) {
        SetErrorForPath(errno, host);
        return false;
    }
    owner->uid = st.st_uid;
    owner->isRoot = st.st_uid == 0;
    owner->isCurrentUser = st.st_uid == geteuid();
    owner->othersMayWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    owner->isDirectory = S_ISDIR(st.st_mode);
    owner->mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    return true;
}

bool IsSecureDirectoryChain(std::string_view path) {
    std::string host = HostPath(path);
    char* real = realpath(host.c_str(), nullptr);
    if (!real) {
        SetErrorForPath(errno, host);
        return false;
    }
    std::string dir = real;
    std::free(real);
    const uid_t self = geteuid();
    for (;;) {
        struct stat st;
        if (Sys().lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            SetLastError(ERR_ACCESS_DENIED);
            return false;
        }
        const bool ownerTrusted = st.st_uid == 0 || st.st_uid == self;
        const bool othersMayWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (!ownerTrusted || (othersMayWrite && !(st.st_mode & S_ISVTX))) {
            SetLastError(ERR_ACCESS_DENIED);
            return false;
        }
        if (dir == "/")
            return true;
        dir = ParentDirectory(dir);
    }
}

bool DeleteFileIfSame(std::string_view path, const File& file) {
    std::string host = HostPath(path);
    struct stat named, open;
    if (file.fd_ < 0 || Sys().fstat(file.fd_, &open) != 0) {
        SetLastError(ERR_INVALID_PARAMETER);
        return false;
    }
    Parent parent(host);
    if (!parent.IsOpen())
        return false;
    if (Sys().fstatat(parent.fd(), parent.name(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        SetErrorForPath(errno, host);
        return false;
    }
    if (named.st_dev != open.st_dev || named.st_ino != open.st_ino) {
        SetLastError(ERR_ACCESS_DENIED);
        return false;
    }
    return Unlink(parent, host);
}

}  // namespace platform

#include "platform/whole_file.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/file_internal.h"
#include "platform/file_mode.h"
#include "platform/files.h"
#include "platform/syscalls.h"

namespace platform {
namespace {

// Closes a descriptor of the syscall table when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool IsOpen() const { return fd_ >= 0; }
    void Close() {
        if (fd_ >= 0)
            Sys().close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

bool FailWithErrno(int err) {
    SetLastError(ErrorFromErrno(err));
    return false;
}

// Reads until end of file or until more than `limit` bytes arrived.
// A success leaves the last error as it was.
bool ReadAll(File& file, std::uint64_t limit, std::string& out) {
    const std::uint32_t before = GetLastError();
    char chunk[65536];
    for (;;) {
        SetLastError(ERR_SUCCESS);
        const std::size_t n = file.Read(chunk, sizeof chunk);
        if (n == 0) {
            if (GetLastError() != ERR_SUCCESS)
                return false;
            SetLastError(before);
            return true;
        }
        if (n > limit - out.size()) {
            SetLastError(ERR_FILE_TOO_LARGE);
            return false;
        }
        out.append(chunk, n);
    }
}

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = Sys().write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return FailWithErrno(errno);
        if (n == 0) {
            SetLastError(ERR_DISK_FULL);
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// What the new file takes over from the one it replaces.
struct Kept {
    mode_t mode = 0644;
    std::uint32_t uid = kKeepOwner;
    std::uint32_t gid = kKeepOwner;
};

// The owner, group and permission bits of the regular file at `name`, read
// from the file itself once opened (never a second look by name, which its
// directory's owner could have re-pointed), without set-user-ID,
// set-group-ID or sticky bits: whoever could write the old file must not
// get a privileged program out of the rewrite. A missing name, or a link
// (replaced, never followed), gives a new file's 0644 and our ownership; a
// directory in the way is refused.
std::optional<Kept> KeptFromReplaced(int dirFd, const std::string& name) {
    struct stat st;
    if (Sys().fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode))
        return Kept();
    if (S_ISDIR(st.st_mode)) {
        SetLastError(ERR_ACCESS_DENIED);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode))
        return Kept();
    Fd file(OpenRegularAt(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW, 0, &st));
    if (!file.IsOpen())
        return std::nullopt;
    return Kept{static_cast<mode_t>(st.st_mode & 0777), st.st_uid, st.st_gid};
}

// Creates the temporary beside the file, readable by us alone until it is
// whole; -1 with the last error set.
int CreateTemporary(int dirFd, const std::string& name, std::string& temp) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = "." + name + "." + std::to_string(getpid()) + "." + std::to_string(attempt) + ".tmp";
        int fd = Sys().openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST) {
            SetLastError(errno == ENOENT ? ERR_PATH_NOT_FOUND : ErrorFromErrno(errno));
            return -1;
        }
    }
    SetLastError(ERR_FILE_EXISTS);
    return -1;
}

bool FillTemporary(int fd, std::span<const std::string_view> pieces, const Kept& kept, Durability durability) {
    for (std::string_view piece : pieces)
        if (!WriteAll(fd, piece))
            return false;
    if (!ApplyOwnerAndPermissions(fd, kept.uid, kept.gid, kept.mode))
        return false;
    if (durability == Durability::Synced && Sys().fsync(fd) != 0)
        return FailWithErrno(errno);
    return true;
}

// Some file systems refuse to sync a directory; the rename stands anyway.
void SyncDirectory(int dirFd) {
    Fd fd(Sys().openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (fd.IsOpen())
        Sys().fsync(fd.get());
}

}  // namespace

std::optional<std::string> ReadWholeFile(const std::string& hostPath, std::uint64_t limit) {
    // Opened as every file is read: a regular file only (a FIFO never
    // blocks), no link that another user could have planted on the way.
    File file = File::Open(hostPath, OpenMode::Read);
    if (!file)
        return std::nullopt;
    const std::int64_t size = file.Size();
    if (size < 0)
        return std::nullopt;
    if (static_cast<std::uint64_t>(size) > limit) {
        SetLastError(ERR_FILE_TOO_LARGE);
        return std::nullopt;
    }
    try {
        std::string bytes;
        bytes.reserve(static_cast<std::size_t>(size));
        if (!ReadAll(file, limit, bytes))
            return std::nullopt;
        return bytes;
    } catch (const std::bad_alloc&) {
        SetLastError(ERR_NOT_ENOUGH_MEMORY);
        return std::nullopt;
    }
}

bool ReplaceFileAtomically(const std::string& hostPath, std::string_view bytes, Durability durability) {
    const std::string_view pieces[] = {bytes};
    return ReplaceFileAtomically(hostPath, pieces, std::nullopt, durability);
}

bool ReplaceFileAtomically(const std::string& hostPath, std::span<const std::string_view> pieces,
                           std::optional<unsigned> newMode, Durability durability) {
    // Everything inside the directory reached as File::Open reaches it: a
    // link planted on the way cannot move the rewrite elsewhere.
    const Parent parent(hostPath);
    if (!parent.IsOpen())
        return false;
    if (!parent.IsName()) {
        SetLastError(ERR_ACCESS_DENIED);
        return false;
    }
    std::optional<Kept> kept = KeptFromReplaced(parent.fd(), parent.name());
    if (!kept)
        return false;
    if (newMode)
        kept->mode = static_cast<mode_t>(*newMode & 0777);
    std::string temp;
    Fd fd(CreateTemporary(parent.fd(), parent.name(), temp));
    if (!fd.IsOpen())
        return false;
    bool ok = FillTemporary(fd.get(), pieces, *kept, durability);
    fd.Close();
    if (ok && Sys().renameat(parent.fd(), temp.c_str(), parent.fd(), parent.name()) != 0)
        ok = FailWithErrno(errno);
    if (!ok) {
        const std::uint32_t error = GetLastError();
        Sys().unlinkat(parent.fd(), temp.c_str(), 0);
        SetLastError(error);
        return false;
    }
    if (durability == Durability::Synced)
        SyncDirectory(parent.fd());
    return true;
}

}  // namespace platform

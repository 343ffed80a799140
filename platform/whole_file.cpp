#include "platform/whole_file.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/file_internal.h"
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

std::string FileName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// The mode the new file gets: the existing file's, or 0644. A directory in
// the way is refused.
std::optional<mode_t> ModeForReplacement(const std::string& path) {
    struct stat st;
    if (Sys().stat(path.c_str(), &st) != 0)
        return mode_t(0644);
    if (S_ISDIR(st.st_mode)) {
        SetLastError(ERR_ACCESS_DENIED);
        return std::nullopt;
    }
    return S_ISREG(st.st_mode) ? st.st_mode & 07777 : mode_t(0644);
}

// Creates the temporary beside the file; -1 with the last error set.
int CreateTemporary(const std::string& dir, const std::string& name, mode_t mode, std::string& temp) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = dir + "/." + name + "." + std::to_string(getpid()) + "." + std::to_string(attempt) + ".tmp";
        int fd = Sys().open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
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

bool FillTemporary(int fd, std::span<const std::string_view> pieces, mode_t mode, Durability durability) {
    for (std::string_view piece : pieces)
        if (!WriteAll(fd, piece))
            return false;
    if (Sys().fchmod(fd, mode) != 0 || (durability == Durability::Synced && Sys().fsync(fd) != 0))
        return FailWithErrno(errno);
    return true;
}

// Some file systems refuse to sync a directory; the rename stands anyway.
void SyncDirectory(const std::string& dir) {
    Fd fd(Sys().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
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
    std::optional<mode_t> mode = ModeForReplacement(hostPath);
    if (!mode)
        return false;
    if (newMode)
        mode = static_cast<mode_t>(*newMode & 07777);
    const std::string dir = ParentDirectory(hostPath);
    std::string temp;
    Fd fd(CreateTemporary(dir, FileName(hostPath), *mode, temp));
    if (!fd.IsOpen())
        return false;
    bool ok = FillTemporary(fd.get(), pieces, *mode, durability);
    fd.Close();
    if (ok && Sys().rename(temp.c_str(), hostPath.c_str()) != 0)
        ok = FailWithErrno(errno);
    if (!ok) {
        const std::uint32_t error = GetLastError();
        Sys().unlink(temp.c_str());
        SetLastError(error);
        return false;
    }
    if (durability == Durability::Synced)
        SyncDirectory(dir);
    return true;
}

}  // namespace platform

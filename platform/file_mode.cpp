#include "platform/file_mode.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/file_internal.h"
#include "platform/paths.h"
#include "platform/syscalls.h"

namespace platform {
namespace {

// A name's directory opened as Parent opens it, refusing a path that ends
// in no name of its own. False with the last error set.
bool OpenNamed(const Parent& parent) {
    if (!parent.IsOpen())
        return false;
    if (parent.IsName())
        return true;
    SetLastError(ERR_ACCESS_DENIED);
    return false;
}

bool Fail(int err) {
    SetLastError(err == ENOENT ? ERR_FILE_NOT_FOUND : ErrorFromErrno(err));
    return false;
}

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && EqualsNoCase(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

bool ApplyOwnerAndPermissions(int fd, std::uint32_t uid, std::uint32_t gid, unsigned permissions) {
    struct stat st;
    if (Sys().fstat(fd, &st) != 0)
        return Fail(errno);
    const bool keepUid = uid == kKeepOwner || st.st_uid == uid;
    const bool keepGid = gid == kKeepOwner || st.st_gid == gid;
    if (!keepUid || !keepGid) {
        // -1 leaves that half as it is.
        if (Sys().fchown(fd, keepUid ? static_cast<uid_t>(-1) : static_cast<uid_t>(uid),
                         keepGid ? static_cast<gid_t>(-1) : static_cast<gid_t>(gid)) != 0) {
            // A process that may not give files away keeps the file its own;
            // the set-id bits would then be another user's to grant.
            if (errno != EPERM)
                return Fail(errno);
            permissions &= ~kSetIdBits;
        }
    }
    // After the owner: a change of owner clears the set-id bits.
    if (Sys().fchmod(fd, static_cast<mode_t>(permissions & 07777)) != 0)
        return Fail(errno);
    return true;
}

bool GetFileMode(std::string_view path, FileMode* mode) {
    const Parent parent(HostPath(path));
    if (!OpenNamed(parent))
        return false;
    struct stat st;
    if (Sys().fstatat(parent.fd(), parent.name(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(errno);
    *mode = FileMode();
    mode->uid = st.st_uid;
    mode->gid = st.st_gid;
    if (S_ISLNK(st.st_mode)) {
        std::string target(PATH_MAX, '\0');
        const ssize_t n = Sys().readlinkat(parent.fd(), parent.name(), target.data(), target.size());
        if (n < 0)
            return Fail(errno);
        if (static_cast<std::size_t>(n) >= target.size()) {
            SetLastError(ERR_FILENAME_EXCED_RANGE);
            return false;
        }
        target.resize(static_cast<std::size_t>(n));
        mode->isLink = true;
        mode->linkTarget = std::move(target);
        return true;
    }
    if (!S_ISREG(st.st_mode)) {
        SetLastError(ERR_ACCESS_DENIED);
        return false;
    }
    mode->permissions = st.st_mode & 07777;
    mode->size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

bool SetFileMode(std::string_view path, const FileMode& mode) {
    const Parent parent(HostPath(path));
    if (!OpenNamed(parent))
        return false;
    struct stat st;
    const int fd = OpenRegularAt(parent.fd(), parent.name(), O_RDONLY | O_NOFOLLOW, 0, &st);
    if (fd < 0)
        return false;
    const bool ok = ApplyOwnerAndPermissions(fd, mode.uid, mode.gid, mode.permissions);
    const std::uint32_t error = GetLastError();
    Sys().close(fd);
    SetLastError(error);
    return ok;
}

bool CreateSymbolicLink(std::string_view path, std::string_view target) {
    if (target.empty() || target.find('\0') != std::string_view::npos) {
        SetLastError(ERR_INVALID_PARAMETER);
        return false;
    }
    // A new name: a twin in another case is never taken for it.
    const Parent parent(HostPathForNewName(path));
    if (!OpenNamed(parent))
        return false;
    if (Sys().symlinkat(std::string(target).c_str(), parent.fd(), parent.name()) != 0) {
        SetLastError(errno == EEXIST ? ERR_ALREADY_EXISTS : ErrorFromErrno(errno));
        return false;
    }
    return true;
}

unsigned NewFileMode(std::string_view path) {
    const bool program = EndsWithNoCase(path, ".exe") || EndsWithNoCase(path, ".bat") || EndsWithNoCase(path, ".cmd");
    // umask can only be read by setting it; the process has one thread.
    const mode_t mask = umask(0);
    umask(mask);
    return (program ? 0755u : 0644u) & ~static_cast<unsigned>(mask);
}

bool HeldByRootDirectory(std::string_view path) {
    const Parent parent(HostPath(path));
    struct stat st;
    return OpenNamed(parent) && Sys().fstat(parent.fd(), &st) == 0 && st.st_uid == 0;
}

bool HeldByTrustedDirectory(std::string_view path) {
    const Parent parent(HostPath(path));
    struct stat st;
    return parent.IsOpen() && Sys().fstat(parent.fd(), &st) == 0 && !OthersMayWrite(st);
}

}  // namespace platform

/*
 * Answers what a name is, using lstat so that a link reports on itself, and whether the effective
 * user may write in a directory; each failure turns errno into the last error.
 */
#include "platform/file_status.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/syscalls.h"

namespace platform {

bool GetFileStatus(std::string_view path, FileStatus* status) {
    struct stat st;
    if (Sys().lstat(HostPath(path).c_str(), &st) != 0) {
        SetLastError(errno == ENOENT ? ERR_FILE_NOT_FOUND : ErrorFromErrno(errno));
        return false;
    }
    status->isRegularFile = S_ISREG(st.st_mode);
    status->isOurs = st.st_uid == geteuid();
    status->modified = static_cast<std::int64_t>(st.st_mtime);
    return true;
}

bool MayWriteInDirectory(std::string_view path) {
    // AT_EACCESS checks the effective ids, not the real ones; creating or replacing a name needs
    // both write and search permission on the directory.
    if (faccessat(AT_FDCWD, HostPath(path).c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    return true;
}

unsigned EffectiveUserId() { return static_cast<unsigned>(geteuid()); }

}  // namespace platform

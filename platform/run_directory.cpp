#include "platform/run_directory.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/dirlist.h"
#include "platform/ending_signals.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/syscalls.h"

namespace platform {
namespace {

constexpr const char* kNewLockName = "run.lock.new";
constexpr std::size_t kRandomChars = 6;  // mkdtemp's XXXXXX

// Locks held by this process, by the host path of their directory.
std::map<std::string, int, std::less<>>& HeldLocks() {
    static std::map<std::string, int, std::less<>> held;
    return held;
}

// The locked lock file in dir, or -1 with the last error set. The rename
// comes last: under its final name the file is locked from the start.
int TakeRunLock(const std::string& dir) {
    int dirFd = Sys().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (dirFd < 0) {
        SetLastError(ErrorFromErrno(errno));
        return -1;
    }
    int fd = Sys().openat(dirFd, kNewLockName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool locked = fd >= 0 && Sys().flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                  Sys().renameat(dirFd, kNewLockName, dirFd, kRunLockName) == 0;
    int err = errno;
    Sys().close(dirFd);
    if (locked)
        return fd;
    if (fd >= 0)
        Sys().close(fd);
    SetLastError(ErrorFromErrno(err));
    return -1;
}

bool IsLetterOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsRunDirectoryName(std::string_view name, std::string_view prefix) {
    return name.size() == prefix.size() + kRandomChars && name.substr(0, prefix.size()) == prefix &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), IsLetterOrDigit);
}

// What CreatePrivateDirectory makes: ours, and nobody else's to enter.
bool IsRunDirectory(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == 0700;
}

// The names in the open parent that may be run directories, in name order.
std::vector<std::string> CandidateNames(int parentFd, std::string_view prefix) {
    std::vector<std::string> names;
    int fd = Sys().openat(parentFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    DIR* d = fd >= 0 ? Sys().fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0)
            Sys().close(fd);
        return names;
    }
    while (dirent* e = Sys().readdir(d))
        if (IsRunDirectoryName(e->d_name, prefix))
            names.emplace_back(e->d_name);
    Sys().closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// The lock file of a dead run's directory, locked by us; -1 when the
// directory is not a run directory, has no lock file, or its run lives.
int LockOfDeadRun(int parentFd, const char* name) {
    struct stat named, opened, lock;
    if (Sys().fstatat(parentFd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !IsRunDirectory(named))
        return -1;
    int dirFd = Sys().openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (dirFd < 0)
        return -1;
    bool same = Sys().fstat(dirFd, &opened) == 0 && opened.st_dev == named.st_dev &&
                opened.st_ino == named.st_ino && IsRunDirectory(opened);
    int fd = same ? Sys().openat(dirFd, kRunLockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0) : -1;
    Sys().close(dirFd);
    if (fd < 0)
        return -1;
    if (Sys().fstat(fd, &lock) != 0 || !S_ISREG(lock.st_mode) || Sys().flock(fd, LOCK_EX | LOCK_NB) != 0) {
        Sys().close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::string CreateRunDirectory(std::string_view parent, std::string_view prefix) {
    std::string dir = CreatePrivateDirectory(parent, prefix);
    if (dir.empty())
        return dir;
    int fd = TakeRunLock(dir);
    if (fd < 0) {
        std::uint32_t error = GetLastError();
        (void)RemoveTree(dir);
        SetLastError(error);
        return std::string();
    }
    HeldLocks()[dir] = fd;
    RemoveOnEndingSignal(dir);
    return dir;
}

void ReleaseRunDirectory(std::string_view hostPath) {
    ForgetOnEndingSignal(hostPath);
    auto& held = HeldLocks();
    if (auto it = held.find(hostPath); it != held.end()) {
        Sys().close(it->second);
        held.erase(it);
    }
}

std::vector<RemovedRunDirectory> RemoveDeadRunDirectories(std::string_view parent, std::string_view prefix) {
    std::vector<RemovedRunDirectory> removed;
    std::string host = HostPath(parent);
    int parentFd = Sys().open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (parentFd < 0)
        return removed;
    if (host.empty() || host.back() != '/')
        host += '/';
    for (const std::string& name : CandidateNames(parentFd, prefix)) {
        int lock = LockOfDeadRun(parentFd, name.c_str());
        if (lock < 0)
            continue;
        RemovedRunDirectory r{host + name};
        r.removed = RemoveTree(r.path);
        r.error = r.removed ? 0 : GetLastError();
        Sys().close(lock);
        removed.push_back(std::move(r));
    }
    Sys().close(parentFd);
    return removed;
}

}  // namespace platform

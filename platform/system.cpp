#include "platform/system.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/errors.h"
#include "platform/file_internal.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/syscalls.h"

namespace platform {

std::optional<std::string> GetEnvironmentVariable(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value)
        return std::nullopt;
    return std::string(value);
}

std::string GetModuleFileName() {
    std::vector<char> buf(4096);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n < 0) {
        SetLastError(ErrorFromErrno(errno));
        return std::string();
    }
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::string LocalTimeText() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local);
    return text;
}

std::string UtcTimeText(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    char text[32] = "";
    if (gmtime_r(&t, &utc))
        std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

void Sleep(unsigned milliseconds) { usleep(static_cast<useconds_t>(milliseconds) * 1000); }

namespace {

constexpr const char* kMachineLockDir = "/run/upvelor";

// A directory fit to hold the lock: a real directory (not a link), owned by
// us (root counts as us only when we are root), that nobody else may write.
bool IsPrivateDirectory(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens `path` as a directory without following a link at its end, and
// keeps it only when private. -1 with the last error set.
int OpenPrivateDirectory(const std::string& path) {
    int fd = Sys().open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
        SetLastError(errno == ELOOP || errno == ENOTDIR ? ERR_ACCESS_DENIED
                     : errno == ENOENT                  ? ERR_PATH_NOT_FOUND
                                                        : ErrorFromErrno(errno));
        return -1;
    }
    struct stat st;
    if (Sys().fstat(fd, &st) != 0 || !IsPrivateDirectory(st)) {
        Sys().close(fd);
        SetLastError(ERR_ACCESS_DENIED);
        return -1;
    }
    return fd;
}

// Creates the directory 0700 unless it exists, then opens it as above.
int MakePrivateDirectory(const std::string& path) {
    if (Sys().mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        SetLastError(ErrorFromErrno(errno));
        return -1;
    }
    return OpenPrivateDirectory(path);
}

// Where the lock lives: UPVELOR_LOCK_DIR when set (it must exist and be
// private); for root one place per machine that only root may write; for
// another user the runtime directory of the session when it is private to
// them, else a directory of their own in /tmp.
int OpenLockDirectory(std::string* path) {
    if (auto dir = GetEnvironmentVariable("UPVELOR_LOCK_DIR"))
        return OpenPrivateDirectory(*path = HostPath(*dir));
    if (geteuid() == 0)
        return MakePrivateDirectory(*path = kMachineLockDir);
    if (auto runtime = GetEnvironmentVariable("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
        int fd = OpenPrivateDirectory(*path = *runtime);
        if (fd >= 0)
            return fd;
    }
    return MakePrivateDirectory(*path = "/tmp/upvelor-" + std::to_string(geteuid()));
}

bool IsPlainName(std::string_view name) {
    constexpr std::size_t kMaxName = 200;
    return !name.empty() && name.size() <= kMaxName && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Written by the holder after it has the lock: a run refused in between
// reads an empty file and says the PID is unknown.
void WriteHolderPid(int fd) {
    const std::string text = std::to_string(getpid()) + "\n";
    if (Sys().ftruncate(fd, 0) == 0)
        (void)!Sys().write(fd, text.data(), text.size());  // the file was just opened: at its start
}

// The PID the lock file names when that process is alive, else 0. The
// file may come from a build that wrote nothing, or have been cut short:
// a short read, digits only, a value that fits.
int ReadHolderPid(int fd) {
    char text[24];
    ssize_t n = Sys().read(fd, text, sizeof text);  // just opened: from its start
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof text)
        return 0;
    std::string_view digits(text, static_cast<std::size_t>(n));
    if (digits.back() == '\n')
        digits.remove_suffix(1);
    constexpr std::size_t kMaxDigits = 9;  // below INT_MAX, and pid_max is at most 2^22
    if (digits.empty() || digits.size() > kMaxDigits ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
        return 0;
    int pid = 0;
    for (char c : digits)
        pid = pid * 10 + (c - '0');
    if (pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM))
        return 0;
    return pid;
}

}  // namespace

bool AcquireInstanceLock(std::string_view windowClass, InstanceLockHolder* holder) {
    static int lockFd = -1;
    if (lockFd >= 0)
        return true;
    if (!IsPlainName(windowClass)) {
        SetLastError(ERR_INVALID_PARAMETER);
        return true;
    }
    std::string dirPath;
    int dirFd = OpenLockDirectory(&dirPath);
    if (dirFd < 0)
        return true;  // no safe place for the lock: run without it rather than not at all
    struct stat st;
    std::string name = std::string(windowClass) + ".lock";
    int fd = OpenRegularAt(dirFd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600, &st);
    Sys().close(dirFd);
    if (fd < 0)
        return true;
    if (Sys().flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (holder)
            *holder = {dirPath + "/" + name, ReadHolderPid(fd)};
        Sys().close(fd);
        return false;
    }
    WriteHolderPid(fd);
    lockFd = fd;
    return true;
}

std::string PrivateRuntimeDirectory() {
    std::string path;
    int fd = OpenLockDirectory(&path);
    if (fd < 0)
        return std::string();
    Sys().close(fd);
    return path;
}

}  // namespace platform

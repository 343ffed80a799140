#include "platform/system.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include "platform/errors.h"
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

void Sleep(unsigned milliseconds) { usleep(static_cast<useconds_t>(milliseconds) * 1000); }

bool AcquireInstanceLock(std::string_view windowClass) {
    static int lockFd = -1;
    if (lockFd >= 0)
        return true;
    std::string dir = "/tmp";
    if (auto temp = GetEnvironmentVariable("TEMP"); temp && IsDirectory(*temp))
        dir = HostPath(*temp);
    std::string path = dir + "/" + std::string(windowClass) + ".lock";
    int fd = Sys().open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return true;  // no lock file to be had: do not refuse to run for that
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        Sys().close(fd);
        return false;
    }
    lockFd = fd;
    return true;
}

}  // namespace platform

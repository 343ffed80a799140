// Another account for the tests where a second user plants files: the
// unprivileged "nobody" (65534), reached with setpriv as root.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/support/test_support.h"

namespace testing_support {

constexpr uid_t kNobody = 65534;

inline bool IsRoot() { return geteuid() == 0; }

// Runs a shell command as nobody; true when it exits with 0.
inline bool RunAsNobody(const std::string& command) {
    std::string line = "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + command + "'";
    return std::system(line.c_str()) == 0;
}

// Hands a file, directory or link (not what it points to) to nobody.
inline bool GiveToNobody(const std::string& path) { return lchown(path.c_str(), kNobody, kNobody) == 0; }

// A process of nobody's that holds the file open for reading and writing,
// as a user's editor or tail would; killed when the object goes.
class HeldByNobody {
public:
    explicit HeldByNobody(const std::string& path) {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
                setresuid(kNobody, kNobody, kNobody) != 0)
                _exit(1);
            int fd = open(path.c_str(), O_RDWR);
            (void)!write(ready[1], &fd, sizeof fd);
            pause();
            _exit(0);
        }
        close(ready[1]);
        held_ = pid_ > 0 && read(ready[0], &fd_, sizeof fd_) == sizeof fd_ && fd_ >= 0;
        close(ready[0]);
    }
    ~HeldByNobody() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    HeldByNobody(const HeldByNobody&) = delete;
    HeldByNobody& operator=(const HeldByNobody&) = delete;

    bool held() const { return held_; }
    // The held file as the holder sees it, whatever its name is now.
    std::string HeldPath() const { return "/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(fd_); }

private:
    pid_t pid_ = -1;
    int fd_ = -1;  // the holder's descriptor
    bool held_ = false;
};

// A temporary directory that nobody may enter (the usual one is 0700).
class SharedTempDir : public TempDir {
public:
    SharedTempDir() { chmod(path().c_str(), 0755); }
};

#define SKIP_UNLESS_ROOT()                                               \
    do {                                                                 \
        if (!testing_support::IsRoot())                                  \
            GTEST_SKIP() << "needs root to act as a second user";        \
    } while (0)

}  // namespace testing_support

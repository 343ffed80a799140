// The private directory of a run that was killed, made by a real process.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/run_directory.h"
#include "tests/support/test_support.h"

namespace testing_support {

// The directory of a run that was killed: made by a process that filled it
// as a run does and then died by SIGKILL.
inline fs::path DeadRunDirectory(const fs::path& parent, const char* prefix = "upvelor-") {
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        std::string dir = platform::CreateRunDirectory(parent.string(), prefix);
        WriteFile(fs::path(dir) / "cabarc.exe", "a carried tool");
        WriteFile(fs::path(dir) / "sub" / "deeper.txt", "x");
        std::size_t size = dir.size();
        if (write(pipeFds[1], &size, sizeof size) < 0 || write(pipeFds[1], dir.data(), size) < 0)
            _exit(1);
        pause();
        _exit(0);
    }
    close(pipeFds[1]);
    std::size_t size = 0;
    std::string dir;
    if (read(pipeFds[0], &size, sizeof size) == sizeof size && size < 4096) {
        dir.resize(size);
        dir.resize(static_cast<std::size_t>(std::max<ssize_t>(0, read(pipeFds[0], dir.data(), size))));
    }
    close(pipeFds[0]);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return dir;
}

}  // namespace testing_support

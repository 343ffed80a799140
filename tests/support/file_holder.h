// A process that holds a file open (or anything else it takes) until the
// object goes, so that the file is in use as a running server's files are.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace testing_support {

class Holder {
public:
    // commandName, when given, is what the holder calls itself (as a
    // server's process is named).
    explicit Holder(const std::filesystem::path& file, const char* commandName = nullptr)
        : Holder([&file] { return open(file.c_str(), O_RDONLY) >= 0; }, commandName) {}
    // A child that does `hold` (open a file, take a lock...) and keeps
    // what it took until the object goes; holding() says whether it did.
    explicit Holder(const std::function<bool()>& hold, const char* commandName = nullptr) {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            if (commandName)
                prctl(PR_SET_NAME, commandName);
            char c = hold() ? 'y' : 'n';
            (void)!write(ready[1], &c, 1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char c = 0;
        holding_ = read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
    }
    ~Holder() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    bool holding() const { return holding_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool holding_ = false;
};

}  // namespace testing_support

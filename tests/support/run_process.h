// Runs a program to its end with its own working directory and environment
// additions, and keeps what it printed.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace testing_support {

struct ProcessResult {
    int status = -1;        // exit status, or -1 when it did not exit normally
    int signal = 0;         // the signal that ended it, if any
    std::string out, err;
};

// A run longer than timeoutSeconds (0: no limit) ends with SIGALRM.
inline ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                                const fs::path& cwd, const std::map<std::string, std::string>& env = {},
                                const std::vector<std::string>& unset = {}, unsigned timeoutSeconds = 0) {
    TempDir capture;
    fs::path outPath = capture / "out", errPath = capture / "err";
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        for (const auto& name : unset)
            unsetenv(name.c_str());
        // A lock of its own, so that runs in parallel do not meet in /run.
        setenv("UPVELOR_LOCK_DIR", capture.str().c_str(), 1);
        for (const auto& [name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        alarm(timeoutSeconds);  // kept across execv
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    ProcessResult r;
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (WIFEXITED(wstatus))
        r.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus))
        r.signal = WTERMSIG(wstatus);
    r.out = ReadFile(outPath);
    r.err = ReadFile(errPath);
    return r;
}

}  // namespace testing_support

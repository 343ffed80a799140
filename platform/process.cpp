#include "platform/process.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/syscalls.h"
#include "platform/system.h"

extern char** environ;

namespace platform {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && EqualsNoCase(s.substr(s.size() - suffix.size()), suffix);
}

std::string_view LastComponent(std::string_view path) {
    std::size_t sep = path.find_last_of("\\/");
    return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

bool HasDrive(std::string_view path) {
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

bool IsRegularFile(const std::string& host) {
    struct stat st;
    return Sys().stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The host path of the program a command line names, or nullopt with the
// last error set.
std::optional<std::string> ResolveProgram(const std::string& word) {
    std::vector<std::string> candidates{word};
    if (LastComponent(word).find('.') == std::string_view::npos)
        candidates.push_back(word + ".exe");
    bool sawDirectory = false;
    for (const std::string& name : candidates) {
        std::string host = HostPath(name);
        struct stat st;
        if (Sys().stat(host.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return host;
            sawDirectory = true;
        }
    }
    if (word.find_first_of("\\/") == std::string::npos && !HasDrive(word)) {
        std::string found;
        for (const std::string& name : candidates)
            if (SearchPath(name, &found))
                return HostPath(found);
    }
    SetLastError(sawDirectory ? ERR_ACCESS_DENIED : ERR_FILE_NOT_FOUND);
    return std::nullopt;
}

std::string TempDirectory() {
    if (auto temp = GetEnvironmentVariable("TEMP"); temp && !temp->empty() && IsDirectory(*temp))
        return HostPath(*temp);
    return "/tmp";
}

// A file of its own for the child's output, so that it never writes over
// our terminal; kept after the run for whoever wants to read it.
int OpenOutputFile(std::string_view programName, std::string* path) {
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        *path = TempDirectory() + "/" + std::string(programName) + "." + std::to_string(getpid()) + "." +
                std::to_string(++counter) + ".out";
        int fd = Sys().open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

std::uint32_t ErrorForExec(int err) {
    switch (err) {
    case ENOEXEC: return ERR_BAD_EXE_FORMAT;
    case ENOENT: return ERR_FILE_NOT_FOUND;
    default: return ErrorFromErrno(err);
    }
}

// Children whose end we saw, and children whose handles were closed while
// they ran (reaped whenever we pass by, so that none stays a zombie).
std::map<int, std::uint32_t>& EndedChildren() {
    static std::map<int, std::uint32_t> ended;
    return ended;
}
std::set<int>& ClosedRunningChildren() {
    static std::set<int> closed;
    return closed;
}

// Children not yet reaped, each with the pid of the process that started
// it: a process forked from us inherits this table but not the children.
// An unreaped child's pid, and so its group's id, cannot be reused, which
// makes signalling the group safe.
std::map<int, pid_t>& UnreapedChildren() {
    static std::map<int, pid_t> unreaped;
    return unreaped;
}

void ReapClosedChildren() {
    auto& closed = ClosedRunningChildren();
    for (auto it = closed.begin(); it != closed.end();) {
        int status;
        pid_t r = waitpid(*it, &status, WNOHANG);
        if (r != 0)
            UnreapedChildren().erase(*it);
        it = (r == 0) ? std::next(it) : closed.erase(it);
    }
}

std::uint32_t ExitCodeOf(int status) {
    if (WIFEXITED(status))
        return static_cast<std::uint32_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
    return 1;
}

enum class ChildState { Running, Ended, Unknown };

ChildState PollChild(int pid, bool block) {
    if (pid <= 0)
        return ChildState::Unknown;
    auto& ended = EndedChildren();
    if (ended.count(pid))
        return ChildState::Ended;
    int status = 0;
    pid_t r;
    do
        r = waitpid(pid, &status, block ? 0 : WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == 0)
        return ChildState::Running;
    if (r < 0)
        return ChildState::Unknown;
    UnreapedChildren().erase(pid);
    ended[pid] = ExitCodeOf(status);
    return ChildState::Ended;
}

// The search path split into its entries, as SearchPath describes.
std::vector<std::string_view> SplitSearchPath(std::string_view text) {
    std::vector<std::string_view> dirs;
    char sep = text.find(';') != std::string_view::npos ? ';' : ':';
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t from = pos;
        if (sep == ':' && HasDrive(text.substr(pos)) && pos + 2 < text.size() && IsSeparator(text[pos + 2]))
            from = pos + 2;
        std::size_t end = text.find(sep, from);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > pos)
            dirs.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return dirs;
}

// One word after the program, quoted so that CommandLineToArgs gives it back.
std::string QuoteArgument(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos)
        return arg;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
            out += '"';
        } else {
            out.append(backslashes, '\\');
            out += c;
        }
        backslashes = 0;
    }
    out.append(backslashes * 2, '\\');  // before the closing quote
    out += '"';
    return out;
}

// Variables that make the loader, the shell or the Java runtime run code
// the caller chose, inside a tool that runs with our rights: a caller's
// LD_PRELOAD or JAVA_TOOL_OPTIONS=-javaagent would otherwise run as root
// in every tool we start.
bool IsUnsafeForChildren(std::string_view name) {
    static constexpr std::string_view kNames[] = {
        "JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS", "CLASSPATH", "JAVA_OPTIONS", "JDK_JAVAC_OPTIONS",
        "GCONV_PATH", "GLIBC_TUNABLES", "LOCPATH", "NLSPATH", "MALLOC_TRACE", "HOSTALIASES", "BASH_ENV", "ENV",
        "SHELLOPTS", "BASHOPTS", "PS4", "IFS", "CDPATH"};
    if (name.substr(0, 3) == "LD_")  // every loader variable: LD_PRELOAD, LD_LIBRARY_PATH, LD_AUDIT...
        return true;
    for (std::string_view unsafe : kNames)
        if (name == unsafe)
            return true;
    return false;
}

// The search path a tool gets: the system's directories only. The caller's
// may hold "." or a directory another account can write, and a script
// that names a command would run that account's program with our rights.
constexpr std::string_view kChildSearchPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Our environment less the unsafe variables, with the system's search
// path, built before fork (the child may not allocate).
std::vector<std::string> ChildEnvironment() {
    std::vector<std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text = *entry;
        const std::string_view name = text.substr(0, text.find('='));
        if (name != "PATH" && !IsUnsafeForChildren(name))
            env.emplace_back(text);
    }
    env.emplace_back(kChildSearchPath);
    return env;
}

// Puts fd at `target` for the program to come. A descriptor already there
// only loses its close-on-exec flag (dup2 onto itself would keep it).
bool PlaceAt(int fd, int target) {
    if (fd == target)
        return fcntl(fd, F_SETFD, 0) == 0;
    return dup2(fd, target) == target;
}

// The child's side, between fork and exec: only async-signal-safe calls.
// Its own session makes it the leader of its own process group, with no
// terminal to write over; whatever it starts stays in that group, so that
// one signal reaches them all. It is killed when we die, however we die,
// so that no tool goes on changing the installation after the installer
// is gone; a parent that died before the request took effect shows in
// getppid. When exec fails, errno goes back through errorPipe.
[[noreturn]] void RunChild(char* const argv[], char* const envp[], int out, int errorPipe, pid_t parent) {
    int err = 0;
    if (setsid() < 0 || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        err = errno;
    else if (getppid() != parent)
        _exit(127);  // nobody is left to tell
    if (err == 0) {
        int sink = out >= 0 ? out : open("/dev/null", O_WRONLY | O_CLOEXEC);
        int in = -1;
        // Output first: fd 0 may be where the output file landed.
        if (sink < 0 || !PlaceAt(sink, 1) || !PlaceAt(sink, 2) ||
            (in = open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0 || !PlaceAt(in, 0))
            err = errno;
    }
    if (err == 0) {
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        sigset_t none;
        sigemptyset(&none);
        sigaction(SIGPIPE, &dfl, nullptr);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(argv[0], argv, envp);
        err = errno;
    }
    ssize_t n;
    do
        n = write(errorPipe, &err, sizeof err);
    while (n < 0 && errno == EINTR);
    _exit(127);
}

// Starts the child; its pid, or -1 with *error set to the errno of the
// fork or the exec that failed (a child that could not exec is reaped).
pid_t StartChild(char* const argv[], char* const envp[], int out, int* error) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        *error = errno;
        return -1;
    }
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0)
        RunChild(argv, envp, out, pipeFds[1], parent);
    Sys().close(pipeFds[1]);
    if (pid < 0) {
        *error = errno;
        Sys().close(pipeFds[0]);
        return -1;
    }
    int execError = 0;
    ssize_t n;
    do
        n = read(pipeFds[0], &execError, sizeof execError);
    while (n < 0 && errno == EINTR);
    Sys().close(pipeFds[0]);
    if (n != static_cast<ssize_t>(sizeof execError))
        return pid;  // the pipe closed at exec: the program runs
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    *error = execError;
    return -1;
}

}  // namespace

std::optional<std::string> ArgsToCommandLine(const std::vector<std::string>& args) {
    if (args.empty() || args[0].empty() || args[0].find('"') != std::string::npos)
        return std::nullopt;
    std::string line(1, '"');  // appended: see the -Wrestrict note in msgbox.cpp
    line += args[0];
    line += '"';
    for (std::size_t i = 1; i < args.size(); ++i) {
        line += ' ';
        line += QuoteArgument(args[i]);
    }
    return line;
}

std::vector<std::string> CommandLineToArgs(std::string_view line) {
    std::vector<std::string> args;
    std::size_t i = 0, n = line.size();
    if (n == 0)
        return args;
    std::string word;
    if (line[0] == '"') {
        // The program's path ends at the next quote, no matter what.
        for (i = 1; i < n && line[i] != '"'; ++i)
            word += line[i];
        if (i < n)
            ++i;
    } else {
        for (; i < n && !IsBlank(line[i]); ++i)
            word += line[i];
    }
    if (word.empty() && line[0] != '"') {
        // A blank line; a line starting with a blank names an empty program.
        bool allBlank = true;
        for (char c : line)
            allBlank = allBlank && IsBlank(c);
        if (allBlank)
            return args;
    }
    args.push_back(std::move(word));
    while (i < n && IsBlank(line[i]))
        ++i;

    std::string arg;
    bool started = false;
    int quotes = 0;  // 1 while inside quotes
    std::size_t backslashes = 0;
    while (i < n) {
        char c = line[i];
        if (IsBlank(c) && quotes == 0) {
            args.push_back(std::move(arg));
            arg.clear();
            started = false;
            backslashes = 0;
            while (i < n && IsBlank(line[i]))
                ++i;
            continue;
        }
        started = true;
        if (c == '\\') {
            arg += c;
            ++backslashes;
            ++i;
            continue;
        }
        if (c != '"') {
            arg += c;
            backslashes = 0;
            ++i;
            continue;
        }
        // Backslashes before a quote: half of them stay; an odd one escapes it.
        arg.resize(arg.size() - (backslashes + 1) / 2);
        if (backslashes % 2 == 1)
            arg += '"';
        else
            ++quotes;
        backslashes = 0;
        ++i;
        // In a run of quotes, every third one is a literal quote.
        for (; i < n && line[i] == '"'; ++i) {
            if (++quotes == 3) {
                arg += '"';
                quotes = 0;
            }
        }
        if (quotes == 2)
            quotes = 0;
    }
    if (started)
        args.push_back(std::move(arg));
    return args;
}

bool CreateProcess(std::string_view commandLine, std::uint32_t /*flags*/, ProcessHandle* process) {
    ReapClosedChildren();
    std::vector<std::string> words = CommandLineToArgs(commandLine);
    if (!process || words.empty() || words[0].empty()) {
        SetLastError(words.empty() || !process ? ERR_INVALID_PARAMETER : ERR_FILE_NOT_FOUND);
        return false;
    }
    std::optional<std::string> program = ResolveProgram(words[0]);
    if (!program)
        return false;

    std::vector<std::string> argvText;
    bool script = EndsWithNoCase(*program, ".bat") || EndsWithNoCase(*program, ".cmd");
    if (script)
        argvText.push_back("/bin/sh");
    argvText.push_back(*program);
    argvText.insert(argvText.end(), words.begin() + 1, words.end());
    std::vector<char*> argv;
    for (std::string& a : argvText)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText = ChildEnvironment();
    std::vector<char*> envp;
    for (std::string& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string outputPath;
    int out = OpenOutputFile(LastComponent(*program), &outputPath);
    if (out < 0)
        outputPath.clear();
    int execError = 0;
    pid_t pid = StartChild(argv.data(), envp.data(), out, &execError);
    if (out >= 0)
        Sys().close(out);
    if (pid < 0) {
        if (!outputPath.empty())
            Sys().unlink(outputPath.c_str());
        SetLastError(ErrorForExec(execError));
        return false;
    }
    // The table first: a static made after the registration would be gone
    // before the handler runs.
    UnreapedChildren()[pid] = getpid();
    static const bool endsWithUs = std::atexit(EndChildProcesses) == 0;
    (void)endsWithUs;  // without it, a child still running at our end runs on until it ends itself
    process->pid = pid;
    process->outputPath = outputPath;
    return true;
}

std::uint32_t WaitForSingleObject(const ProcessHandle& process, std::uint32_t milliseconds) {
    using Clock = std::chrono::steady_clock;
    if (milliseconds == INFINITE) {
        if (PollChild(process.pid, true) == ChildState::Ended)
            return WAIT_OBJECT_0;
        SetLastError(ERR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    auto step = std::chrono::milliseconds(1);
    for (;;) {
        switch (PollChild(process.pid, false)) {
        case ChildState::Ended: return WAIT_OBJECT_0;
        case ChildState::Unknown: SetLastError(ERR_INVALID_PARAMETER); return WAIT_FAILED;
        case ChildState::Running: break;
        }
        auto now = Clock::now();
        if (now >= deadline)
            return WAIT_TIMEOUT;
        std::this_thread::sleep_for(std::min<Clock::duration>(step, deadline - now));
        step = std::min(step * 2, std::chrono::milliseconds(20));
    }
}

bool GetExitCodeProcess(const ProcessHandle& process, std::uint32_t* exitCode) {
    ChildState state = PollChild(process.pid, false);
    if (state == ChildState::Unknown || !exitCode) {
        SetLastError(ERR_INVALID_PARAMETER);
        return false;
    }
    *exitCode = state == ChildState::Running ? STILL_ACTIVE : EndedChildren()[process.pid];
    return true;
}

void CloseHandle(ProcessHandle& process) {
    if (PollChild(process.pid, false) == ChildState::Running)
        ClosedRunningChildren().insert(process.pid);
    EndedChildren().erase(process.pid);
    process.pid = -1;
    process.outputPath.clear();
}

void EndChildProcesses() {
    const pid_t self = getpid();
    for (const auto& [pid, startedBy] : UnreapedChildren())
        if (startedBy == self)
            kill(-pid, SIGKILL);
    UnreapedChildren().clear();
}

bool IsWow64Process() {
    struct utsname name;
    if (Sys().uname(&name) != 0)
        return false;
    std::string_view machine = name.machine;
    return machine.find("64") != std::string_view::npos || machine == "s390x" || machine == "alpha";
}

bool GetDiskFreeSpaceEx(std::string_view directory, std::uint64_t* freeBytesAvailable) {
    if (!freeBytesAvailable) {
        SetLastError(ERR_INVALID_PARAMETER);
        return false;
    }
    struct statvfs fs;
    if (Sys().statvfs(HostPath(directory).c_str(), &fs) != 0) {
        SetLastError(errno == ENOENT ? ERR_PATH_NOT_FOUND : ErrorFromErrno(errno));
        return false;
    }
    *freeBytesAvailable = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    return true;
}

bool GetFileSystemId(std::string_view directory, std::uint64_t* id) {
    struct stat st;
    if (!id || Sys().stat(HostPath(directory).c_str(), &st) != 0) {
        SetLastError(!id ? ERR_INVALID_PARAMETER : errno == ENOENT ? ERR_PATH_NOT_FOUND : ErrorFromErrno(errno));
        return false;
    }
    *id = static_cast<std::uint64_t>(st.st_dev);
    return true;
}

bool SearchPath(std::string_view fileName, std::string* found, std::optional<std::string_view> searchPath) {
    if (fileName.empty() || !found) {
        SetLastError(ERR_INVALID_PARAMETER);
        return false;
    }
    std::string envPath;
    if (!searchPath) {
        envPath = GetEnvironmentVariable("PATH").value_or("");
        searchPath = envPath;
    }
    for (std::string_view dir : SplitSearchPath(*searchPath)) {
        std::string candidate(dir);
        if (!IsSeparator(candidate.back()))
            candidate += '\\';
        candidate += fileName;
        if (IsRegularFile(HostPath(candidate))) {
            *found = std::move(candidate);
            return true;
        }
    }
    SetLastError(ERR_FILE_NOT_FOUND);
    return false;
}

std::string GetWindowsDirectory() { return "C:\\WINDOWS"; }
std::string GetSystemDirectory() { return "C:\\WINDOWS\\system32"; }

}  // namespace platform

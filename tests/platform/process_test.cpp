/*
 * Tests the platform layer's Win32-style process calls as they behave on a POSIX host. It covers
 * splitting and joining command lines, starting programs and scripts, waiting and exit codes, the
 * child's environment, terminal and lifetime, start failures with their last-error codes,
 * SearchPath and a few system queries. The ProcessTest fixture gives each test a temporary
 * directory and makes its "temp" subdirectory the TEMP variable, where CreateProcess is expected
 * to put the child's captured output file. SetUp stores kSentinel as the last error, so a test can
 * tell a value set by the call under test from one left over. Run is the usual sequence:
 * CreateProcess, an INFINITE wait, GetExitCodeProcess, reading outputPath, then CloseHandle.
 */
#include "platform/process.h"

#include <csignal>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/errors.h"
#include "tests/support/test_support.h"

using namespace testing_support;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Set as the last error before a call, so an expected error code read afterwards must have come
// from that call and not from an earlier one.
constexpr std::uint32_t kSentinel = 0xDEADBEEF;

// Each case pairs a command line with the exact words it must split into. For example, the line p
// a\\"b c" (two backslashes before the quote) yields the single word a\b c: the two backslashes
// become one, and the quote opens a quoted run that keeps the blank. Empty and blank-only lines
// give no words at all, not one empty word.
TEST(CommandLineToArgsTest, SplitsByTheWin32Rules) {
    struct Case {
        const char* line;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"prog a b", {"prog", "a", "b"}},
        {"", {}},
        {"  \t ", {}},
        {"prog   \t", {"prog"}},
        {"\"C:\\Program Files\\x.exe\" -r", {"C:\\Program Files\\x.exe", "-r"}},
        // The program's quote ends at the next quote: no escapes there.
        {"\"C:\\a\\\"b c", {"C:\\a\\", "b", "c"}},
        {"prog\t\"x\"", {"prog", "x"}},
        {"p \"a b\" c", {"p", "a b", "c"}},
        {"p a\\\\b", {"p", "a\\\\b"}},             // backslashes not before a quote are literal
        {"p a\\\"b", {"p", "a\"b"}},               // 1 backslash: a literal quote
        {"p a\\\\\"b c\"", {"p", "a\\b c"}},       // 2: one backslash, the quote opens
        {"p a\\\\\\\"b", {"p", "a\\\"b"}},         // 3: one backslash and a literal quote
        {"p \"a\"\"b\"", {"p", "a\"b"}},           // a quote run inside quotes
        {"p \"\" x", {"p", "", "x"}},              // an empty word
        {"p a\"\"", {"p", "a"}},
        {"p \"\"\"\"\"\"", {"p", "\"\""}},
        // The archiver's extract form: a directory ending in a backslash.
        {"\"/t/cabarc.exe\" -p -o x \"D:\\x.cab\" * \"C:\\dir\\\\\"",
         {"/t/cabarc.exe", "-p", "-o", "x", "D:\\x.cab", "*", "C:\\dir\\"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The whole vector is compared, so both the number of words and each word must match.
        EXPECT_EQ(platform::CommandLineToArgs(c.line), c.args);
    }
}

// Every argument list here must come back unchanged after ArgsToCommandLine followed by
// CommandLineToArgs, including an empty argument, trailing backslashes, embedded quotes and a tab.
// The three calls at the end must produce no line: no words, an empty program name, and a program
// name holding a quote, which the splitter's program-quote rule cannot carry.
TEST(ArgsToCommandLineTest, SplitsBackIntoTheSameWords) {
    const std::vector<std::vector<std::string>> cases = {
        {"C:\\Temp dir\\UpdateVersion.exe", "C:\\MIRAL\\CORVAN", "Release 11.0.1FP9 HF17|December 18, 2024", "write"},
        {"/tmp/a b/tool", ""},
        {"tool", "say \"hi\"", "trailing\\", "mid\\\\\"q", "tab\there", "plain"},
        {"tool", "label\" extra words \"", "\\\\server\\share\\"},
    };
    for (const auto& args : cases) {
        // Each list has at least two words, so args[1] is always there to name the case.
        SCOPED_TRACE(args[1]);
        std::optional<std::string> line = platform::ArgsToCommandLine(args);
        ASSERT_TRUE(line);
        // The built line is printed on failure so its quoting can be read.
        EXPECT_EQ(platform::CommandLineToArgs(*line), args) << *line;
    }
    EXPECT_FALSE(platform::ArgsToCommandLine({}));
    EXPECT_FALSE(platform::ArgsToCommandLine({""}));
    EXPECT_FALSE(platform::ArgsToCommandLine({"a\"b", "x"}));
}

class ProcessTest : public ::testing::Test {
protected:
    // dir_ must stay declared before temp_, because members are built in declaration order and
    // temp_'s value is taken from dir_. The subdirectory itself is created in the body, before any
    // test starts a process.
    ProcessTest() : temp_("TEMP", (dir_ / "temp").string()) { fs::create_directories(dir_ / "temp"); }
    void SetUp() override { platform::SetLastError(kSentinel); }

    // Writes a file into dir_. With executable set, the file gets owner read, write and execute
    // only; otherwise it keeps whatever permissions WriteFile gave it.
    void Script(const std::string& name, const std::string& body, bool executable = true) {
        WriteFile(dir_ / name, body);
        if (executable)
            fs::permissions(dir_ / name, fs::perms::owner_all);
    }

    // Runs to the end; the exit code, or -1 when it could not start.
    std::int64_t Run(const std::string& commandLine, std::string* output = nullptr) {
        platform::ProcessHandle process;
        // A start failure returns -1; the 64-bit return type keeps that apart from every 32-bit
        // exit code.
        if (!platform::CreateProcess(commandLine, platform::CREATE_NO_WINDOW, &process))
            return -1;
        // The wait has no limit, so a child that never ends hangs the test rather than failing it.
        EXPECT_EQ(platform::WaitForSingleObject(process, platform::INFINITE), platform::WAIT_OBJECT_0);
        std::uint32_t code = 0;
        EXPECT_TRUE(platform::GetExitCodeProcess(process, &code));
        // The captured output file must be created under TEMP, which here is dir_/temp.
        EXPECT_EQ(fs::path(process.outputPath).parent_path(), dir_ / "temp");
        if (output)
            *output = ReadFile(process.outputPath);
        platform::CloseHandle(process);
        return code;
    }

    TempDir dir_;
    ScopedEnv temp_;
};

TEST_F(ProcessTest, RunsProgramsAndScriptsWithTheirArguments) {
    // tool.exe prints its argument count and first two arguments, writes one line to stderr and
    // exits with 3. The cases expect the stderr line after stdout in the same output file.
    Script("tool.exe", "#!/bin/sh\necho \"args=$#:$1|$2\"\necho to-stderr >&2\nexit 3\n");
    Script("VELORREG.BAT", "echo \"bat $1\"\nexit 5\n", false);  // no #! line, no execute bit: run by sh
    Script("plain", "#!/bin/sh\nexit 0\n");
    // With the working directory at dir_, the relative names below are found there, and env.exe's
    // pwd prints dir_.
    ScopedCwd cwd(dir_.path());
    // Set before the start, so the child must inherit it.
    ScopedEnv var("UPVELOR_CHILD_TEST", "inherited");
    Script("env.exe", "#!/bin/sh\npwd\necho \"$UPVELOR_CHILD_TEST\"\n");
    struct Case {
        std::string line;
        std::int64_t exitCode;
        std::string output;
    };
    // The batch case names the upper-case file in lower case after a backslash, and it must still
    // run through sh with C:\PROG passed as written. The last case needs no file of ours, since sh
    // comes from PATH.
    const Case cases[] = {
        {"\"" + (dir_ / "tool.exe").string() + "\" \"a b\" c", 3, "args=2:a b|c\nto-stderr\n"},
        {"TOOL.EXE x", 3, "args=1:x|\nto-stderr\n"},                 // found as any path: without regard to case
        {"tool", 3, "args=0:|\nto-stderr\n"},                        // ".exe" added
        {"\"" + dir_.str() + "\\velorreg.bat\" \"C:\\PROG\"", 5, "bat C:\\PROG\n"},
        {"env.exe", 0, dir_.str() + "\ninherited\n"},
        {"sh -c \"exit 7\"", 7, ""},                                  // a bare name is looked for along PATH
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string output;
        // Run returns -1 for a start failure, which no case here expects.
        EXPECT_EQ(Run(c.line, &output), c.exitCode);
        EXPECT_EQ(output, c.output);
    }
}

// A caller's loader or Java settings would run its code inside every tool
// we start, with our rights; the variables a tool needs still reach it.
TEST_F(ProcessTest, TheChildDoesNotSeeTheCallersLoaderOrJavaSettings) {
    WriteFile(dir_ / "empty.so", "");
    // Each listed variable gets a path in dir_ as its value, so a leak would show up as that name
    // in the child's env output.
    const char* unsafe[] = {"LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT", "LD_DEBUG", "JAVA_TOOL_OPTIONS",
                            "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS", "CLASSPATH", "GCONV_PATH", "GLIBC_TUNABLES",
                            "BASH_ENV", "ENV"};
    // The ScopedEnv objects live in this vector until the test ends, so every variable stays set
    // while the child starts.
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const char* name : unsafe)
        set.push_back(std::make_unique<ScopedEnv>(name, name == std::string("LD_PRELOAD")
                                                            ? (dir_ / "missing.so").string()
                                                            : (dir_ / "empty.so").string()));
    // A drive-mapping variable that the child must still receive.
    ScopedEnv kept("UPVELOR_DRIVE_C", dir_.str());
    // The caller's PATH includes "." and dir_. The last check expects the child's PATH to be a
    // fixed system list, so the caller's PATH is replaced rather than passed on.
    ScopedEnv path("PATH", ".:" + dir_.str() + ":/usr/bin:/bin");
    Script("env.exe", "#!/bin/sh\nenv\n");
    std::string output;
    ASSERT_EQ(Run("\"" + (dir_ / "env.exe").string() + "\"", &output), 0);
    for (const char* name : unsafe) {
        SCOPED_TRACE(name);
        // env prints one NAME=value per line, so a variable appears either after a newline or at
        // the very start; the two checks cover both places. The leading newline also keeps
        // BASH_ENV= from counting as ENV=.
        EXPECT_THAT(output, Not(HasSubstr(std::string("\n") + name + "="))) << output;
        EXPECT_FALSE(output.starts_with(std::string(name) + "=")) << output;
    }
    EXPECT_THAT(output, HasSubstr("UPVELOR_DRIVE_C=" + dir_.str() + "\n"));
    // TEMP still reaches the child.
    EXPECT_THAT(output, HasSubstr("TEMP="));
    EXPECT_THAT(output, HasSubstr("\nPATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"));
}

TEST_F(ProcessTest, ProgramsThatCannotStartSayWhy) {
    // Unlike the earlier .bat script, this one has a #! line, and without the execute bit it must
    // be refused with ERR_ACCESS_DENIED.
    Script("noexec.exe", "#!/bin/sh\nexit 0\n", false);
    // 15 bytes that begin with the ELF magic but form no valid program; the expected error is
    // ERR_BAD_EXE_FORMAT.
    Script("garbage.exe", std::string("\x7f" "ELF-not-really", 15));
    // A directory with a program's name is refused as ERR_ACCESS_DENIED, not treated as missing.
    fs::create_directories(dir_ / "adir.exe");
    // The Q: cases resolve under dir_ through this variable. noexec.exe and adir.exe are found
    // there and refused, while Q:\nowhere does not exist.
    ScopedEnv drive("UPVELOR_DRIVE_Q", dir_.str());
    struct Case {
        std::string line;
        std::uint32_t error;
    };
    const Case cases[] = {
        {"\"" + dir_.str() + "/missing.exe\" /q", platform::ERR_FILE_NOT_FOUND},
        {"Q:\\nowhere\\vcredist_x64.exe /q", platform::ERR_FILE_NOT_FOUND},
        {"no-such-program-anywhere", platform::ERR_FILE_NOT_FOUND},
        {"Q:\\noexec.exe", platform::ERR_ACCESS_DENIED},
        {"Q:\\adir.exe", platform::ERR_ACCESS_DENIED},
        {"Q:\\garbage.exe", platform::ERR_BAD_EXE_FORMAT},
        {"", platform::ERR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Reset for each case, so each expected error comes from this case's call.
        platform::SetLastError(kSentinel);
        platform::ProcessHandle process;
        EXPECT_FALSE(platform::CreateProcess(c.line, platform::CREATE_NO_WINDOW, &process));
        EXPECT_EQ(platform::GetLastError(), c.error);
        // A failed start leaves pid at -1, the same value CloseHandle leaves.
        EXPECT_EQ(process.pid, -1);
    }
    EXPECT_TRUE(fs::is_empty(dir_ / "temp")) << "no output file for a program that never ran";
}

TEST_F(ProcessTest, WaitTimesOutWhileTheChildRuns) {
    Script("slow.exe", "#!/bin/sh\nexec sleep 30\n");
    platform::ProcessHandle process;
    // CREATE_NEW_CONSOLE is accepted as well. Because of exec, sleep replaces the shell in the
    // child, so the pid killed below is the sleeping process itself.
    ASSERT_TRUE(platform::CreateProcess((dir_ / "slow.exe").string(), platform::CREATE_NEW_CONSOLE, &process));
    // A zero timeout only polls, and 30 ms is far shorter than the 30 s sleep.
    EXPECT_EQ(platform::WaitForSingleObject(process, 0), platform::WAIT_TIMEOUT);
    EXPECT_EQ(platform::WaitForSingleObject(process, 30), platform::WAIT_TIMEOUT);
    std::uint32_t code = 0;
    ASSERT_TRUE(platform::GetExitCodeProcess(process, &code));
    // While the child runs, its exit code reads as STILL_ACTIVE.
    EXPECT_EQ(code, platform::STILL_ACTIVE);
    kill(process.pid, SIGKILL);
    EXPECT_EQ(platform::WaitForSingleObject(process, 10000), platform::WAIT_OBJECT_0);
    // Asking again is fine: the ending is remembered.
    EXPECT_EQ(platform::WaitForSingleObject(process, platform::INFINITE), platform::WAIT_OBJECT_0);
    ASSERT_TRUE(platform::GetExitCodeProcess(process, &code));
    // A death by signal is reported as 128 plus the signal number, which is 137 for SIGKILL on
    // Linux.
    EXPECT_EQ(code, 128u + SIGKILL);
    platform::CloseHandle(process);
    // CloseHandle resets pid to -1. After that, a wait fails with ERR_INVALID_PARAMETER and the
    // exit code can no longer be read.
    EXPECT_EQ(process.pid, -1);
    EXPECT_EQ(platform::WaitForSingleObject(process, platform::INFINITE), platform::WAIT_FAILED);
    EXPECT_EQ(platform::GetLastError(), platform::ERR_INVALID_PARAMETER);
    EXPECT_FALSE(platform::GetExitCodeProcess(process, &code));
}

TEST_F(ProcessTest, TheChildHasNoTerminalAndNoInput) {
    // stdin is /dev/null: read fails at once; /dev/tty cannot be opened
    // because the child has a session of its own.
    Script("probe.exe", "#!/bin/sh\nif read line; then echo got-input; else echo no-input; fi\n"
                        "if (: > /dev/tty) 2>/dev/null; then echo has-tty; else echo no-tty; fi\n");
    std::string output;
    EXPECT_EQ(Run((dir_ / "probe.exe").string(), &output), 0);
    // The output must be exactly these two lines, so neither probe may succeed.
    EXPECT_EQ(output, "no-input\nno-tty\n");
}

// A process as /proc shows it: its state letter and its start time, which
// tells it from a later process given the same pid.
struct ProcState {
    char state = 0;
    unsigned long long startTime = 0;
};
// Returns nullopt when the stat file cannot be read or a field fails to parse.
std::optional<ProcState> ReadProcState(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself contain spaces or ')', so the last ')' marks
    // where the fixed fields begin.
    std::size_t paren = text.rfind(')');
    if (paren == std::string::npos)
        return std::nullopt;
    std::istringstream fields(text.substr(paren + 1));
    ProcState ps;
    std::string skip;
    // Field 3 is the state letter. After the 18 skipped fields, the next one read is field 22, the
    // start time.
    fields >> ps.state;
    for (int i = 0; i < 18; ++i)  // fields 4 to 21
        fields >> skip;
    fields >> ps.startTime;
    // A short or garbled line leaves the stream failed, which gives nullopt.
    return fields ? std::optional(ps) : std::nullopt;
}

// Ended: gone from /proc, a zombie nobody reaped yet, or another process now.
bool HasEnded(int pid, const ProcState& seen) {
    std::optional<ProcState> now = ReadProcState(pid);
    // 'Z' is a zombie and 'X' a dead task. A different start time means the pid now names a later
    // process.
    return !now || now->state == 'Z' || now->state == 'X' || now->startTime != seen.startTime;
}

// Polls HasEnded every 10 ms and gives up only once the deadline has passed, so a 10 s bound
// allows about 1000 polls.
bool EndsWithin(int pid, const ProcState& seen, std::chrono::seconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!HasEnded(pid, seen)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Waits for a whole line rather than any bytes, so a pid read from the file is not cut short in
// the middle of the write.
bool HasWrittenALine(const fs::path& file, std::chrono::seconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (ReadFile(file).find('\n') == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The installer stand-in: a process that starts the tool through the
// platform and then dies by SIGKILL or ends normally. Whatever the tool
// started must not outlive it.
TEST_F(ProcessTest, AChildAndItsGroupDoNotOutliveTheInstaller) {
    struct Case {
        const char* name;
        const char* script;
        bool killed;  // else the helper ends through exit()
    } cases[] = {
        // SIGKILL gives us no chance to act: the child's parent-death signal ends it.
        {"the installer is killed", "#!/bin/sh\nexec sleep 300\n", true},
        // A normal end takes the child's whole group, a grandchild included.
        {"the installer ends", "#!/bin/sh\nsleep 300 &\necho $! > \"$(dirname \"$0\")/grandchild.pid\"\nwait\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A pid file left by the previous case would let the helper report a stale grandchild.
        fs::remove(dir_ / "grandchild.pid");
        Script("tool.exe", c.script);
        // The helper sends the tool's pid through this pipe. If the tool inherited the write end,
        // the parent's read would not see end-of-file when the helper died early.
        int pipeFds[2];
        ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);  // the tool must not keep it open
        pid_t helper = fork();
        ASSERT_GE(helper, 0);
        // In the helper, exit codes 2, 3 and 4 tell which step failed; they show up in the status
        // printed by the size check below.
        if (helper == 0) {
            close(pipeFds[0]);
            platform::ProcessHandle child;
            if (!platform::CreateProcess((dir_ / "tool.exe").string(), platform::CREATE_NO_WINDOW, &child))
                _exit(2);
            // In the normal-end case, the helper waits until the tool has written the grandchild's
            // pid, so both processes exist when the parent reads them.
            if (!c.killed && !HasWrittenALine(dir_ / "grandchild.pid", std::chrono::seconds(10)))
                _exit(3);
            if (write(pipeFds[1], &child.pid, sizeof child.pid) != sizeof child.pid)
                _exit(4);
            // The killed helper waits here for the parent's SIGKILL.
            if (c.killed)
                pause();
            // Unlike the _exit calls above, std::exit takes the normal exit path, which is the
            // ending this case is about.
            std::exit(0);
        }
        close(pipeFds[1]);
        int childPid = -1;
        // If the helper died before writing, fewer bytes arrive and no pid is recorded, which the
        // size check then reports.
        ssize_t n = read(pipeFds[0], &childPid, sizeof childPid);
        close(pipeFds[0]);
        std::vector<std::pair<int, ProcState>> started;
        // The start time is taken now, while the process runs, so a later process given the same
        // pid is not mistaken for a survivor.
        if (n == sizeof childPid)
            if (auto ps = ReadProcState(childPid))
                started.emplace_back(childPid, *ps);
        if (!c.killed) {
            // atoi gives 0 for an empty file, and the grandchild > 0 check then leaves it out.
            int grandchild = std::atoi(ReadFile(dir_ / "grandchild.pid").c_str());
            if (auto ps = ReadProcState(grandchild); grandchild > 0 && ps)
                started.emplace_back(grandchild, *ps);
        }
        if (c.killed)
            kill(helper, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(helper, &status, 0), helper);
        ASSERT_EQ(started.size(), c.killed ? 1u : 2u) << "helper status " << status;
        // A killed helper must have died by a signal; a helper that ended normally must have
        // exited with 0.
        EXPECT_EQ(c.killed ? WIFSIGNALED(status) : WIFEXITED(status) && WEXITSTATUS(status) == 0, true) << status;
        for (const auto& [pid, seen] : started) {
            EXPECT_TRUE(EndsWithin(pid, seen, std::chrono::seconds(10))) << "pid " << pid << " runs on";
            // Any survivor is killed, so a failing case leaves no sleep 300 running.
            if (!HasEnded(pid, seen))
                kill(pid, SIGKILL);
        }
    }
}

TEST_F(ProcessTest, SearchPathFindsTheFirstDirectoryInTheCallersForm) {
    // d1 is empty, d2 and d3 hold the file under different cases, and d4 holds a directory of that
    // name.
    fs::create_directories(dir_ / "d1");
    WriteFile(dir_ / "d2" / "vserver.exe", "");
    WriteFile(dir_ / "d3" / "VSERVER.EXE", "");
    fs::create_directories(dir_ / "d4" / "VSERVER.EXE");  // a directory is no match
    // Makes Q: name dir_ for the drive-letter cases.
    ScopedEnv drive("UPVELOR_DRIVE_Q", dir_.str());
    const std::string d = dir_.str();
    struct Case {
        std::string path;
        std::string found;  // "" for not found
    };
    const Case cases[] = {
        {d + "/d1:" + d + "/d2:" + d + "/d3", d + "/d2\\VSERVER.EXE"},
        {d + "/d3;" + d + "/d2", d + "/d3\\VSERVER.EXE"},
        {"Q:\\d1:Q:\\D3\\:Q:/d2", "Q:\\D3\\VSERVER.EXE"},   // drive prefixes do not separate
        {"Q:\\d4;;Q:\\d1;Q:\\d2", "Q:\\d2\\VSERVER.EXE"},   // ';' wins when present; empty entries skipped
        {d + "/d1:" + d + "/d4", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // A value no successful search writes, so the checks show that a failed search leaves the
        // output as it was.
        std::string found = "untouched";
        platform::SetLastError(kSentinel);
        bool ok = platform::SearchPath("VSERVER.EXE", &found, c.path);
        EXPECT_EQ(ok, !c.found.empty());
        EXPECT_EQ(found, c.found.empty() ? "untouched" : c.found);
        if (!ok) {
            // Every miss, the empty path included, sets ERR_FILE_NOT_FOUND.
            EXPECT_EQ(platform::GetLastError(), platform::ERR_FILE_NOT_FOUND);
        }
    }
    // Without a path argument, the search uses PATH. d1 lacks the file, so d3's copy is found and
    // returned with the name spelled as asked.
    ScopedEnv path("PATH", d + "/d1:" + d + "/d3");
    std::string found;
    EXPECT_TRUE(platform::SearchPath("vserver.exe", &found));
    EXPECT_EQ(found, d + "/d3\\vserver.exe");
}

TEST(SystemQuestionsTest, AnswersAsTheCoreExpects) {
    // Fixed answers, whatever the host.
    EXPECT_EQ(platform::GetWindowsDirectory(), "C:\\WINDOWS");
    EXPECT_EQ(platform::GetSystemDirectory(), "C:\\WINDOWS\\system32");
    if (sizeof(void*) == 8) {
        EXPECT_TRUE(platform::IsWow64Process());  // a 64-bit build runs on a 64-bit kernel
    }
    TempDir dir;
    std::uint64_t free = 0;
    // The free space of an existing directory must be reported and be above zero.
    EXPECT_TRUE(platform::GetDiskFreeSpaceEx(dir.str(), &free));
    EXPECT_GT(free, 0u);
    platform::SetLastError(kSentinel);
    // A missing directory fails with ERR_PATH_NOT_FOUND.
    EXPECT_FALSE(platform::GetDiskFreeSpaceEx((dir / "missing").string(), &free));
    EXPECT_EQ(platform::GetLastError(), platform::ERR_PATH_NOT_FOUND);
}

}  // namespace

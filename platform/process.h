// Child processes, the search path and a few questions about the system,
// shaped after the Win32 calls. Failing calls set the last
// error (errors.h); none of them writes a log line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Splits a command line by the Win32 rules (those of CommandLineToArgvW):
// - the first word (the program) ends at the next blank or, when it starts
//   with '"', at the next '"', whatever comes before it (no escapes);
// - after it, blanks and tabs outside quotes separate words; '"' opens and
//   closes quoting; 2n backslashes before '"' give n backslashes and the
//   quote acts, 2n+1 give n backslashes and a literal '"'; backslashes
//   elsewhere are literal; in a run of quotes every third gives a literal
//   '"' ("a""b" in quotes is a"b); "" is an empty word.
// An empty or blank line gives no words.
std::vector<std::string> CommandLineToArgs(std::string_view commandLine);

// The command line that CommandLineToArgs splits back into exactly these
// words: the program always in quotes, every other word quoted when it is
// empty or holds a blank, a tab or a quote, with the backslashes before a
// quote doubled. nullopt when there is no program or its path holds a quote
// (the program's word has no escapes).
std::optional<std::string> ArgsToCommandLine(const std::vector<std::string>& args);

struct ProcessHandle {
    int pid = -1;
    std::string outputPath;  // where the child's stdout and stderr went ("" for nowhere)
};

enum : std::uint32_t { CREATE_NO_WINDOW = 0x08000000, CREATE_NEW_CONSOLE = 0x10 };

// Starts the program named by the first word of the command line. The word
// is a path resolved like any other (paths.h HostPath); when no such file
// exists, the name with ".exe" added is tried (for a name without an
// extension), and a bare name (no separator, no drive) is also looked for
// along PATH. A ".bat" or ".cmd" program runs through /bin/sh with the
// remaining words as its arguments; any other is executed directly.
// The child inherits the environment, less the variables that would make
// the loader, a shell or the Java runtime run code of the caller's choice
// (every LD_* variable, JAVA_TOOL_OPTIONS, _JAVA_OPTIONS, JDK_JAVA_OPTIONS,
// CLASSPATH, GCONV_PATH, GLIBC_TUNABLES, BASH_ENV, ENV and a few more: the
// list is in process.cpp), and the working directory; it reads
// /dev/null, runs in a session and process group of its own (no
// controlling terminal; what it starts stays in its group), and its
// stdout and stderr go to "<program name>.<our pid>.<n>.out" in the
// temporary directory (TEMP when it names a directory, else /tmp), never to
// our terminal. Both flags behave alike: there are no windows or consoles.
// The child is killed (SIGKILL) when the thread that started it ends, so
// when this process dies, by a signal too; a tool never goes on changing
// the installation after the installer is gone. Start children from the
// main thread. At the normal end of this process (exit, or return from
// main) EndChildProcesses runs.
// False when it cannot start: ERR_FILE_NOT_FOUND for a missing program,
// ERR_ACCESS_DENIED for a directory or a file without execute permission,
// ERR_BAD_EXE_FORMAT for a file the system cannot run, ERR_INVALID_PARAMETER
// for an empty command line or a null handle.
bool CreateProcess(std::string_view commandLine, std::uint32_t flags, ProcessHandle* process);

inline constexpr std::uint32_t INFINITE = 0xFFFFFFFF;
inline constexpr std::uint32_t WAIT_OBJECT_0 = 0;
inline constexpr std::uint32_t WAIT_TIMEOUT = 258;
inline constexpr std::uint32_t WAIT_FAILED = 0xFFFFFFFF;
inline constexpr std::uint32_t STILL_ACTIVE = 259;

// WAIT_OBJECT_0 when the process has ended (at once if it had already),
// WAIT_TIMEOUT when it runs on after `milliseconds`, WAIT_FAILED (last
// error ERR_INVALID_PARAMETER) for a handle that names no child of ours.
std::uint32_t WaitForSingleObject(const ProcessHandle& process, std::uint32_t milliseconds);

// The exit status of an ended process, STILL_ACTIVE while it runs, and
// 128 + the signal number for one ended by a signal (as shells report it).
// False (ERR_INVALID_PARAMETER) for a handle that names no child of ours.
bool GetExitCodeProcess(const ProcessHandle& process, std::uint32_t* exitCode);

// Forgets the handle. A process still running is not stopped; it is reaped
// when it ends, by a later call of this module.
void CloseHandle(ProcessHandle& process);

// Kills (SIGKILL) the process group of every child this process started
// that has not been reaped, so a child still running and whatever it
// started end with us. Registered to run at exit by the first
// CreateProcess; a process forked from ours leaves its parent's children
// alone.
void EndChildProcesses();

// "Is this a 32-bit process on a 64-bit system": yes when the kernel is
// 64-bit (uname machine), since the check it guards asks whether the system
// is a 64-bit one.
bool IsWow64Process();

// Bytes available to us on the file system of `directory`. False with
// ERR_PATH_NOT_FOUND for a missing directory.
bool GetDiskFreeSpaceEx(std::string_view directory, std::uint64_t* freeBytesAvailable);

// The identity of the file system that holds `directory` (its device
// number): directories with the same identity share their free space,
// whatever their drives and paths. False with ERR_PATH_NOT_FOUND for a
// missing directory, or another last error.
[[nodiscard]] bool GetFileSystemId(std::string_view directory, std::uint64_t* id);

// Searches fileName along a search path (env PATH by default): the text is
// ';'-separated when it holds a ';', else ':'-separated, where a drive
// prefix ("X:" followed by '\' or '/') does not separate. Empty entries are
// passed over. Found: the first directory holding a file (not a directory)
// of that name, looked up as HostPath does, in the caller's form: the
// directory as listed, '\' unless it already ends in a separator, and
// fileName as given. False with ERR_FILE_NOT_FOUND otherwise
// (ERR_INVALID_PARAMETER for an empty name).
bool SearchPath(std::string_view fileName, std::string* found, std::optional<std::string_view> searchPath = std::nullopt);

std::string GetWindowsDirectory();  // "C:\\WINDOWS"
std::string GetSystemDirectory();   // "C:\\WINDOWS\\system32"

}  // namespace platform

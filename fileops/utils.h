// File utilities and the one way external tools are run. Paths are drive
// paths (backslashes; relative to the working directory,
// which is the program directory unless a caller made another current).
// None of these stops the run: they return 0 (or nothing) and, where
// stated, log why.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

// The mode of a backup directory the run creates: backups keep private
// files (a 0600 key), and nobody but the run's user needs to enter it.
inline constexpr unsigned kBackupDirectoryMode = 0700;

// 1 when the file opens for reading (a directory gives 0), else 0.
int FileExists(std::string_view path);

// 1 when a regular file or a symbolic link is at the name (a link counts
// whatever it leads to: it is what an entry installs, moves and backs up).
int EntryExists(std::string_view path);

// The checksum of what is at the name: a regular file's bytes (read through
// a link only by File::Open's rules), or a symbolic link's target text, the
// content a link entry's record describes. Nothing when it cannot be read.
std::optional<std::uint32_t> EntryChecksum(std::string_view path);

// Copies a kept version as it is: a regular file with its content, times,
// mode, owner and group (platform::CopyFileExactly), a symbolic link as a
// link with the same target. `to` must not exist. 1, or 0 with the last
// error set; nothing logged.
[[nodiscard]] int CopyAsKept(std::string_view from, std::string_view to);

// CopyAsKept into "<to>.part", then renamed over `to` (a file or link there
// is replaced, never followed): the name never holds a part.
[[nodiscard]] int CopyAsKeptWhole(std::string_view from, std::string_view to);

// 1 when the path names a directory (a link to one counts).
int DirExists(std::string_view path);

// Creates every directory named before a separator ('\' or '/'); a drive
// prefix "X:\" is skipped, a ':' followed by anything else is a separator
// itself; the last component (the file name) is not created. 1, or the
// result of the last creation (an existing directory counts as created).
// Paths over 263 characters are refused with 0.
[[nodiscard]] int MakePathDirs(std::string_view path);

// Size in bytes; 0 when the file cannot be opened.
std::uint64_t FileSize(std::string_view path);

// Size of an open file (seek to its end, read the position, rewind); 0 for
// no file.
std::uint64_t StreamSize(platform::File* file);

// Copies the bytes of source to destination (made anew, or truncated where
// File::Open's CreateTruncate allows) and gives it the source's permission
// bits without set-user-ID, set-group-ID and sticky bits (never more than
// the source's; readable by its owner only until then). 1, or 0 with a log
// line ("Can't open old backup file %s for reading", "Can't open new backup
// file %s for writing: %ld", "CopyFiles: setting the mode of %s failed
// (%ld)"). The destination gets the current time.
[[nodiscard]] int CopyFiles(std::string_view source, std::string_view destination);

// CopyFiles into "<destination>.part", then renamed over destination: the
// name never holds a part of the file, so a run cut short leaves either no
// copy or a whole one (and at most the part, which the next copy removes).
[[nodiscard]] int CopyFilesWhole(std::string_view source, std::string_view destination);

// 1 when the directory and everything in it is gone, else 0.
[[nodiscard]] int DeleteTree(std::string_view directory);

// The name cut at its last '.' (anywhere in the path: DIR.OLD\FILE gives DIR).
std::string StripExtension(std::string_view name);
// The text after the last '.', or "" without one.
std::string FileExtension(std::string_view name);
// The path up to and including its last '\', or nothing without one.
std::optional<std::string> DirectoryPart(std::string_view path);

// The entry of directory that is the payload name in another build: same
// length, a build stamp (8 digits, '-' or '_', 4 digits) at the same place,
// the text before the stamp anywhere in it and, except in revert mode
// (gState.mode 2), the text after it too. Logs "NameStart:%s, NameEnd: %s"
// and "ReturnName:%s" (indent 1).
std::optional<std::string> NameStart(std::string_view directory, std::string_view name);

// Where a build stamp starts in name, or npos. The scan gives up at the
// first digit from which fewer than 13 characters remain.
std::size_t FindBuildStamp(std::string_view name);

struct ToolRun {
    bool started = false;
    bool exitCodeRead = false;
    std::uint32_t exitCode = 0;
    std::uint32_t error = 0;  // platform error when the start failed
};

// Starts the program args[0] with the other words as its arguments, in the
// current working directory with no window, waits for it without time-out,
// and reads its exit code. The words are quoted into one command line that
// splits back into exactly them, so a blank in a path or a quote in a label
// never adds a word. With an operation name, first logs "%s: Calling
// CreateProcess with %s" with that command line. A carried tool
// (RegisterCarriedTool) is checked right before the start and not run when
// its bytes are not the ones the package carries ("%s: %s is not the tool
// this package carries; not run.", run.error 5). When the start fails the
// command line is logged (indent 0); the caller logs its own failure
// message with run.error.
ToolRun RunTool(const std::vector<std::string>& args, const char* operation);

// Remembers the checksum of a carried tool written at `path`.
void RegisterCarriedTool(const std::string& path, std::uint32_t checksum);

// 1 when `path` is not a carried tool, or is one whose bytes still have
// the checksum the package gave them; 0 otherwise, logged under
// `operation`.
int CarriedToolIntact(const std::string& path, const char* operation);

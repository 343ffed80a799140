// What the component steps share: the archiver's two command forms, the
// working directory they return to, and directory removal. Internal to
// components/.
#pragma once

#include <string>
#include <vector>

#include "fileops/utils.h"

namespace components {

long LastError();

// Upgrade behaviour in mode 1, and in mode 4 (a failed run taken again);
// revert behaviour otherwise.
bool Upgrading();

// "%s\%s" of the program directory and a name relative to it; an
// absolute name (a backup directory identification named in full) as it is.
std::string InProgramDir(const std::string& name);

// Makes `dir` the working directory; false (logged) when it cannot be.
bool EnterDirectory(const std::string& dir);
// Every step ends with the program directory as the working directory.
void ReturnToProgramDir();

// DeleteTree, where a directory that is not there counts as removed.
bool RemoveTree(const std::string& dir);

// The command line the words make, as the log shows it.
std::string CommandText(const std::vector<std::string>& args);

// The carried archiver's forms: a new cabinet at `archive` of the files
// the patterns match below the working directory (recursively, with their
// paths); and every file of `archive` extracted with its path, overwriting,
// into `destination` (with a trailing '\'), or the working directory when
// it is empty.
std::vector<std::string> CabCreateCommand(const std::string& archive, const std::vector<std::string>& patterns);
std::vector<std::string> CabExtractCommand(const std::string& archive, const std::string& destination = {});

// After an upgrade emptied a component and could not put the new one in:
// unpacks the backup cabinet it made (`backup`, relative to the program
// directory unless absolute) into `destination` (the working directory
// when empty), so that a failed step leaves the component as it was, not
// empty or half unpacked. `what` names the component in the log lines.
bool PutBackFromBackup(const std::string& what, const std::string& backup, const std::string& destination,
                       const char* step);
// The same for a component that is one directory: what the new archive
// left in `dir` goes, and the backup, made from `from`, is unpacked there
// from `from`, as a revert unpacks it. 0, the step's failure, either way.
int PutDirectoryBack(const std::string& dir, const std::string& from, const std::string& backup, const char* step);

// A finished tool run that may be trusted: started, and its exit code 0 or
// not readable (a tool whose code cannot be read is taken at its word).
inline bool Succeeded(const ToolRun& run) { return run.started && (!run.exitCodeRead || run.exitCode == 0); }
// The number a failure line shows: the start error, else the exit code.
inline long FailureCode(const ToolRun& run) {
    return static_cast<long>(run.started ? run.exitCode : run.error);
}

}  // namespace components

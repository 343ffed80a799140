/*
 * Helpers the component steps share: names are resolved against gState.programDir,
 * working-directory changes log their failures, tree removal accepts a directory that is already
 * gone, and the archiver's argument vectors start with gState.cabarcPath. PutDirectoryBack chains
 * RemoveTree, MakePathDirs, EnterDirectory and PutBackFromBackup to bring a component back from
 * its backup cabinet. It returns 0 on every path, so the caller's step still fails. The state
 * these helpers share is gState (mode, programDir, cabarcPath) and the process working directory.
 */
#include "components/component_common.h"

#include "base/format.h"
#include "log/upgrade_log.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "state/installer_state.h"

namespace components {

long LastError() { return static_cast<long>(platform::GetLastError()); }

bool Upgrading() { return gState.mode == 1 || gState.mode == 4; }

std::string InProgramDir(const std::string& name) {
    // A name is absolute when it starts with a separator or has a drive colon at index 1. For
    // example, "C:\b.cab" is kept as it is, and "tmp\b.cab" becomes "<programDir>\tmp\b.cab".
    const bool absolute = (!name.empty() && platform::IsSeparator(name[0])) || (name.size() > 1 && name[1] == ':');
    return absolute ? name : Format("%s\\%s", gState.programDir.c_str(), name.c_str());
}

bool EnterDirectory(const std::string& dir) {
    if (platform::SetCurrentDirectory(dir))
        return true;
    LogLine(Format("Failed to change the working directory to %s (%ld)", dir.c_str(), LastError()), 1);
    return false;
}

// A failure here is logged by EnterDirectory and is otherwise ignored.
void ReturnToProgramDir() { (void)EnterDirectory(gState.programDir); }

bool RemoveTree(const std::string& dir) {
    if (DeleteTree(dir))
        return true;
    // The error is read straight after DeleteTree fails, so a missing file or path counts as
    // removed and a revert of a component that was never there can go on.
    const auto error = platform::GetLastError();
    return error == platform::ERR_FILE_NOT_FOUND || error == platform::ERR_PATH_NOT_FOUND;
}

bool PutBackFromBackup(const std::string& what, const std::string& backup, const std::string& destination,
                       const char* step) {
    const std::vector<std::string> command = CabExtractCommand(InProgramDir(backup), destination);
    LogLine(CommandText(command), 1);
    const ToolRun run = RunTool(command, step);
    if (!Succeeded(run)) {
        LogLine(Format("Failed to put %s back from its backup %s (%ld); the backup stays for a revert.", what.c_str(),
                       backup.c_str(), FailureCode(run)),
                0);
        return false;
    }
    LogLine(Format("Put %s back as it was from its backup %s.", what.c_str(), backup.c_str()), 0);
    return true;
}

int PutDirectoryBack(const std::string& dir, const std::string& from, const std::string& backup, const char* step) {
    ReturnToProgramDir();  // nothing to be deleted may be the working directory
    if (!RemoveTree(dir)) {
        LogLine(Format("Failed deleting %s (%ld)", dir.c_str(), LastError()), 0);
        return 0;
    }
    (void)MakePathDirs(dir + "\\");
    // The backup is unpacked only when `from` could be entered. If the unpack fails, that is
    // logged by PutBackFromBackup and does not change the result.
    if (EnterDirectory(from))
        (void)PutBackFromBackup(dir, backup, dir, step);
    return 0;
}

std::string CommandText(const std::vector<std::string>& args) {
    // When ArgsToCommandLine gives no line, the log shows just the first word, or an empty string
    // when there are no words.
    return platform::ArgsToCommandLine(args).value_or(args.empty() ? std::string() : args.front());
}

std::vector<std::string> CabCreateCommand(const std::string& archive, const std::vector<std::string>& patterns) {
    std::vector<std::string> args = {gState.cabarcPath, "-r", "-p", "n", archive};
    // The patterns go after the archive, which is the order the archiver's create form takes.
    args.insert(args.end(), patterns.begin(), patterns.end());
    return args;
}

std::vector<std::string> CabExtractCommand(const std::string& archive, const std::string& destination) {
    std::vector<std::string> args = {gState.cabarcPath, "-p", "-o", "x", archive};
    if (!destination.empty()) {
        // "*" selects every file. A destination of "C:\d" is passed as "C:\d\", and one that
        // already ends in '\' is passed unchanged.
        args.push_back("*");
        args.push_back(destination.back() == '\\' ? destination : destination + "\\");
    }
    return args;
}

}  // namespace components

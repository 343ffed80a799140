// The HTTP server component: PROG_DIR\hts replaced whole from the zip
// archive the package carries, with a cabinet of the old directory as its
// backup.
#include "base/format.h"
#include "components/component_common.h"
#include "components/component_steps.h"
#include "components/zip_archive.h"
#include "log/upgrade_log.h"
#include "platform/files.h"
#include "state/installer_state.h"

using namespace components;

namespace {

// A failed removal is logged but not returned. The directory is created again either way, so that
// the later EnterDirectory and unpack have somewhere to go.
void ClearComponentDirectory(const std::string& dir) {
    if (RemoveTree(dir))
        LogLine("Removed old HTS successfully", 0);
    else
        LogLine(Format("Failed deleting %s (%ld)", dir.c_str(), LastError()), 0);
    (void)platform::CreateDirectory(dir);
}

// The old directory goes into a cabinet at the backup path first; the
// directory is emptied only once that backup exists.
int BackUpHts(const std::string& dir, const std::string& backup) {
    if (!EnterDirectory(gState.programDir))
        return 0;
    if (!platform::IsDirectory(dir))
        (void)platform::CreateDirectory(dir);  // an empty backup restores "no files"
    // This runs with the program directory as the working directory, so the cabinet stores each
    // entry with its "hts\..." path.
    const ToolRun run = RunTool(CabCreateCommand(InProgramDir(backup), {"hts\\*"}), "ProcessHTS");
    if (!Succeeded(run)) {
        LogLine(Format("Failed Backing up PROG_DIR\\hts\\* to %s (%ld)", backup.c_str(), FailureCode(run)), 0);
        return 0;
    }
    LogLine(Format("Backed up PROG_DIR\\hts\\* to %s", backup.c_str()), 1);
    return 1;
}

int UnpackHtsZip(const std::string& dir, const std::string& zipPath) {
    if (!EnterDirectory(dir))
        return 0;
    unzFile zip = OpenZipArchive(zipPath);
    // When the zip cannot be opened, an archive with no entries still counts as success, because
    // the directory has just been emptied.
    if (!zip && IsEmptyZipArchive(zipPath))
        return 1;  // an HTTP server of no files: the emptied directory is it
    if (!zip) {
        LogLine(Format("Unable to open HTS zip file:%s, error code %d", "htswindows.zip",
                       static_cast<int>(LastError())),
                0);
        return 0;
    }
    const int result = ExtractZipArchive(zip, 0, 1, nullptr);
    // The handle is closed before the result is checked, so it is released on both the failure
    // path and the success path.
    unzClose(zip);
    if (result != 0) {
        LogLine(Format("Failed extracting %s(%ld)", zipPath.c_str(), static_cast<long>(result)), 0);
        return 0;
    }
    return 1;
}

int UpgradeHts(const std::string& target, const std::string& temp, const std::string& backup) {
    const std::string dir = InProgramDir("hts");
    const std::string tempPath = InProgramDir(temp);
    const std::string zipPath = InProgramDir(target);
    // The order is backup, clear, copy, unpack, then delete the copy. Any failure after the clear
    // goes to PutDirectoryBack, which returns 0 and restores the old directory from the backup
    // cabinet.
    if (!BackUpHts(dir, backup))
        return kComponentNotBackedUp;
    ClearComponentDirectory(dir);
    if (!CopyFiles(tempPath, zipPath)) {
        LogLine(Format("Failed CopyFiles %s to %s (hts): %ld", tempPath.c_str(), target.c_str(), LastError()), 1);
        return PutDirectoryBack(dir, gState.programDir, backup, "ProcessHTS");
    }
    const int unpacked = UnpackHtsZip(dir, zipPath);
    // The archive's copy is no part of the component.
    (void)platform::DeleteOwnFile(zipPath);
    if (!unpacked)
        return PutDirectoryBack(dir, gState.programDir, backup, "ProcessHTS");
    LogLine(Format("Successfully upgrade HTS under %s", dir.c_str()), 1);
    return 1;
}

int RevertHts(const std::string& target, const std::string& temp) {
    const std::string dir = InProgramDir("hts");
    const std::string tempPath = InProgramDir(temp);
    ClearComponentDirectory(dir);
    // In a revert, `temp` holds the backup cabinet. It is copied to the target path, extracted
    // into dir, and the copy is then deleted.
    if (!CopyFiles(tempPath, target)) {
        LogLine("CopyFiles (osgi):", 1);
        LogLine(Format("Failed to rename temp file %s to %s.", tempPath.c_str(), target.c_str()), 1);
        return 0;
    }
    // `target` is used without InProgramDir and so resolves against the working directory, which
    // ProcessHTS set to the program directory.
    const std::vector<std::string> command = CabExtractCommand(target, dir);
    LogLine(CommandText(command), 0);
    const ToolRun run = RunTool(command, "ProcessHTS");
    (void)platform::DeleteOwnFile(target);
    // An archiver that never started reports its start error. One that ran and failed reports its
    // exit code through FailureCode.
    if (!run.started) {
        LogLine(Format("Failed extracting from %s to %s (%ld)", target.c_str(), dir.c_str(), FailureCode(run)), 0);
        return 0;
    }
    if (!Succeeded(run)) {
        LogLine(Format("Failed extracting %s(%ld)", target.c_str(), FailureCode(run)), 0);
        return 0;
    }
    LogLine(Format("Successfully remove %s and revert HTS under %s", target.c_str(), dir.c_str()), 1);
    return 1;
}

}  // namespace

int ProcessHTS(const std::string& target, const std::string& temp, const std::string& backup) {
    int result = 0;
    // If the program directory cannot be entered, the result stays 0. ReturnToProgramDir runs in
    // every case, so the step always ends in the program directory.
    if (EnterDirectory(gState.programDir))
        result = Upgrading() ? UpgradeHts(target, temp, backup) : RevertHts(target, temp);
    ReturnToProgramDir();
    return result;
}

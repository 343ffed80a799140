// The web components the package carries as cabinets: the dojo toolkit
// (one directory per version in each data directory), the OSGi plug-ins
// of the program directory and the CKEditor of each data directory. Each
// is replaced whole; the old content is kept as a cabinet at the entry's
// backup path, which a revert unpacks again.
#include <optional>

#include "base/format.h"
#include "components/component_common.h"
#include "components/component_steps.h"
#include "log/upgrade_log.h"
#include "platform/dirlist.h"
#include "platform/files.h"
#include "state/installer_state.h"

using namespace components;

namespace {

constexpr std::size_t kMaxDojoVersion = 20;
constexpr std::size_t kMaxDojoList = 1000;

// --- dojo -----------------------------------------------------------------

// The version directory's name in the target path: from "dojo-" up to the
// next '\'. 0, or the error the log shows (1 no "dojo-", 2 no '\' after it,
// 3 longer than 20 characters).
int ParseDojoVersion(const std::string& target, std::string* version) {
    const std::size_t start = target.find("dojo-");
    if (start == std::string::npos)
        return 1;
    const std::size_t end = target.find('\\', start);
    if (end == std::string::npos)
        return 2;
    if (end - start > kMaxDojoVersion)
        return 3;
    *version = target.substr(start, end - start);
    return 0;
}

std::optional<std::string> DojoVersion(const std::string& target) {
    std::string version;
    if (int error = ParseDojoVersion(target, &version)) {
        LogLine(Format("Failed to parse dojo version from the dojo cab file name %s, error %d", target.c_str(), error),
                1);
        return std::nullopt;
    }
    LogLine(Format("Parsed dojo version '%s' from '%s'", version.c_str(), target.c_str()), 0);
    return version;
}

struct DojoBackupList {
    std::vector<std::string> patterns;     // "corvan\js\dojo-1.16.4\*", relative to the data directory
    std::vector<std::string> directories;  // the same directories, full paths
};

// Every dojo-* directory under corvan\js and corvan\template. nullopt when
// the list would pass its 1,000 characters.
std::optional<DojoBackupList> ListPreviousDojo(const std::string& dataDir) {
    DojoBackupList list;
    std::size_t length = 0;
    for (const char* parent : {"corvan\\js", "corvan\\template"}) {
        std::vector<platform::DirEntry> found;
        if (!platform::ListDirectory(Format("%s\\%s\\", dataDir.c_str(), parent), "dojo-*", &found))
            continue;
        for (const platform::DirEntry& entry : found) {
            const std::string item = Format("%s\\%s\\%s", parent, entry.name.c_str(), "* ");
            if (length + item.size() > kMaxDojoList) {
                LogLine("Too many previous dojo versions to be backed up.", 1);
                return std::nullopt;
            }
            length += item.size();
            list.patterns.push_back(item.substr(0, item.size() - 1));
            list.directories.push_back(Format("%s\\%s\\%s", dataDir.c_str(), parent, entry.name.c_str()));
        }
    }
    return list;
}

int BackUpDojo(const std::string& dataDir, const std::string& target, const std::string& backup,
               std::vector<std::string> patterns) {
    if (!EnterDirectory(dataDir))
        return 0;
    if (patterns.empty()) {
        // Nothing to keep: the backup is an empty cabinet, so that a revert
        // takes the new version out and leaves no dojo behind.
        (void)MakePathDirs(Format("%s\\corvan\\js\\", dataDir.c_str()));
        patterns.push_back("corvan\\js\\dojo-*");
    }
    const std::vector<std::string> command = CabCreateCommand(InProgramDir(backup), patterns);
    LogLine(CommandText(command), 1);
    const ToolRun run = RunTool(command, "ProcessDojo");
    if (!Succeeded(run)) {
        LogLine(Format("Failed Backing up %s to %s (%ld)", target.c_str(), backup.c_str(), FailureCode(run)), 0);
        return 0;
    }
    LogLine(Format("Backed up %s to %s", target.c_str(), backup.c_str()), 1);
    return 1;
}

int UnpackDojo(const std::string& dataDir, const std::string& version, const std::string& temp) {
    const std::string jsDir = Format("%s\\corvan\\js\\%s", dataDir.c_str(), version.c_str());
    (void)MakePathDirs(jsDir + "\\");
    (void)MakePathDirs(Format("%s\\corvan\\template\\", dataDir.c_str()));
    if (!EnterDirectory(jsDir))
        return 0;
    const std::string archive = InProgramDir(temp);
    const std::vector<std::string> command = CabExtractCommand(archive, jsDir);
    LogLine(CommandText(command), 1);
    const ToolRun run = RunTool(command, "ProcessDojo");
    if (!run.started) {
        LogLine(Format("Failed extracting from %s to %s (%ld)", archive.c_str(), jsDir.c_str(), FailureCode(run)), 0);
        return 0;
    }
    if (!Succeeded(run)) {
        LogLine(Format("Failed extracting %s(%ld)", archive.c_str(), FailureCode(run)), 0);
        return 0;
    }
    return 1;
}

// An upgrade that removed the previous versions and could not put the new
// one in: what it left of the new version goes, and the previous ones come
// back from the backup just made. 0, the step's failure, either way.
int PutOldDojoBack(const std::string& dataDir, const std::string& version, const std::string& backup,
                   std::vector<std::string> directories) {
    ReturnToProgramDir();  // nothing to be deleted may be the working directory
    for (const char* parent : {"js", "template"})
        directories.push_back(Format("%s\\corvan\\%s\\%s", dataDir.c_str(), parent, version.c_str()));
    for (const std::string& dir : directories) {
        if (!RemoveTree(dir)) {
            LogLine(Format("Failed deleting %s (%ld)", dir.c_str(), LastError()), 0);
            return 0;
        }
    }
    if (EnterDirectory(dataDir))
        (void)PutBackFromBackup(Format("dojo of %s", dataDir.c_str()), backup, {}, "ProcessDojo");
    ReturnToProgramDir();
    return 0;
}

int UpgradeDojo(const std::string& dataDir, const std::string& target, const std::string& temp,
                const std::string& backup) {
    const std::optional<std::string> version = DojoVersion(target);
    if (!version)
        return 0;
    const std::optional<DojoBackupList> previous = ListPreviousDojo(dataDir);
    if (!previous || !BackUpDojo(dataDir, target, backup, previous->patterns))
        return kComponentNotBackedUp;
    ReturnToProgramDir();  // nothing to be deleted may be the working directory
    for (const std::string& dir : previous->directories) {
        if (!RemoveTree(dir)) {
            LogLine(Format("Failed deleting %s (%ld)", dir.c_str(), LastError()), 0);
            return PutOldDojoBack(dataDir, *version, backup, previous->directories);
        }
    }
    if (!UnpackDojo(dataDir, *version, temp))
        return PutOldDojoBack(dataDir, *version, backup, previous->directories);
    ReturnToProgramDir();
    const std::string from = Format("%s\\corvan\\js\\%s\\template", dataDir.c_str(), version->c_str());
    const std::string to = Format("%s\\corvan\\template\\%s", dataDir.c_str(), version->c_str());
    if (!platform::MoveFile(from, to)) {
        LogLine(Format("Failed to move %s to %s (%ld)", from.c_str(), to.c_str(), LastError()), 0);
        return PutOldDojoBack(dataDir, *version, backup, previous->directories);
    }
    LogLine(Format("Moved %s to %s", from.c_str(), to.c_str()), 1);
    return 1;
}

int RevertDojo(const std::string& dataDir, const std::string& target, const std::string& temp) {
    const std::optional<std::string> version = DojoVersion(target);
    if (!version)
        return 0;
    for (const char* parent : {"js", "template"}) {
        const std::string dir = Format("%s\\corvan\\%s\\%s", dataDir.c_str(), parent, version->c_str());
        if (!RemoveTree(dir)) {
            LogLine(Format("Failed deleting %s (%ld)", dir.c_str(), LastError()), 0);
            return 0;
        }
    }
    if (!EnterDirectory(dataDir))
        return 0;
    const std::string archive = InProgramDir(temp);
    const std::vector<std::string> command = CabExtractCommand(archive);
    LogLine(CommandText(command), 1);
    const ToolRun run = RunTool(command, "ProcessDojo");
    if (!Succeeded(run)) {
        LogLine(Format("Failed extracting %s(%ld)", archive.c_str(), FailureCode(run)), 0);
        return 0;
    }
    return 1;
}

// --- OSGi and CKEditor ----------------------------------------------------

// The two components that differ only in where they live and what their
// lines say.
struct CabComponent {
    const char* step;         // the operation name of the tool runs
    std::string baseDir;      // the backup is made here
    std::string relativeDir;  // the component directory, relative to baseDir
    std::string archiveCopy;  // where the archive is copied to be unpacked
    bool revertInBaseDir;     // a revert works from baseDir (else the program directory)
    bool logCommandTwice;     // extract command lines also at indent 1
    const char* removed;
    const char* copyFailed;
    const char* revertCopyFailed;
    const char* upgraded;
    const char* reverted;

    std::string Dir() const { return Format("%s\\%s", baseDir.c_str(), relativeDir.c_str()); }
};

CabComponent Osgi(const std::string& target) {
    return {"ProcessOsgi",
            gState.programDir,
            "osgi\\shared\\eclipse\\plugins",
            InProgramDir(target),
            false,
            false,
            "Removed old osgi successfully",
            "Failed CopyFiles %s to %s (osgi): %ld",
            "CopyFiles (osgi):",
            "Successfully upgrade OSGi under %s",
            "Successfully remove %s and revert OSGi under %s"};
}

CabComponent CkEditor(const std::string& target, const std::string& dataDir) {
    return {"ProcessCkEditor",
            dataDir,
            "corvan\\html\\ckeditor",
            target,
            true,
            true,
            "Removed old ckeditor successfully",
            "Failed CopyFiles %s to %s (ckeditor): %ld",
            "CopyFiles (ckeditor):",
            "Successfully upgrade ckeditor under %s",
            "Successfully remove %s and revert CKEDITOR under %s"};
}

void ClearComponent(const CabComponent& c) {
    if (RemoveTree(c.Dir()))
        LogLine(c.removed, 0);
    else
        LogLine(Format("Failed deleting %s (%ld)", c.Dir().c_str(), LastError()), 0);
    (void)MakePathDirs(c.Dir() + "\\");
}

int BackUpComponent(const CabComponent& c, const std::string& target, const std::string& backup) {
    if (!EnterDirectory(c.baseDir))
        return 0;
    if (!platform::IsDirectory(c.Dir()))
        (void)MakePathDirs(c.Dir() + "\\");  // an empty backup restores "no files"
    const ToolRun run = RunTool(CabCreateCommand(InProgramDir(backup), {c.relativeDir + "\\*"}), c.step);
    if (!Succeeded(run)) {
        LogLine(Format("Failed Backing up %s to %s (%ld)", target.c_str(), backup.c_str(), FailureCode(run)), 0);
        return 0;
    }
    LogLine(Format("Backed up %s to %s", target.c_str(), backup.c_str()), 1);
    return 1;
}

// Unpacks the copied archive into the component directory and deletes the
// copy. 1 only when the archiver started and reported success.
int UnpackComponent(const CabComponent& c, const std::string& archive, const std::string& target) {
    const std::vector<std::string> command = CabExtractCommand(archive, c.Dir());
    LogLine(CommandText(command), 0);
    if (c.logCommandTwice)
        LogLine(CommandText(command), 1);
    const ToolRun run = RunTool(command, c.logCommandTwice ? c.step : nullptr);
    (void)platform::DeleteOwnFile(c.archiveCopy);
    if (!run.started) {
        LogLine(Format("Failed extracting from %s to %s (%ld)", target.c_str(), c.Dir().c_str(), FailureCode(run)), 0);
        return 0;
    }
    if (!Succeeded(run)) {
        LogLine(Format("Failed extracting %s(%ld)", archive.c_str(), FailureCode(run)), 0);
        return 0;
    }
    return 1;
}

int UpgradeComponent(const CabComponent& c, const std::string& target, const std::string& temp,
                     const std::string& backup) {
    if (!BackUpComponent(c, target, backup))
        return kComponentNotBackedUp;
    ClearComponent(c);
    const std::string tempPath = InProgramDir(temp);
    if (!CopyFiles(tempPath, c.archiveCopy)) {
        LogLine(Format(c.copyFailed, tempPath.c_str(), c.archiveCopy.c_str(), LastError()), 1);
        return PutDirectoryBack(c.Dir(), c.baseDir, backup, c.step);
    }
    if (!EnterDirectory(c.Dir()) || !UnpackComponent(c, c.archiveCopy, target))
        return PutDirectoryBack(c.Dir(), c.baseDir, backup, c.step);
    LogLine(Format(c.upgraded, c.Dir().c_str()), 1);
    return 1;
}

int RevertComponent(const CabComponent& c, const std::string& target, const std::string& temp) {
    ClearComponent(c);
    if (c.revertInBaseDir && !EnterDirectory(c.baseDir))
        return 0;
    const std::string tempPath = InProgramDir(temp);
    if (!CopyFiles(tempPath, c.archiveCopy)) {
        LogLine(c.revertCopyFailed, 1);
        LogLine(Format("Failed to rename temp file %s to %s.", tempPath.c_str(), c.archiveCopy.c_str()), 1);
        return 0;
    }
    if (!UnpackComponent(c, c.archiveCopy, target))
        return 0;
    LogLine(Format(c.reverted, target.c_str(), c.Dir().c_str()), 1);
    return 1;
}

int ProcessCabComponent(const CabComponent& c, const std::string& target, const std::string& temp,
                        const std::string& backup) {
    int result = 0;
    if (EnterDirectory(gState.programDir))
        result = Upgrading() ? UpgradeComponent(c, target, temp, backup) : RevertComponent(c, target, temp);
    ReturnToProgramDir();
    return result;
}

}  // namespace

int ProcessDojo(const std::string& dataDir, const std::string& target, const std::string& temp,
                const std::string& backup) {
    int result = 0;
    if (EnterDirectory(gState.programDir))
        result = Upgrading() ? UpgradeDojo(dataDir, target, temp, backup) : RevertDojo(dataDir, target, temp);
    ReturnToProgramDir();
    return result;
}

int ProcessOsgi(const std::string& target, const std::string& temp, const std::string& backup) {
    return ProcessCabComponent(Osgi(target), target, temp, backup);
}

int ProcessCkEditor(const std::string& target, const std::string& temp, const std::string& backup,
                    const std::string& dataDir) {
    return ProcessCabComponent(CkEditor(target, dataDir), target, temp, backup);
}

#include "upgrade/upgrade_driver.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/format.h"
#include "fileops/directory_trust.h"
#include "fileops/package_access.h"
#include "fileops/utils.h"
#include "log/stop_cause.h"
#include "log/upgrade_log.h"
#include "package/labels.h"
#include "package/records.h"
#include "platform/dirlist.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/msgbox.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "records/patch_record.h"
#include "records/product_ini.h"
#include "records/release_strings.h"
#include "revert/revert_drivers.h"
#include "state/installer_state.h"
#include "state/run_view.h"
#include "store/entry_targets.h"
#include "store/journal.h"
#include "upgrade/file_pass.h"

namespace {

// The runtime redistributable's uninstall key: present when it is installed.
constexpr const char* kRedistKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{1D8E6291-B0D5-35EC-8441-6616F567A0F7}";
// The one old base release whose fixpack revert goes to the revert drivers.
constexpr const char* kOldFixpackBase = "Release802FP3";

struct Labels {
    std::string target, other, base;
};

bool TitleContains(const char* text) { return GetString(STRR_TITLE).find(text) != std::string::npos; }

// Diagnostics-tool, custom and web-access fixes carry no release of their own.
bool CarriesNoRelease() { return TitleContains("VSD") || TitleContains("Custom") || TitleContains("CWA"); }

void InstallRedistributableIfMissing() {
    if (gState.mode != 1)
        return;
    platform::RegKey key;
    if (platform::RegOpenKey(kRedistKey, &key) == platform::ERR_SUCCESS)
        return;
    // A package without the redistributable has nothing to install.
    if (gState.vcredistPath.empty() || !FileExists(gState.vcredistPath))
        return;
    ToolRun run = RunTool({gState.vcredistPath, "/q"}, "UpgradeVelorVersion");
    if (!run.started)
        LogLine(Format("Failed running MS patch %s /q  (%ld)", gState.vcredistPath.c_str(), static_cast<long>(run.error)),
                0);
}

Labels ChooseLabels(const package::VersionHeader& header) {
    Labels labels;
    labels.base = header.baseLabel;
    if (gState.mode == 1) {
        labels.target = header.newLabel;
        labels.other = header.baseLabel;
    } else if (gState.packageKind == 1 || gState.packageKind == 2) {
        labels.target = gState.revertLabel;
        labels.other = header.newLabel;
    } else {
        labels.target = header.baseLabel;
        labels.other = header.newLabel;
    }
    return labels;
}

// The fixpack revert to the old base release, handed to the revert drivers.
int RevertOldFixpack(const Labels& labels) {
    if (!RestoreBaseRelease(labels.base, gState.revertLabel)) {
        LogLine("RestoreBaseRelease didn't work as expected", 0);
        return 0;
    }
    if (gState.revertLabel != labels.base) {
        if (RestoreBadFixpack())
            return 1;
        LogLine("RestoreFixpack didn't work as expected", 0);
        return 0;
    }
    ShiftCfpLabels();
    if (!platform::DeleteFile(Format("%s\\%s", gState.programDir.c_str(), "PATCH.INI")))
        LogLine("Couldn't remove patch.ini: potential problem, might need to be removed manually", 0);
    return 1;
}

// Slots 1..N from the file table; an entry whose id is outside 1..N
// belongs to no payload entry and is logged and left out.
RenameList BuildRenameList(const std::vector<package::FileTableEntry>& files, std::uint32_t entryCount) {
    RenameList list(static_cast<std::size_t>(entryCount) + 1);
    for (const package::FileTableEntry& e : files) {
        if (e.resourceId == 0 || e.resourceId > entryCount) {
            LogLine(Format("UpgradeVelorVersion: file table entry %s names payload entry %u of %u; not renamed.",
                           e.name.c_str(), e.resourceId, entryCount),
                    1);
            continue;
        }
        list[e.resourceId] = RenameSlot{e.name, e.dirKind};
    }
    return list;
}

// A fixpack keeps the release-strings binary of the release it leaves in
// the backup directory, and a revert puts it back. A revert that finds no
// kept binary (nothing to put back) goes on: the stamp that follows gives
// the installed one the release's label. 0 when a copy failed.
int KeepOrRestoreStringsBinary() {
    std::string installed = Format("%s\\%s", gState.programDir.c_str(), GetString(STRR_STRINGS_FILE).c_str());
    std::string copy = Format("%s\\%s", gState.backupDir.c_str(), GetString(STRR_STRINGS_FILE).c_str());
    if (gState.mode == 1) {
        if (!platform::IsDirectory(gState.backupDir) && !platform::CreateDirectory(gState.backupDir, kBackupDirectoryMode))
            LogLine(Format("Failed to create backup directory %s", gState.backupDir.c_str()), 2);
        return CopyFiles(installed, copy);
    }
    if (!FileExists(copy)) {
        LogLine(Format("UpgradeVelorVersion: no %s kept in %s; the release label alone is restored.",
                       GetString(STRR_STRINGS_FILE).c_str(), gState.backupDir.c_str()),
                1);
        return 1;
    }
    if (!CopyFiles(copy, installed))
        return 0;
    if (!platform::DeleteOwnFile(copy))
        LogLine(Format("UpgradeVelorVersion: Couldn't delete %s (%ld)", copy.c_str(),
                       static_cast<long>(platform::GetLastError())),
                1);
    return 1;
}

// The patch record of a hotfix or fixpack upgrade. False when it could not
// be written (named in the run's warnings).
// A hotfix or fixpack reverts to the release it was built on: its revert
// brings back the versions its own upgrade kept. Another release (one that
// was installed before it and taken out first) would come back as a mix of
// both, so the run refuses it before changing anything, and says how.
bool RevertsPastItsOwnBase(const Labels& labels) {
    if (gState.mode != 2 || (gState.packageKind != 1 && gState.packageKind != 2) || CarriesNoRelease() ||
        labels.target == labels.base)
        return false;
    LogLine(Format("UpgradeVelorVersion: this package reverts to %s, the release it was built on, not to %s; "
                   "nothing was changed.",
                   labels.base.c_str(), labels.target.c_str()),
            0);
    NoteStopCause(Format("This package reverts only to %s, the release it was built on, not to %s; nothing was "
                         "changed.",
                         LabelName(labels.base).c_str(), LabelName(labels.target).c_str()),
                  "Revert to that release, then install what came after it again.");
    gState.runWarnings.push_back(Format("this package reverts only to %s; revert to it, then install what came "
                                        "after it again",
                                        LabelName(labels.base).c_str()));
    return true;
}

// The backup names the run chose for the base release where the usual
// ones were taken: the first target's, as the record lists it.
BackupNames ChosenBackupNames(const Labels& labels, const package::VersionRecord& record) {
    BackupNames names;
    for (const package::FileTableEntry& e : record.files) {
        if (!IsNameInsideInstallation(e.name))
            continue;
        const std::vector<EntryTarget> targets = EntryTargets(e.name, e.dirKind);
        if (targets.empty())
            continue;
        const std::string kept = journal::KeptOf(targets.front().path);
        if (kept.empty() || kept == TargetBackupPath(e.name, targets.front(), e.resourceId))
            continue;
        names[e.resourceId] =
            Format("%s\\%s", LabelToDirName(labels.base).c_str(), LastPathComponent(kept).c_str());
    }
    return names;
}

bool WriteRecords(const Labels& labels, const package::VersionRecord& record, int result) {
    if ((gState.packageKind == 1 || gState.packageKind == 2) && gState.mode == 1 && result == 1 &&
        !UpdatePatchLabels(labels.base, labels.target, record.files, ChosenBackupNames(labels, record))) {
        gState.runWarnings.push_back(Format("%s not written", gState.patchRecordName.c_str()));
        return false;
    }
    return true;
}

// The backups a complete run no longer needs.
void PurgeBackups() {
    if (gState.packageKind == 1 || gState.packageKind == 2) {
        bool custom = TitleContains("Custom");
        if (custom && gState.mode == 2 && gState.backupDir.find("jvm_backup") != std::string::npos)
            RemoveFixBackups();
        if (!TitleContains("VSD") && !custom && gState.mode == 2)
            RemoveFixBackups();
    } else if (gState.mode == 1) {
        RemoveFixBackups();
    }
}

// The run's journal: the file pass's targets, the record files, and the
// backup directories the ini update may create.
std::optional<journal::Plan> PlanRun(const Labels& labels, std::uint32_t entryCount) {
    std::optional<journal::Plan> plan = PlanFilePass(entryCount);
    if (!plan)
        return std::nullopt;
    const std::string dirName = LabelToDirName(gState.mode == 1 ? labels.other : labels.target);
    for (std::string& file : RecordFiles(dirName))
        plan->records.push_back(std::move(file));
    plan->package = journal::ThisPackage();
    for (const std::string& root : [&] {
             std::vector<std::string> roots = gState.gpVelorData;
             roots.insert(roots.begin(), gState.programDir);
             return roots;
         }()) {
        const std::string dir = Format("%s\\%s", root.c_str(), dirName.c_str());
        if (!platform::IsDirectory(dir) &&
            std::find(plan->dirs.begin(), plan->dirs.end(), dir) == plan->dirs.end())
            plan->dirs.push_back(dir);
    }
    return plan;
}

void DeleteCarriedTools() {
    for (const std::string* path : {&gState.updateVersionPath, &gState.cabarcPath, &gState.patchToolPath})
        if (!path->empty() && FileExists(*path))
            (void)platform::DeleteOwnFile(*path);  // the tool directory goes at the end of the run anyway
}

}  // namespace

namespace {

// Most are gone already (installed by rename): one call asks and deletes.
void DeleteIfLeft(const std::string& path) {
    if (!platform::DeleteOwnFile(path) && platform::GetLastError() != platform::ERR_FILE_NOT_FOUND &&
        platform::GetLastError() != platform::ERR_PATH_NOT_FOUND)
        LogLine(Format("Error deleting file %s: %ld", path.c_str(), static_cast<long>(platform::GetLastError())), 1);
}

// Which temporary files are left, from one listing of each directory:
// after a complete rename none is, and asking for each by name cost a
// lookup and a failed delete for every target.
class TempFilesLeft {
public:
    bool Holds(const std::string& temp) {
        const std::optional<std::string> dir = DirectoryPart(temp);
        const std::string key = dir ? dir->substr(0, dir->size() - 1) : ".";
        auto [at, added] = listed_.try_emplace(key);
        if (added) {
            std::vector<platform::DirEntry> entries;
            if (platform::ListDirectory(key, "UPTMP*.TMP", &entries))
                for (const platform::DirEntry& entry : entries)
                    at->second.names.insert(platform::FoldedName(entry.name));
            else
                at->second.unknown = true;  // asked by name, as before
        }
        return at->second.unknown || at->second.names.count(platform::FoldedName(LastPathComponent(temp))) > 0;
    }

private:
    struct Listing {
        bool unknown = false;
        std::set<std::string> names;  // folded
    };
    std::map<std::string, Listing> listed_;
};

}  // namespace

void RemoveTempFiles(RenameList& list, std::uint32_t entryCount) {
    TempFilesLeft left;
    for (std::uint32_t n = 1; n <= entryCount; ++n) {
        if (left.Holds(TempFileName(n)))
            DeleteIfLeft(TempFileName(n));
        if (n < list.size() && !list[n].name.empty() && IsNameInsideInstallation(list[n].name))
            for (const EntryTarget& target : EntryTargets(list[n].name, list[n].dirKind))
                if (const std::string temp = TargetTempPath(target, n); temp != TempFileName(n) && left.Holds(temp))
                    DeleteIfLeft(temp);
    }
    list.clear();
}

void ShiftCfpLabels() {
    for (int i = 0; i < gState.giPartitions && static_cast<std::size_t>(i) < gState.gpVelorData.size(); ++i) {
        std::string ini = Format("%s\\%s", gState.gpVelorData[static_cast<std::size_t>(i)].c_str(), "VELOR.INI");
        if (!FileExists(ini))
            ini = Format("%s\\%s", gState.programDir.c_str(), "VELOR.INI");
        char value[kMaxPath];
        std::uint32_t n = platform::GetPrivateProfileString("Velor", "CFP_LP_CURRENT", "DEFAULT", value,
                                                            sizeof value, ini);
        if (n == 0)
            LogLine(Format("Getting profile string for Velor,  CFP_LP_CURRENT_VERSION: error: %d",
                           static_cast<int>(platform::GetLastError())),
                    1);
        std::string current(value, n);
        if (current == "DEFAULT")
            return;
        if (!platform::WritePrivateProfileString("Velor", "CFP_LP_PREV", current, ini)) {
            LogLine(Format("Writing CFP_LP_PREV value to  Velor.ini error: %d",
                           static_cast<int>(platform::GetLastError())),
                    1);
            return;
        }
        if (!platform::WritePrivateProfileString("Velor", "CFP_LP_CURRENT", gState.installedRelease, ini)) {
            LogLine(Format("Writing CFP_LP_CURRENT_VERSION value to  Velor.ini error: %d",
                           static_cast<int>(platform::GetLastError())),
                    1);
            return;
        }
    }
}

int UpgradeVelorVersion() {
    LogLine("Entered UpgradeVelorVersion()", 0);
    InstallRedistributableIfMissing();

    auto resource = FindAndLoadRes(1, RES_VERSION);
    if (!resource) {
        View().Ask(GetString(STRR_NO_VERSION_RECORD), GetString(STRR_CAPTION),
                   platform::MB_OK | platform::MB_ICONERROR);
        return 0;
    }
    std::string error;
    auto record = package::ParseVersionRecord(*resource, &error);
    if (!record) {
        LogLine(Format("UpgradeVelorVersion: the release record is damaged: %s.", error.c_str()), 0);
        return 0;
    }
    const std::uint32_t entryCount = record->header.fileCount;
    gState.releaseEntryCount = record->header.releaseCount;
    gState.totalFileCount = entryCount;
    // Trimmed before anything compares them: the record's fields are padded.
    Labels labels = ChooseLabels(record->header);
    TrimLabel(labels.target);
    TrimLabel(labels.other);
    TrimLabel(labels.base);

    if (gState.mode == 2 && gState.packageKind == 2 && gState.backupDir == kOldFixpackBase)
        return RevertOldFixpack(labels);

    if (RevertsPastItsOwnBase(labels))
        return 0;

    // The backup directory is known only now (a revert's is the label the
    // user chose); nothing has changed yet.
    if (!InstallationDirectoriesTrusted(LabelToDirName(gState.mode == 1 ? labels.other : labels.target)))
        return 0;

    RenameList renameList = BuildRenameList(record->files, entryCount);

    // Nothing changes before the journal that takes it back is on disk.
    const std::optional<journal::Plan> plan = PlanRun(labels, entryCount);
    if (!plan || !journal::Begin(*plan)) {
        LogLine("UpgradeVelorVersion: the run's journal could not be written; nothing was changed.", 0);
        NoteStopCause("The run's journal could not be written in the program directory; nothing was changed.",
                      "Make room on its file system (or let root write there), and run the installer again.");
        DeleteCarriedTools();
        return 0;
    }

    int result = 1;
    if (!CreateUpgradedFiles(entryCount)) {
        LogLine("Failed to CreateUpgradedFiles() ", 0);
        result = 0;
    } else if (!RenameTempFiles(renameList, entryCount)) {
        LogLine("Failed to RenameTempFiles() ", 0);
        result = 0;
    }

    // The record steps' in-use questions (the strings binary, the ini
    // files, PATCH.INI, the backups a revert purges) share one walk of
    // /proc, as each pass's do.
    platform::InUseScan scan;
    if (gState.packageKind != 0 && result == 1) {
        if (gState.packageKind == 2 && !KeepOrRestoreStringsBinary())
            result = 0;
        if (result == 1 && !CarriesNoRelease())
            result = UpdateVstrings64(gState.mode, labels.target, 1);
    }
    RemoveTempFiles(renameList, entryCount);
    // Files at the new release under records of the old one are no
    // installation: a record that cannot be written fails the run, which
    // the next run then takes back. A run that failed already claims no
    // release in the records: its journal stays incomplete, and the next
    // run takes it back and tries again.
    if (result == 1 && !CarriesNoRelease() && !UpdateVelorIni(labels.target, labels.other)) {
        LogLine(Format("Couldn't update %s with CFP_LP info", "VELOR.INI"), 0);
        gState.runWarnings.push_back("the release keys of VELOR.INI not updated");
        result = 0;
    }
    if (!WriteRecords(labels, *record, result))
        result = 0;
    // A run that failed keeps its journal: the next run takes it back.
    if (result == 1 && !journal::Commit())
        result = 0;
    if (result == 1) {
        PurgeBackups();
        // A revert that left a file keeps the backups it still needs.
        journal::Finish(gState.runWarnings.empty());
    }
    DeleteCarriedTools();
    return result;
}

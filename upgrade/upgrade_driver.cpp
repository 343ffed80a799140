#include "upgrade/upgrade_driver.h"

#include "base/format.h"
#include "fileops/package_access.h"
#include "fileops/utils.h"
#include "log/upgrade_log.h"
#include "package/labels.h"
#include "package/records.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/msgbox.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "records/patch_record.h"
#include "records/product_ini.h"
#include "records/release_strings.h"
#include "revert/revert_drivers.h"
#include "state/installer_state.h"
#include "store/entry_targets.h"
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
        if (!platform::IsDirectory(gState.backupDir) && !platform::CreateDirectory(gState.backupDir))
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

void UpdateRecords(const Labels& labels, const package::VersionRecord& record, int result) {
    if (gState.packageKind == 1 || gState.packageKind == 2) {
        if (gState.mode == 1 && result == 1 && !UpdatePatchLabels(labels.base, labels.target, record.files))
            gState.runWarnings.push_back(Format("%s not written", gState.patchRecordName.c_str()));
        bool custom = TitleContains("Custom");
        if (custom && gState.mode == 2 && result == 1 && gState.backupDir.find("jvm_backup") != std::string::npos)
            RemoveFixBackups();
        if (!TitleContains("VSD") && !custom && gState.mode == 2 && result == 1)
            RemoveFixBackups();
    } else if (gState.mode == 1 && result == 1) {
        RemoveFixBackups();
    }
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

}  // namespace

void RemoveTempFiles(RenameList& list, std::uint32_t entryCount) {
    for (std::uint32_t n = 1; n <= entryCount; ++n) {
        DeleteIfLeft(TempFileName(n));
        if (n < list.size() && !list[n].name.empty() && IsNameInsideInstallation(list[n].name))
            for (const EntryTarget& target : EntryTargets(list[n].name, list[n].dirKind))
                if (const std::string temp = TargetTempPath(target, n); temp != TempFileName(n))
                    DeleteIfLeft(temp);
    }
    list.clear();
}

void DropRestoredBackups(const RenameList& list, std::uint32_t entryCount) {
    for (std::uint32_t n = 1; n < list.size() && n <= entryCount; ++n) {
        if (list[n].name.empty() || !IsNameInsideInstallation(list[n].name))
            continue;
        for (const EntryTarget& target : EntryTargets(list[n].name, list[n].dirKind)) {
            const std::string backup = TargetBackupPath(list[n].name, target, n);
            if (platform::DeleteOwnFile(backup))
                LogLine(Format("Removed %s: the file it kept is back in place", backup.c_str()), 1);
        }
    }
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
        platform::MessageBox(nullptr, GetString(STRR_NO_VERSION_RECORD), GetString(STRR_CAPTION),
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

    RenameList renameList = BuildRenameList(record->files, entryCount);

    int result = 1;
    if (!CreateUpgradedFiles(entryCount)) {
        LogLine("Failed to CreateUpgradedFiles() ", 0);
        result = 0;
    } else if (!RenameTempFiles(renameList, entryCount)) {
        LogLine("Failed to RenameTempFiles() ", 0);
        result = 0;
    } else if (gState.mode == 2 && gState.runWarnings.empty()) {
        // Every file is back; a revert that left one keeps what it needs.
        DropRestoredBackups(renameList, entryCount);
    }

    if (gState.packageKind != 0 && result == 1) {
        if (gState.packageKind == 2 && !KeepOrRestoreStringsBinary())
            result = 0;
        if (result == 1 && !CarriesNoRelease())
            result = UpdateVstrings64(gState.mode, labels.target, 1);
    }
    RemoveTempFiles(renameList, entryCount);
    if (!CarriesNoRelease() && !UpdateVelorIni(labels.target, labels.other)) {
        LogLine(Format("Couldn't update %s with CFP_LP info", "VELOR.INI"), 0);
        if (result == 1)
            gState.runWarnings.push_back("the release keys of VELOR.INI not updated");
    }
    UpdateRecords(labels, *record, result);
    DeleteCarriedTools();
    return result;
}

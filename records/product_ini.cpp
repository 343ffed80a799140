#include "records/product_ini.h"

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "fileops/utils.h"
#include "log/upgrade_log.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "state/installer_state.h"
#include "store/journal.h"

namespace {

constexpr const char* kSection = "Velor";
constexpr const char* kDefault = "DEFAULT";
constexpr std::uint32_t kReadChars = static_cast<std::uint32_t>(kMaxPath);
constexpr const char* kBaseKey = "CFP_LP_BASE_VERSION";
constexpr const char* kCurrentKey = "CFP_LP_CURRENT";
constexpr const char* kPrevKey = "CFP_LP_PREV";

int LastError() { return static_cast<int>(platform::GetLastError()); }

bool IsVsdPackage() { return GetString(STRR_HOTFIX) == "VSD"; }

std::string ReadKey(const std::string& key, const std::string& iniPath) {
    return platform::GetProfileString(kSection, key, kDefault, iniPath, kReadChars);
}

// Reads key; an empty value is logged with `what` and read as absent.
std::string ReadLpKey(const char* key, const std::string& iniPath) {
    std::string value = ReadKey(key, iniPath);
    if (value.empty()) {
        LogLine(Format("Getting profile string for Velor,  %s: error: %d", key, LastError()), 1);
        return kDefault;
    }
    return value;
}

bool WriteKey(const std::string& key, const std::string& value, const std::string& iniPath) {
    return platform::WritePrivateProfileString(kSection, key, value, iniPath);
}

// Writes key, logging "Writing <key> value to  Velor.ini error: %d" on failure.
bool WriteLpKey(const char* key, const std::string& value, const std::string& iniPath) {
    if (WriteKey(key, value, iniPath))
        return true;
    LogLine(Format("Writing %s value to  Velor.ini error: %d", key, LastError()), 1);
    return false;
}

// A copy that failed half-way must not stay behind: a copy, once there, is
// taken as the saved original and never made again.
bool CopyWhole(const std::string& from, const std::string& to) {
    platform::FileOwner owner;
    const bool existed = platform::GetFileOwner(to, &owner);
    if (CopyFiles(from, to))
        return true;
    const std::uint32_t error = platform::GetLastError();
    if (!existed)
        (void)platform::DeleteOwnFile(to);  // what the failed copy made, if anything
    platform::SetLastError(error);
    return false;
}

// Creates a backup directory that is not there yet; a failure is logged and
// the copy into it is tried anyway (and fails, logged).
void EnsureBackupDirectory(const std::string& dir) {
    if (DirExists(dir) || platform::CreateDirectory(dir, kBackupDirectoryMode))
        return;
    LogLine(Format("UpdateVelorIni:Failed to create backup directory %s", dir.c_str()), 2);
}

// The product ini of one data directory and where its copies go.
struct IniPlace {
    std::string dataDir;  // the data directory, or programDir with one data directory
    std::string ini;
    std::string copy;       // VELOR_INI.BCK
    std::string backupDir;  // the release's backup directory beside it
};

std::vector<IniPlace> ProductIniPlaces(const std::string& dirName) {
    std::vector<IniPlace> places;
    const std::string programIni = Format("%s\\%s", gState.programDir.c_str(), "VELOR.INI");
    if (gState.giPartitions == 1) {
        places.push_back({gState.programDir, programIni,
                          Format("%s\\%s\\%s", gState.programDir.c_str(), dirName.c_str(), "VELOR_INI.BCK"),
                          Format("%s\\%s", gState.programDir.c_str(), dirName.c_str())});
        return places;
    }
    // giPartitions says how many; never more than the directories there are.
    const std::size_t count = std::min<std::size_t>(gState.giPartitions > 0 ? gState.giPartitions : 0,
                                                    gState.gpVelorData.size());
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& data = gState.gpVelorData[i];
        const std::string ownIni = Format("%s\\%s", data.c_str(), "VELOR.INI");
        places.push_back({data, FileExists(ownIni) ? ownIni : programIni,
                          Format("%s\\%s\\%s", data.c_str(), dirName.c_str(), "VELOR_INI.BCK"),
                          Format("%s\\%s", data.c_str(), dirName.c_str())});
    }
    return places;
}

// How the work on one data directory's ini ended.
enum class Outcome {
    Done,        // go on with the next directory
    Incomplete,  // a write failed (logged); go on, the result is 0
    Failed,      // stop with 0 (logged)
    Last,        // done, and no further directory is visited
};

Outcome Stop(bool ok) { return ok ? Outcome::Last : Outcome::Failed; }

// The product ini's keys on upgrade when the ini exists.
Outcome UpgradeExistingIni(const IniPlace& place, const std::string& target, const std::string& other,
                       const std::string& lpValue, bool skip) {
    if (gState.packageKind == 0)
        return Stop(SetIniValueWithBackup(kBaseKey, target, place.ini, place.copy));
    if (FileExists(place.copy)) {
        LogLine(Format("UpdateVelorIni: backup %s existed: not overwritten", place.copy.c_str()), 1);
    } else {
        EnsureBackupDirectory(place.backupDir);
        if (!CopyWhole(place.ini, place.copy)) {
            LogLine(Format("UpdateVelorIni: Couldn't backup  %s to %s", place.ini.c_str(), place.copy.c_str()), 1);
            return Outcome::Failed;
        }
        LogLine(Format("UpdateVelorIni: backed up  %s to %s", place.ini.c_str(), place.copy.c_str()), 1);
    }
    std::string prev = ReadLpKey(kCurrentKey, place.ini);
    if (prev == "SKIP")
        prev = ReadLpKey(kBaseKey, place.ini);
    if (prev == kDefault)
        prev = other;
    if (!WriteLpKey(kPrevKey, prev, place.ini))
        return Outcome::Failed;
    if (skip) {
        if (!SetIniValueWithBackup(kBaseKey, target, place.ini, place.copy))
            return Outcome::Failed;
    } else {
        (void)ReadLpKey(kBaseKey, place.ini);  // read only for its log line when empty
        if (!WriteLpKey(kBaseKey, other, place.ini))
            return Outcome::Failed;
    }
    return SetIniValueWithBackup(kCurrentKey, lpValue, place.ini, place.copy) ? Outcome::Done : Outcome::Incomplete;
}

// Upgrade where there is no product ini: one is made.
Outcome CreateIni(const IniPlace& place, const std::string& target, const std::string& other, bool skip) {
    const std::string ini = Format("%s\\%s", place.dataDir.c_str(), "VELOR.INI");
    if (!platform::WritePrivateProfileSection(kSection, "", ini)) {
        LogLine(Format("Writing profile section to  Velor.ini error: %d", LastError()), 1);
        return Outcome::Failed;
    }
    if (gState.packageKind == 0)
        return Stop(WriteLpKey(kBaseKey, target, ini));
    if (!WriteLpKey(kBaseKey, skip ? target : other, ini) || !WriteLpKey(kCurrentKey, GetString(STRR_NEW_LABEL), ini) ||
        !WriteLpKey(kPrevKey, gState.installedRelease, ini))
        return Outcome::Failed;
    return Outcome::Done;
}

// Deletes dir's VELOR_INI.BCK and PATCH_INI.BCK; a failure is logged.
void RemoveIniCopies(const std::string& dir) {
    const std::string iniCopy = Format("%s\\%s", dir.c_str(), "VELOR_INI.BCK");
    // The copies are the installer's own: no process of the product holds them.
    if (!platform::DeleteOwnFile(iniCopy))
        LogLine(Format("Failed to remove files from the backup velor.ini file %s, error: %d", iniCopy.c_str(),
                       LastError()),
                0);
    const std::string patchCopy = Format("%s\\%s", dir.c_str(), "PATCH_INI.BCK");
    if (!platform::DeleteOwnFile(patchCopy))
        LogLine(Format("Failed to remove files from the backup PATCH.ini file %s, error: %d", patchCopy.c_str(),
                       LastError()),
                0);
}

// Revert where the ini exists: the two keys come back from the copy, and
// CFP_LP_PREV is set. The copy was just used up, so CFP_LP_PREV is written
// without saving its old value into it: that would make a copy holding
// only CFP_LP_PREV, which a later upgrade would keep as the saved original.
Outcome RevertExistingIni(const IniPlace& place, const std::string& lpValue) {
    if (RestoreVelorIni(place.ini, place.copy)) {
        // A directory that still holds this run's backups of the data
        // directory's files goes once the run is complete, with them.
        if (journal::RemovesOnceComplete(place.backupDir))
            RemoveIniCopies(place.backupDir);
        else if (!RemoveIniBackups(place.backupDir))
            LogLine(Format("Directory %s could not be removed", place.backupDir.c_str()), 1);
    } else {
        LogLine(Format("Velor.ini coudl not be restored from the backup %s", place.copy.c_str()), 1);
    }
    return WriteLpKey(kPrevKey, lpValue, place.ini) ? Outcome::Done : Outcome::Incomplete;
}

// Revert where the ini is missing: put back whole from the copy when there
// is one, and CFP_LP_PREV set (in a new ini when there is none).
Outcome RevertMissingIni(const IniPlace& place, const std::string& lpValue) {
    if (!RestoreVelorIni(place.ini, place.copy))
        LogLine(Format("Velor.ini could not be restored from the backup %s", place.copy.c_str()), 1);
    return Stop(WriteLpKey(kPrevKey, lpValue, place.ini));
}

// The patch record's copy on upgrade: made once, before any key changes.
bool BackupPatchRecord(const std::string& patchIni, const std::string& patchCopy, const std::string& backupDir) {
    if (FileExists(patchCopy) || !FileExists(patchIni))
        return true;
    EnsureBackupDirectory(backupDir);
    if (!CopyWhole(patchIni, patchCopy)) {
        LogLine(Format("UpdatePatchIni: Couldn't backup  %s to %s", patchIni.c_str(), patchCopy.c_str()), 1);
        return false;
    }
    LogLine(Format("UpdateVelorIni: backed up  %s to %s", patchIni.c_str(), patchCopy.c_str()), 1);
    return true;
}

// The patch record on revert: put back from its copy, or removed when that
// cannot be done, so that it lists no fix that is no longer installed.
void RestorePatchRecord(const std::string& patchIni, const std::string& patchCopy) {
    if (RestoreVelorIni(patchIni, patchCopy))
        return;
    LogLine(Format("PATCH.ini could not be restored from the backup %s removing %s", patchCopy.c_str(),
                   patchIni.c_str()),
            1);
    if (!platform::DeleteFile(patchIni) && platform::GetLastError() != platform::ERR_FILE_NOT_FOUND)
        LogLine(Format("UpdateVelorIni: Couldn't remove %s: %d", patchIni.c_str(), LastError()), 1);
}

}  // namespace

int UpdateVelorIni(const std::string& targetLabel, const std::string& otherLabel) {
    if (IsVsdPackage())
        return 1;
    const bool upgrade = gState.mode == 1;
    const bool skip = GetString(STRR_NEW_LABEL) == "SKIP";
    const std::string dirName = LabelToDirName(upgrade ? otherLabel : targetLabel);
    const std::string lpValue = skip ? "SKIP" : upgrade ? targetLabel : gState.installedRelease;

    const std::string patchIni = Format("%s\\%s", gState.programDir.c_str(), "PATCH.INI");
    const std::string patchCopy = Format("%s\\%s\\%s", gState.programDir.c_str(), dirName.c_str(), "PATCH_INI.BCK");
    const std::string programBackupDir = Format("%s\\%s", gState.programDir.c_str(), dirName.c_str());
    if (upgrade) {
        if (!BackupPatchRecord(patchIni, patchCopy, programBackupDir))
            return 0;
    } else {
        RestorePatchRecord(patchIni, patchCopy);
    }

    // A write that fails without stopping the others still makes the result 0.
    int result = 1;
    for (const IniPlace& place : ProductIniPlaces(dirName)) {
        const bool exists = FileExists(place.ini);
        const Outcome outcome = upgrade ? exists ? UpgradeExistingIni(place, targetLabel, otherLabel, lpValue, skip)
                                                 : CreateIni(place, targetLabel, otherLabel, skip)
                                : exists ? RevertExistingIni(place, lpValue)
                                         : RevertMissingIni(place, lpValue);
        switch (outcome) {
            case Outcome::Done:
                break;
            case Outcome::Incomplete:
                result = 0;
                break;
            case Outcome::Failed:
                return 0;
            case Outcome::Last:
                return result;
        }
    }
    return result;
}

int RestoreVelorIni(const std::string& target, const std::string& backup) {
    if (IsVsdPackage())
        return 1;
    if (!FileExists(backup)) {
        LogLine(Format("RestoreVelorIni: no backup file  %s: can't restore LP settings", backup.c_str()), 1);
        return 0;
    }
    if (!FileExists(target)) {
        if (CopyWhole(backup, target)) {
            LogLine(Format("RestoreVelorIni: copied  %s to %s", backup.c_str(), target.c_str()), 1);
            return 1;
        }
        LogLine(Format("RestoreVelorIni: Couldn't copy  %s to %s", backup.c_str(), target.c_str()), 1);
    }
    if (!FileExists(target)) {
        LogLine(Format("RestoreVelorIni: file %s doesn't exist ", target.c_str()), 1);
        return 0;
    }
    const bool base = RestoreIniValue(kBaseKey, target, backup);
    if (!base)
        LogLine(Format("Could not restore CFP_LP_BASE_VERSION from %s to %s", backup.c_str(), target.c_str()), 1);
    const bool current = RestoreIniValue(kCurrentKey, target, backup);
    if (!current)
        LogLine(Format("Could not restore CFP_LP_CURRENT from %s to %s", backup.c_str(), target.c_str()), 1);
    // Both keys or a failure: a half-restored ini is not a restored one.
    return base && current ? 1 : 0;
}

namespace {

bool SaveOldValue(const std::string& key, const std::string& old, const std::string& backupPath) {
    if (std::optional<std::string> dir = DirectoryPart(backupPath); dir && !DirExists(*dir) && !MakePathDirs(*dir))
        return false;
    if (old == kDefault)
        return platform::WritePrivateProfileSection(kSection, "", backupPath);
    return WriteKey(key, old, backupPath);
}

}  // namespace

int SetIniValueWithBackup(const std::string& key, const std::string& value, const std::string& iniPath,
                          const std::string& backupPath) {
    if (!FileExists(backupPath)) {
        const std::string old = ReadKey(key, iniPath);
        if (old.empty())
            LogLine(Format("Getting profile string for  %s: error: %d", key.c_str(), LastError()), 1);
        // A key present with an empty value is saved as such. A key that is
        // absent is saved as an empty copy, so that a revert deletes it
        // again rather than keeping the value this run writes.
        if (!SaveOldValue(key, old, backupPath))
            LogLine(Format("Backing up %s value of %s to  Velor.ini error: %d", old.c_str(), key.c_str(), LastError()),
                    1);
    }
    if (!WriteKey(key, value, iniPath)) {
        LogLine(Format("Upgrading %s value to %s error in Velor.ini : %d", key.c_str(), value.c_str(), LastError()), 1);
        return 0;
    }
    return 1;
}

int RestoreIniValue(const std::string& key, const std::string& iniPath, const std::string& backupPath) {
    if (!FileExists(backupPath))
        return 0;
    const std::string value = ReadKey(key, backupPath);
    if (value.empty())
        LogLine(Format("Getting profile string %s for Velor from the backup file %s : error: %d", key.c_str(),
                       backupPath.c_str(), LastError()),
                1);
    const bool written = value == kDefault ? platform::WritePrivateProfileString(kSection, key, std::nullopt, iniPath)
                                           : WriteKey(key, value, iniPath);
    if (!written) {
        LogLine(Format("Writing %s value to  Velor.ini error: %d", key.c_str(), LastError()), 1);
        return 0;
    }
    return 1;
}

int RemoveIniBackups(const std::string& dir) {
    RemoveIniCopies(dir);
    if (platform::RemoveDirectory(dir))
        return 1;
    const std::uint32_t error = platform::GetLastError();
    if (error == platform::ERR_DIR_NOT_EMPTY)
        LogLine(Format("Failed to remove backup directory %s: not empty", dir.c_str()), 0);
    else if (error == platform::ERR_FILE_NOT_FOUND || error == platform::ERR_PATH_NOT_FOUND)
        LogLine(Format("Failed to remove backup directory %s: no such directory", dir.c_str()), 0);
    return 0;
}

int BackupIfMissing(const std::string& backupPath, const std::string& sourcePath) {
    if (FileExists(backupPath)) {
        LogLine(Format("UpdateVelorIni: backup %s existed: not overwritten", backupPath.c_str()), 1);
        return 1;
    }
    if (!CopyWhole(sourcePath, backupPath)) {
        LogLine(Format("UpdateVelorIni: Couldn't backup  %s to %s", sourcePath.c_str(), backupPath.c_str()), 1);
        return 0;
    }
    LogLine(Format("UpdateVelorIni: backed up  %s to %s", sourcePath.c_str(), backupPath.c_str()), 1);
    return 1;
}

#include "revert/restore_files.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <set>
#include <span>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "fileops/fixes_list.h"
#include "fileops/pump.h"
#include "fileops/utils.h"
#include "log/upgrade_log.h"
#include "package/checksum.h"
#include "package/labels.h"
#include "package/records.h"
#include "platform/dirlist.h"
#include "platform/errors.h"
#include "platform/file_mode.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "records/patch_record.h"
#include "records/product_ini.h"
#include "state/installer_state.h"
#include "state/run_view.h"
#include "store/entry_targets.h"
#include "store/journal.h"

namespace {

// Every record read gives this for a missing key and ends a list with it.
constexpr std::string_view kDefault = "DEFAULT";
// The record readers' value buffer.
constexpr std::uint32_t kValueChars = 260;

// Files a fix added, deleted when no earlier version of them is found:
// where the search found the file, and in the additional pass over the
// data directories.
constexpr std::string_view kAddedFiles[] = {"vweb.exe", "vwebdll.dll", "vicm.exe", "vclrepl.exe", "mod_corvan"};
constexpr std::span<const std::string_view> kAddedFilesFound(kAddedFiles);
constexpr std::span<const std::string_view> kAddedFilesDataPass = kAddedFilesFound.first(4);

std::string Path(std::string_view dir, std::string_view name) {
    std::string path(dir);
    path += '\\';
    path += name;
    return path;
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool ContainsAny(std::string_view text, std::span<const std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(), [text](std::string_view p) { return Contains(text, p); });
}

std::string AfterLastBackslash(std::string_view path) {
    std::size_t slash = path.rfind('\\');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The number a recorded "%#lx" text stands for; 0 for text that is none.
unsigned long ChecksumValue(std::string_view text) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    (void)end;
    return error == std::errc() ? value : 0;
}

// The data directories the installation has (giPartitions of them, no more
// than were found).
std::span<const std::string> DataDirs() {
    std::size_t count = gState.giPartitions > 0 ? static_cast<std::size_t>(gState.giPartitions) : 0;
    return {gState.gpVelorData.data(), std::min(count, gState.gpVelorData.size())};
}

// Entries 1..F of a loaded fixes list, as far as the list holds them.
std::span<const FixSlot> FixEntries(const FixesList& list, int count) {
    if (list.size() <= 1 || count <= 0)
        return {};
    return std::span<const FixSlot>(list).subspan(1, std::min(list.size() - 1, static_cast<std::size_t>(count)));
}

// The checksum of a file that opens for reading, or of a link's target
// text, or nothing.
std::optional<std::uint32_t> ChecksumOfFile(std::string_view path) { return EntryChecksum(path); }

bool IsLinkAt(std::string_view path) {
    platform::FileMode mode;
    return platform::GetFileMode(path, &mode) && mode.isLink;
}

// Gives `to` the mode, owner and group of the kept version `from`; set-id
// bits only in a directory root owns.
void GiveModeOf(std::string_view from, std::string_view to) {
    platform::FileMode mode;
    if (!platform::GetFileMode(from, &mode) || mode.isLink)
        return;
    if (!platform::HeldByRootDirectory(to))
        mode.permissions &= ~platform::kSetIdBits;
    if (!platform::SetFileMode(to, mode))
        LogLine(Format("RestoreFiles(): Couldn't give %.*s the mode of %.*s (%ld)", static_cast<int>(to.size()),
                       to.data(), static_cast<int>(from.size()), from.data(),
                       static_cast<long>(platform::GetLastError())),
                1);
}

// A link, or a file over a link, goes in whole as the kept version is.
int CopyLinkWhole(std::string_view from, std::string_view to) {
    if (CopyAsKeptWhole(from, to))
        return 1;
    LogLine(Format("Can't copy %.*s to %.*s: %ld", static_cast<int>(from.size()), from.data(),
                   static_cast<int>(to.size()), to.data(), static_cast<long>(platform::GetLastError())),
            1);
    return 0;
}

// CopyFilesWhole that keeps what the file is: its mode and owner, or a
// link as a link.
int KeepWhole(std::string_view from, std::string_view to) {
    if (IsLinkAt(from) || IsLinkAt(to))
        return CopyLinkWhole(from, to);
    if (!CopyFilesWhole(from, to))
        return 0;
    GiveModeOf(from, to);
    return 1;
}

// Copies a kept version over an installed file, with its mode and owner (a
// link goes back as the link). The copy opens its target for writing
// before it reads, so a copy of a file onto itself would empty it: a file
// that already is the source stays as it is.
bool RestoreCopy(std::string_view from, std::string_view to) {
    if (IsLinkAt(from) || IsLinkAt(to))
        return journal::KeepBeforeChange(to) && CopyLinkWhole(from, to) == 1;
    if (platform::IsSameFile(from, to))
        return true;
    if (!journal::KeepBeforeChange(to) || CopyFiles(from, to) != 1)
        return false;
    GiveModeOf(from, to);
    return true;
}

// Deletes a file that has no earlier version to go back to; one that is not
// there is gone already.
bool DeleteAddedFile(const std::string& path) {
    if (!journal::KeepBeforeChange(path))
        return false;
    if (platform::DeleteFile(path))
        return true;
    std::uint32_t error = platform::GetLastError();
    if (error == platform::ERR_FILE_NOT_FOUND || error == platform::ERR_PATH_NOT_FOUND)
        return true;
    LogLine(Format("RestoreFiles(): Failed to delete %s (%ld)", path.c_str(), static_cast<long>(error)), 1);
    return false;
}

// --- RestoreFiles -----------------------------------------------------------

struct RecordFile {
    std::string path;
    std::string section;
    RecordedPaths paths;
};

// The value of key in the release section, "DEFAULT" when absent; nothing,
// logged, when the key is there without a value.
std::optional<std::string> ReadEntryKey(const RecordFile& record, const std::string& key) {
    std::string value = platform::GetProfileString(record.section, key, kDefault, record.path, kValueChars);
    if (!value.empty())
        return value;
    LogLine(Format("Getting profile string for  %s, section %s in %s: error: %d", key.c_str(), record.section.c_str(),
                   record.path.c_str(), static_cast<int>(platform::GetLastError())),
            0);
    return std::nullopt;
}

struct Entry {
    std::string file;
    std::string checksum;  // the recorded text, "" when none is recorded
    std::string backupName;  // as recorded, relative to the program directory; "" when none is
    std::string backupPath;
    std::string installedPath;
    bool foundInData = false;
    bool saveCurrent = true;
};

// Refused: a path the record lists would lead outside where it belongs
// (logged by RecordedPaths).
enum class EntryRead { Ok, End, Error, Refused };

EntryRead ReadEntry(const RecordFile& record, int k, Entry& entry) {
    auto backupName = ReadEntryKey(record, Format("BackupName%03d", k));
    if (!backupName)
        return EntryRead::Error;
    auto file = ReadEntryKey(record, Format("File%03d", k));
    if (!file)
        return EntryRead::Error;
    if (*file == kDefault)
        return EntryRead::End;
    auto checksum = ReadEntryKey(record, Format("Checksum%03d", k));
    if (!checksum)
        return EntryRead::Error;
    if (!record.paths.FileAccepted(Format("File%03d", k), *file) ||
        (*backupName != kDefault && !record.paths.BackupAccepted(Format("BackupName%03d", k), *backupName)))
        return EntryRead::Refused;
    entry.file = *file;
    entry.checksum = *checksum == kDefault ? std::string() : *checksum;
    if (*backupName != kDefault) {
        entry.backupName = *backupName;
        entry.backupPath = Path(gState.programDir, *backupName);
    }
    else
        entry.backupPath = FindFileByChecksum(entry.file);
    return EntryRead::Ok;
}

// A file found nowhere (one a fix removed) was a data file when a further
// data directory keeps its own backup of it, or when this package carries
// it as one.
bool WasDataFile(const Entry& entry) {
    if (DataDirs().empty())
        return false;
    if (!entry.backupName.empty())
        for (const std::string& dataDir : DataDirs().subspan(1))
            if (EntryExists(DataDirBackupPath(dataDir, entry.backupName)))
                return true;
    FixesList list;
    const int count = LoadFixesList(list);
    for (const FixSlot& fix : FixEntries(list, count))
        if (fix.name == entry.file)
            return fix.dirKind == package::DIR_DATA;
    return false;
}

// The program directory's copy when it is there (or the name is a .sym
// file), else the first data directory that has one, else the system
// directory's. A file found nowhere (one the fix removed) goes back where
// it lay: every data directory for a data file, else the program directory
// (the path last tried would put it into a data directory it never lay in).
void LocateInstalledFile(Entry& entry) {
    const std::string inProgramDir = Path(gState.programDir, entry.file);
    entry.installedPath = inProgramDir;
    if (EntryExists(entry.installedPath) || Contains(entry.installedPath, ".sym"))
        return;
    for (const std::string& dataDir : DataDirs()) {
        entry.installedPath = Path(dataDir, entry.file);
        if (EntryExists(entry.installedPath)) {
            entry.foundInData = true;
            return;
        }
        entry.saveCurrent = false;
    }
    if (!gState.systemDir.empty() && EntryExists(Path(gState.systemDir, entry.file))) {
        entry.installedPath = Path(gState.systemDir, entry.file);
        entry.saveCurrent = true;
        return;
    }
    entry.installedPath = inProgramDir;
    if (WasDataFile(entry)) {
        entry.foundInData = true;
        entry.installedPath = Path(DataDirs().front(), entry.file);
    }
}

void LogBackupDirectoryFailure(const std::string& dir) {
    LogLine(Format("Failed to create backup directory %s", dir.c_str()), 2);
}

struct IniCopy {
    std::string ini;
    std::string copy;
};

// The product ini files and where their copies go in backupDir; with
// several data directories each gets its backupDir made.
std::vector<IniCopy> ProductIniCopies() {
    std::vector<IniCopy> copies;
    std::span<const std::string> dataDirs = DataDirs();
    if (dataDirs.size() > 1) {
        for (const std::string& dataDir : dataDirs) {
            const std::string dir = Path(dataDir, gState.backupDir);
            if (!platform::CreateDirectory(dir) && platform::GetLastError() != platform::ERR_ALREADY_EXISTS)
                LogBackupDirectoryFailure(dir);
            copies.push_back({Path(dataDir, "VELOR.INI"), Path(dir, "VELOR_INI.BCK")});
        }
    } else {
        copies.push_back(
            {Path(gState.programDir, "VELOR.INI"), Path(Path(gState.programDir, gState.backupDir), "VELOR_INI.BCK")});
    }
    return copies;
}

void BackupRecordFiles(const std::vector<IniCopy>& copies) {
    auto backup = [](const std::string& copy, const std::string& source) {
        if (!BackupIfMissing(copy, source))
            LogLine(Format("RestoreFiles: failed to backup %s to  %s", source.c_str(), copy.c_str()), 2);
    };
    for (const IniCopy& c : copies)
        backup(c.copy, c.ini);
    const std::string backupDir = Path(gState.programDir, gState.backupDir);
    backup(Path(backupDir, "PATCH_INI.BCK"), Path(gState.programDir, "PATCH.INI"));
}

// Keeps the version now installed in the installed release's backup
// directory, so that the revert can itself be undone; the first time that
// directory is made, the product ini files and the patch record file go
// into it as well.
void SaveCurrentVersion(const Entry& entry) {
    const std::string name = AfterLastBackslash(entry.backupPath);
    gState.backupDir = LabelToDirName(gState.installedRelease);
    if (!IsBackupDirName(gState.backupDir)) {
        LogLine(Format("RestoreFiles(): the installed release \"%s\" names no backup directory; %s not kept.",
                       base::EscapeForTerminal(gState.installedRelease).c_str(), entry.installedPath.c_str()),
                1);
        return;
    }
    const std::string backupDir = Path(gState.programDir, gState.backupDir);
    const std::string destBackup = Path(backupDir, name);
    const std::vector<IniCopy> iniCopies = ProductIniCopies();
    if (EntryExists(destBackup))
        return;
    if (!DirExists(backupDir)) {
        if (!platform::CreateDirectory(backupDir, kBackupDirectoryMode)) {
            LogBackupDirectoryFailure(gState.backupDir);
        } else {
            LogLine(Format("Created backup directory %s", gState.backupDir.c_str()), 2);
            if (!Contains(GetString(STRR_TITLE), "VSD"))
                BackupRecordFiles(iniCopies);
        }
    }
    // Without a backup name there is no place a later revert would look.
    if (entry.saveCurrent && !name.empty()) {
        // CopyFiles logs a failure; the revert itself goes on.
        (void)KeepWhole(entry.installedPath, destBackup);
    }
}

// The installed paths an entry restores: every data directory when the
// file was found in one, else the one path located.
std::vector<std::string> RestoreTargets(const Entry& entry) {
    if (!entry.foundInData)
        return {entry.installedPath};
    std::vector<std::string> targets;
    for (const std::string& dataDir : DataDirs())
        targets.push_back(Path(dataDir, entry.file));
    return targets;
}

// A further data directory's own backup of the file, kept in that data
// directory under the recorded name, when it has one; else the recorded
// backup, which runs that kept one backup for all data directories shared.
std::string BackupFor(const Entry& entry, std::size_t target) {
    if (!entry.foundInData || target == 0 || entry.backupName.empty())
        return entry.backupPath;
    const std::string own = DataDirBackupPath(DataDirs()[target], entry.backupName);
    return EntryExists(own) ? own : entry.backupPath;
}

bool RestoreFromBackup(const Entry& entry) {
    bool ok = true;
    const std::vector<std::string> targets = RestoreTargets(entry);
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::string backup = BackupFor(entry, i);
        if (RestoreCopy(backup, targets[i]))
            continue;
        LogLine(Format("RestoreFiles(): Failed to restore %s to %s", backup.c_str(), targets[i].c_str()), 1);
        ok = false;
    }
    return ok;
}

// A file whose recorded version is no file at all ("0", the checksum of
// nothing) and that has no backup was added by the fix being taken out.
bool AddedByTheFix(const Entry& entry) { return entry.checksum == "0" && !EntryExists(entry.backupPath); }

// No backup: another release's backup directory may hold the version;
// files the fix added are deleted; the version in place becomes the backup.
bool RestoreWithoutBackup(const Entry& entry) {
    bool ok = true;
    const std::string name = AfterLastBackslash(entry.backupPath);
    const std::string extension = FileExtension(entry.backupPath);
    for (const std::string& target : RestoreTargets(entry)) {
        if (AddedByTheFix(entry)) {
            if (EntryExists(target))
                ok = DeleteAddedFile(target) && ok;
            continue;
        }
        if (!FindBackupInLabels(name, target, entry.checksum)) {
            if (Contains(entry.file, "vstrings"))
                continue;  // the release strings are written by the driver
            if (ContainsAny(target, kAddedFilesFound)) {
                ok = DeleteAddedFile(target) && ok;
                continue;
            }
            ok = false;
            LogLine(Format("RestoreFiles(): bOK false for to %s", target.c_str()), 1);
            LogLine(Format("RestoreFiles():checksum for  %s is %#lx", target.c_str(), ChecksumValue(entry.checksum)), 1);
        }
        if (extension != "jar" && extension != "gz" && !entry.backupPath.empty()) {
            // CopyFiles logs a failure; the file in place is not touched by it.
            (void)KeepWhole(target, entry.backupPath);
        }
    }
    return ok;
}

// A file restored in the program directory is restored in every data
// directory that also has it.
bool RestoreInOtherDataDirs(const Entry& entry) {
    bool ok = true;
    for (const std::string& dataDir : DataDirs()) {
        if (dataDir == gState.programDir) {
            LogLine(Format("RestoreFiles(): data directory %s same as the program directory %s", dataDir.c_str(),
                           gState.programDir.c_str()),
                    1);
            continue;
        }
        const std::string path = Path(dataDir, entry.file);
        if (!EntryExists(path) || RestoreCopy(entry.backupPath, path) ||
            FindBackupInLabels(AfterLastBackslash(entry.backupPath), path, entry.checksum))
            continue;
        if (ContainsAny(path, kAddedFilesDataPass)) {
            ok = DeleteAddedFile(path) && ok;
            continue;
        }
        ok = false;
        LogLine(Format("RestoreFiles(): bOK false for to %s", path.c_str()), 1);
    }
    return ok;
}

bool RestoreEntry(Entry& entry) {
    LocateInstalledFile(entry);
    if (gState.packageKind == 1 || gState.packageKind == 2)
        SaveCurrentVersion(entry);
    bool ok = true;
    if (EntryExists(entry.backupPath)) {
        ok = RestoreFromBackup(entry);
    } else {
        const std::string inProgramDir = Path(gState.programDir, entry.file);
        const std::string extension = FileExtension(inProgramDir);
        if (extension == "sym" || extension == "sys")
            return DeleteAddedFile(inProgramDir);
        ok = RestoreWithoutBackup(entry);
    }
    if (!entry.foundInData)
        ok = RestoreInOtherDataDirs(entry) && ok;
    return ok;
}

// --- FindBackupInLabels -------------------------------------------------------

// candidate is a copy of the version wanted when its checksum is the one
// recorded or, failing that, a base checksum of the fixes list.
enum class CandidateResult { Restored, NotRestored };

CandidateResult TryCandidate(const std::string& candidate, std::uint32_t checksum, std::string_view target,
                             std::string_view recordedChecksum, std::span<const FixSlot> fixes) {
    auto restore = [&]() {
        if (RestoreCopy(candidate, target))
            return true;
        LogLine(Format("Failed to restore %s to %.*s", candidate.c_str(), static_cast<int>(target.size()),
                       target.data()),
                0);
        return false;
    };
    if (ChecksumText(checksum) == recordedChecksum)
        return restore() ? CandidateResult::Restored : CandidateResult::NotRestored;
    for (const FixSlot& fix : fixes)
        if (fix.baseChecksum == checksum && restore())
            return CandidateResult::Restored;
    return CandidateResult::NotRestored;
}

// Looks in one recorded release's backup directory; a directory lacking
// the file receives the version now at target.
bool FindInLabelDirectory(const std::string& label, std::string_view name, std::string_view target,
                          std::string_view recordedChecksum, std::span<const FixSlot> fixes) {
    const std::string dirName = LabelToDirName(label);
    if (!IsBackupDirName(dirName)) {
        LogLine(Format("No backup dir for %s: \"%s\" is no directory name", base::EscapeForTerminal(label).c_str(),
                       base::EscapeForTerminal(dirName).c_str()),
                0);
        return false;
    }
    const std::string dir = Path(gState.programDir, dirName);
    if (!DirExists(dir)) {
        LogLine(Format("No backup dir for %s", label.c_str()), 0);
        return false;
    }
    const std::string candidate = Path(dir, name);
    if (auto checksum = ChecksumOfFile(candidate))
        return TryCandidate(candidate, *checksum, target, recordedChecksum, fixes) == CandidateResult::Restored;
    if (!KeepWhole(target, candidate))
        LogLine(Format("Failed to create a  backup for %.*s in %s", static_cast<int>(target.size()), target.data(),
                       candidate.c_str()),
                0);
    return false;
}

// The installed release's backup directory, where a take-out keeps the
// versions it replaces (relative to the program and data directories).
std::string InstalledReleaseDir() { return LabelToDirName(gState.installedRelease); }

// What taking label's fix out may change, for the journal: every place an
// entry's file may be put back or deleted (kept first in the journal), the
// backups it may make of installed versions, the record files, and the
// backup directories it may create.
class TakeOutPlan {
public:
    TakeOutPlan() {
        plan_.mode = 1;
        plan_.package = journal::ThisPackage();
    }

    void AddEntry(const Entry& entry) {
        Changed(Path(gState.programDir, entry.file));
        for (const std::string& dataDir : gState.gpVelorData)
            Changed(Path(dataDir, entry.file));
        if (!gState.systemDir.empty())
            Changed(Path(gState.systemDir, entry.file));
        const std::string name = AfterLastBackslash(entry.backupPath);
        if (name.empty())
            return;
        Created(entry.backupPath);
        if (IsBackupDirName(InstalledReleaseDir()))
            Created(Path(Path(gState.programDir, InstalledReleaseDir()), name));
        VisitRecordedFixLabels(
            [&](const std::string& label) {
                if (const std::string dir = LabelToDirName(label); IsBackupDirName(dir))
                    Created(Path(Path(gState.programDir, dir), name));
                return false;
            },
            false);
    }

    journal::Plan Finish(const std::string& label) {
        for (const std::string& dirName : {InstalledReleaseDir(), LabelToDirName(label)})
            for (std::string& record : RecordFiles(dirName))
                if (std::find(plan_.records.begin(), plan_.records.end(), record) == plan_.records.end())
                    plan_.records.push_back(std::move(record));
        std::vector<std::string> roots = gState.gpVelorData;
        roots.insert(roots.begin(), gState.programDir);
        for (const std::string& root : roots)
            if (const std::string dir = Path(root, InstalledReleaseDir()); !platform::IsDirectory(dir))
                plan_.dirs.push_back(dir);
        return std::move(plan_);
    }

private:
    bool FirstTime(const std::string& path) { return !path.empty() && seen_.insert(path).second; }

    void Changed(const std::string& path) {
        if (FirstTime(path))
            plan_.targets.push_back({journal::How::MovedToUndo, EntryExists(path) != 0, path, "",
                                     journal::TakeOutUndoPath(plan_.targets.size() + 1)});
    }

    // A file there already is never written by the take-out (a backup
    // that exists is kept); one it makes, and the part of one cut short,
    // go when the run is taken back.
    void Created(const std::string& path) {
        for (const std::string& name : {path, path + ".part"})
            if (FirstTime(name) && !EntryExists(name))
                plan_.targets.push_back({journal::How::MovedToUndo, false, name, "", ""});
    }

    journal::Plan plan_;
    std::set<std::string> seen_;
};

}  // namespace

bool BeginTakeOut(std::string label) {
    while (!label.empty() && label.back() == ' ')
        label.pop_back();
    const RecordFile record{PatchRecordPath(), ReleaseSectionName(label), RecordedPaths(label)};
    TakeOutPlan plan;
    for (int k = 1;; ++k) {
        Entry entry;
        const EntryRead read = ReadEntry(record, k, entry);
        if (read == EntryRead::Error || read == EntryRead::Refused)
            return false;
        if (read == EntryRead::End)
            break;
        plan.AddEntry(entry);
    }
    if (journal::Begin(plan.Finish(label)))
        return true;
    LogLine(Format("RestoreFiles(): the journal of taking %s out could not be written; nothing was changed.",
                   gState.installedRelease.c_str()),
            0);
    return false;
}

int RestoreFiles(std::string label) {
    while (!label.empty() && label.back() == ' ')
        label.pop_back();
    const RecordFile record{PatchRecordPath(), ReleaseSectionName(label), RecordedPaths(label)};
    // Every entry is read and its paths checked before the first change,
    // so that a damaged or hostile record stops the revert with the
    // installation as it was.
    for (int k = 1;; ++k) {
        Entry entry;
        const EntryRead read = ReadEntry(record, k, entry);
        if (read == EntryRead::Refused)
            LogLine(Format("RestoreFiles(): %s lists a path outside the installation; nothing was changed.",
                           record.section.c_str()),
                    0);
        if (read == EntryRead::Refused || read == EntryRead::Error)
            return 0;
        if (read == EntryRead::End)
            break;
    }

    View().ShowStatus(Format("Restoring %s", LabelName(label).c_str()));
    View().ShowGaugeLabel(RunView::Gauge::File, false);
    View().ShowGauge(RunView::Gauge::File, false);
    View().ShowGauge(RunView::Gauge::Total, true);
    TotalProgress().SetRange(static_cast<std::uint32_t>(std::max(gState.fixEntryCount, 0)));
    PumpMessages();

    int result = 1;
    gState.installationChanged = true;
    for (int k = 1;; ++k) {
        TotalProgress().SetPos(static_cast<std::uint32_t>(k + 1));
        PumpMessages();
        Entry entry;
        EntryRead read = ReadEntry(record, k, entry);
        if (read == EntryRead::Error || read == EntryRead::Refused)
            return 0;
        if (read == EntryRead::End)
            break;
        if (!RestoreEntry(entry))
            result = 0;
    }
    View().HideStatus();
    View().ShowGauge(RunView::Gauge::File, false);
    return result;
}

int FindBackupInLabels(std::string_view name, std::string_view target, std::string_view recordedChecksum) {
    FixesList list;
    const int count = LoadFixesList(list);
    if (count <= 0 || name.empty())
        return 0;
    const std::span<const FixSlot> fixes = FixEntries(list, count);
    const bool found = VisitRecordedFixLabels(
        [&](const std::string& label) { return FindInLabelDirectory(label, name, target, recordedChecksum, fixes); },
        true);
    return found ? 1 : 0;
}

std::string FindFileByChecksum(std::string_view fileName) {
    FixesList list;
    const int count = LoadFixesList(list);
    if (count <= 0)
        return {};
    const std::span<const FixSlot> fixes = FixEntries(list, count);
    // The pattern's directory part is listed, and a match is named with it,
    // so that the name found opens from the working directory.
    const std::string dirPart = DirectoryPart(fileName).value_or("");
    const std::string baseName = AfterLastBackslash(fileName);
    const std::string pattern = baseName.substr(0, baseName.rfind('.')) + "*";
    std::vector<platform::DirEntry> entries;
    if (!platform::ListDirectory(dirPart.empty() ? "." : dirPart, pattern, &entries))
        return {};
    for (const platform::DirEntry& found : entries) {
        if (found.isDirectory)
            continue;
        const std::string path = dirPart + found.name;
        auto checksum = ChecksumOfFile(path);
        if (!checksum)
            continue;
        for (const FixSlot& fix : fixes)
            if (fix.name == fileName && fix.baseChecksum == *checksum)
                return path;
    }
    return {};
}

/*
 * Reads and writes the patch record, a private profile file in the program directory that lists
 * recorded fix labels and, for each release section, numbered File, Checksum and BackupName keys.
 * Readers walk a list by key number, give every read the same default, and stop at the first key
 * that comes back as it. Most readers treat an empty value or a profile problem as a failed read.
 * Writers collect all changes in one platform::ProfileEditor and commit once, so a step that stops
 * leaves the file as it was. The verify and check routines compare file checksums with the
 * recorded text, RecordedPaths screens each recorded path before it is used, and the purge walks
 * the recorded labels and deletes only what a run could have made.
 */
#include "records/patch_record.h"

#include <charconv>
#include <functional>
#include <new>
#include <unordered_set>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "fileops/utils.h"
#include "log/upgrade_log.h"
#include "package/checksum.h"
#include "package/labels.h"
#include "platform/dirlist.h"
#include "platform/errors.h"
#include "platform/profile.h"
#include "state/installer_state.h"
#include "state/run_view.h"

namespace {

// What every read of a list key is given: the key is absent when it comes back.
constexpr const char* kDefault = "DEFAULT";
constexpr std::uint32_t kReadChars = static_cast<std::uint32_t>(kMaxPath);

// Pads k to at least three digits: ("File", 7) gives "File007", while 1000 gives "File1000", so
// keys past 999 stay distinct.
std::string NumberedKey(const char* stem, int k) { return Format("%s%03d", stem, k); }

// Strips only spaces and tabs from the end, so "7.0 \t" becomes "7.0". Labels are trimmed this way
// before they name a section, so a padded label still finds its section.
std::string WithoutTrailingBlanks(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    return text;
}

// The recorded checksum text ("0x1a2b", "0") as a number for the log; 0
// when it is not one.
unsigned long RecordedChecksum(std::string_view text) {
    // Drops a "0x" or "0X" prefix and parses the rest as hex: "0x1a2b" gives 6699 and "0" gives 0.
    // When from_chars finds no hex digit, value keeps its initial 0.
    if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    unsigned long value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return value;
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

void LogRecordWriteError() {
    // Logs the last platform error, and appends the profile layer's problem text in parentheses
    // when there is one.
    const std::string problem = platform::ProfileFileProblem();
    const auto error = static_cast<int>(platform::GetLastError());
    if (problem.empty())
        LogLine(Format("Writing profile section to  patch.ini error: %d", error), 1);
    else
        LogLine(Format("Writing profile section to  patch.ini error: %d (%s)", error, problem.c_str()), 1);
}

// The error line of the readers that stop at an empty key.
void LogEmptyKey(const std::string& key, const std::string& section, const std::string& file) {
    LogLine(Format("Getting profile string for  %s, section %s in %s: error: %d", key.c_str(), section.c_str(),
                   file.c_str(), static_cast<int>(platform::GetLastError())),
            0);
}

// A release section as the readers walk it: key k of a list, read with the
// default that marks its end.
class ReleaseSection {
public:
    ReleaseSection(platform::ProfileEditor& record, std::string section)
        : record_(record), section_(std::move(section)) {}
    const std::string& name() const { return section_; }
    // "" as for an empty key when the record exists but cannot be read
    // (refused, unreadable, no memory): its lists must not pass for empty.
    std::string Read(const char* stem, int k) {
        std::string value = record_.Get(section_, NumberedKey(stem, k), kDefault, kReadChars);
        // Queried after the Get so that it reflects this read. Any problem text discards the value
        // that was read.
        if (!platform::ProfileFileProblem().empty())
            return std::string();
        return value;
    }

private:
    // Holds only a reference to the editor, so it must not outlive it. Each use here keeps both in
    // the same scope.
    platform::ProfileEditor& record_;
    std::string section_;
};

// The names the base section lists, File001 up to the first absent key;
// nullopt when memory ran out on the way (logged).
std::optional<std::unordered_set<std::string>> ListedFiles(ReleaseSection& base, int* count) {
    *count = 0;
    // Real allocation failures of the set or its strings reach the same handler as the thrown one.
    // *count then holds how many keys were read before the failure.
    try {
        std::unordered_set<std::string> names;
        for (int k = 1;; ++k) {
            std::string name = base.Read("File", k);
            // The record was read when the new section was emptied, so a
            // problem now is memory; the list must not end here, or new
            // entries would be numbered over listed ones.
            if (!platform::ProfileFileProblem().empty())
                throw std::bad_alloc();
            if (name == kDefault)
                return names;
            // Duplicate names collapse in the set, but count still counts every key. For example,
            // File001..File003 holding two distinct names give a set of 2 and a count of 3, so new
            // base entries start at 4 and overwrite nothing.
            names.insert(std::move(name));
            ++*count;
        }
    } catch (const std::bad_alloc&) {
        LogLine(Format("Memory allocation for canPatchFilesn  %d failed: %d", *count,
                       static_cast<int>(platform::ERR_NOT_ENOUGH_MEMORY)),
                1);
        return std::nullopt;
    }
}

// Writes the three keys of one entry under the same number, so File, Checksum and BackupName of an
// entry always share their suffix. The checksum is written in ChecksumText's form.
void PutEntry(platform::ProfileEditor& record, const std::string& section, int k, const std::string& name,
              std::uint32_t checksum, const std::string& backupName) {
    record.Write(section, NumberedKey("File", k), name);
    record.Write(section, NumberedKey("Checksum", k), ChecksumText(checksum));
    record.Write(section, NumberedKey("BackupName", k), backupName);
}

// Writes the two release sections into the editor. False when it stopped
// (logged); a refused single key is left to the commit to report.
bool WritePatchInfo(platform::ProfileEditor& record, const std::string& baseLabel, const std::string& newLabel,
                    std::span<const package::FileTableEntry> fileTable, const BackupNames& baseBackupNames) {
    const std::string newSection = ReleaseSectionName(newLabel);
    ReleaseSection base(record, ReleaseSectionName(baseLabel));
    // The file gauge is shown, ranged from 1 to the table size, and hidden again on each of the
    // three return paths.
    View().ShowGauge(RunView::Gauge::File, true);
    View().ShowStatus("Updating patch information");
    FileProgress().SetRange(static_cast<std::uint32_t>(fileTable.size()));
    // Emptied first, so that the same fix installed again lists its files afresh.
    if (!record.WriteSection(newSection, "")) {
        LogRecordWriteError();
        View().ShowGauge(RunView::Gauge::File, false);
        return false;
    }
    int listedCount = 0;
    std::optional<std::unordered_set<std::string>> listed = ListedFiles(base, &listedCount);
    if (!listed) {
        View().ShowGauge(RunView::Gauge::File, false);
        return false;
    }
    // Only the names listed before this run are passed over: a name the
    // table holds twice has two backups, and a revert needs both.
    int next = listedCount + 1;
    // New-section keys take the table position i from 1, while base-section keys continue after
    // the listed count. Example: the base lists 3 keys and the table holds A (already listed) then
    // B. The new section gets File001=A and File002=B, and the base gets File004=B with B's base
    // checksum.
    int i = 0;
    for (const package::FileTableEntry& entry : fileTable) {
        ++i;
        FileProgress().SetPos(static_cast<std::uint32_t>(i));
        PutEntry(record, newSection, i, entry.name, entry.newChecksum,
                 MakeBackupName(newLabel, entry.name, entry.resourceId));
        if (listed->count(entry.name))
            continue;
        // A backup name chosen during the upgrade, looked up by resource id, wins over the one
        // MakeBackupName would build for the base label.
        const auto chosen = baseBackupNames.find(entry.resourceId);
        PutEntry(record, base.name(), next, entry.name, entry.baseChecksum,
                 chosen != baseBackupNames.end() ? chosen->second
                                                 : MakeBackupName(baseLabel, entry.name, entry.resourceId));
        ++next;
    }
    View().ShowGauge(RunView::Gauge::File, false);
    return true;
}

bool CommitRecord(platform::ProfileEditor& record) {
    // Nothing reaches the file before Commit. A failed commit is logged the same way as a failed
    // section write.
    if (record.Commit())
        return true;
    LogRecordWriteError();
    return false;
}

// Lists newLabel under section unless it is there. False when the list
// could not be read (logged).
bool ListLabel(platform::ProfileEditor& record, const char* section, const std::string& newLabel) {
    int listedAt = 0;
    int firstFree = 0;
    // Walks Label001, Label002 and onward to the first absent key, whose number becomes firstFree.
    // The list is read to its end even after a match, and an empty value at any key stops the
    // whole update.
    for (int k = 1; firstFree == 0; ++k) {
        const std::string key = NumberedKey("Label", k);
        const std::string value = record.Get(section, key, kDefault, kReadChars);
        if (value.empty()) {
            LogLine(Format("Getting profile string for  %s, section %s patch.ini error: %d", key.c_str(), section,
                           static_cast<int>(platform::GetLastError())),
                    1);
            return false;
        }
        if (value == kDefault)
            firstFree = k;
        else if (value == newLabel)
            listedAt = k;
    }
    // Appends at the first free number only when no key's value equalled newLabel, and writes the
    // label in its quoted section form.
    if (listedAt == 0)
        record.Write(section, NumberedKey("Label", firstFree), ReleaseSectionName(newLabel));
    return true;
}

bool IgnoredWhenDifferent(std::string_view extension, std::string_view backupPath) {
    // A checksum difference is passed over for these three extensions, and for backups whose path
    // contains any of the three name parts.
    return extension == "nsf" || extension == "ntf" || extension == "sym" || Contains(backupPath, "vdgts") ||
           Contains(backupPath, "vstrings") || Contains(backupPath, "kwpd");
}

bool IgnoredWhenMissing(std::string_view extension) {
    // A missing backup is passed over for these four extensions only.
    return extension == "sym" || extension == "nsf" || extension == "ntf" || extension == "sys";
}

bool AllDigits(std::string_view text) {
    // False for empty text, so a bare trailing "_" is not stripped and an empty part never counts
    // as a number.
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A file a run leaves in a backup directory: a backup ("<stem>NNNN.IIB",
// "<stem>NNNN_<k>.IIB" when that name was taken), a copy of a record file
// or of the release-strings library, or the part of a copy cut short.
bool IsMadeByARun(std::string_view name) {
    constexpr std::string_view kPart = ".part";
    // A cut-short copy is judged by the name it would have had without ".part".
    if (name.size() > kPart.size() && name.substr(name.size() - kPart.size()) == kPart)
        name.remove_suffix(kPart.size());
    const std::string strings = LastPathComponent(GetString(STRR_STRINGS_FILE));
    // The strings-library name is the last path component of the strings resource, and it is
    // compared only when that is not empty.
    if (name == "PATCH_INI.BCK" || name == "VELOR_INI.BCK" || (!strings.empty() && name == strings))
        return true;
    constexpr std::string_view kBackup = ".IIB";
    // The comparison is case-sensitive, and a name that is only ".IIB" is refused.
    if (name.size() <= kBackup.size() || name.substr(name.size() - kBackup.size()) != kBackup)
        return false;
    name.remove_suffix(kBackup.size());
    // Drops a "_<k>" suffix only when k is all digits. "ABC0012_3.IIB" becomes "ABC0012", whose
    // last four characters are digits, so it counts as a run's file. "ABC_x.IIB" keeps "ABC_x" and
    // fails the four-digit test.
    if (const std::size_t bar = name.rfind('_'); bar != std::string_view::npos && AllDigits(name.substr(bar + 1)))
        name = name.substr(0, bar);
    return name.size() >= 4 && AllDigits(name.substr(name.size() - 4));
}

// Deletes the files a run made in a backup directory, then the directory
// when that left it empty. Anything else there is not the run's to delete.
void RemoveBackupDirectory(const std::string& dir) {
    std::vector<platform::DirEntry> entries;
    // When the listing fails nothing is deleted, but removing the directory is still tried below.
    if (platform::ListDirectory(dir, "*", &entries))
        for (const platform::DirEntry& entry : entries) {
            // Subdirectories are neither entered nor deleted, so a directory holding one stays and
            // is logged as not empty.
            if (entry.isDirectory)
                continue;
            if (!IsMadeByARun(entry.name)) {
                LogLine(Format("RemoveFixBackups: %s\\%s is no file a run made; left as it is.", dir.c_str(),
                               base::EscapeForTerminal(entry.name).c_str()),
                        0);
                continue;
            }
            if (!platform::DeleteFile(Format("%s\\%s", dir.c_str(), entry.name.c_str())))
                LogLine(Format("Failed to remove files from the backup directory %s, error: %d", dir.c_str(),
                               static_cast<int>(platform::GetLastError())),
                        0);
        }
    // Only an empty directory can be removed. When it stays, the error code picks which of the
    // three log lines explains why.
    if (platform::RemoveDirectory(dir))
        return;
    const std::uint32_t error = platform::GetLastError();
    if (error == platform::ERR_DIR_NOT_EMPTY)
        LogLine(Format("Failed to remove backup directory %s: not empty", dir.c_str()), 0);
    else if (error == platform::ERR_FILE_NOT_FOUND || error == platform::ERR_PATH_NOT_FOUND)
        LogLine(Format("Failed to remove backup directory %s: no such directory", dir.c_str()), 0);
    else
        LogLine(Format("Failed to remove backup directory %s: error %d", dir.c_str(), static_cast<int>(error)), 0);
}

// Deletes a file the purge removes; a file already gone is no failure.
void DeleteIfPresent(const std::string& path) {
    if (platform::DeleteFile(path))
        return;
    const std::uint32_t error = platform::GetLastError();
    if (error != platform::ERR_FILE_NOT_FOUND && error != platform::ERR_PATH_NOT_FOUND)
        LogLine(Format("RemoveFixBackups: Couldn't delete %s: %d", path.c_str(), static_cast<int>(error)), 0);
}

}  // namespace

bool IsBackupDirName(std::string_view dirName) {
    // Both tests are needed: a name inside the installation may still be a nested path, which the
    // separator search refuses.
    return IsNameInsideInstallation(dirName) && dirName.find_first_of("\\/") == std::string_view::npos;
}

RecordedPaths::RecordedPaths(std::string_view label)
    : section_(ReleaseSectionName(WithoutTrailingBlanks(std::string(label)))) {
    // A record of another package's tag names the directory with or
    // without "_CWA": either is a recorded release's.
    auto add = [this](std::string_view recorded) {
        // Each label adds up to three directory names: LabelToDirName's default form, the form
        // with an empty second argument, and the form with "CWA". Names that IsBackupDirName
        // refuses are dropped, and repeats merge in the set.
        for (std::string dir : {LabelToDirName(recorded), LabelToDirName(recorded, ""), LabelToDirName(recorded, "CWA")})
            if (IsBackupDirName(dir))
                backupDirs_.insert(std::move(dir));
    };
    add(WithoutTrailingBlanks(std::string(label)));
    // Returning false keeps the walk going through every label under FIXPACKS and HOTFIXES. Empty
    // sections are not logged for this walk.
    VisitRecordedFixLabels(
        [&add](const std::string& recorded) {
            add(recorded);
            return false;
        },
        false);
}

bool RecordedPaths::IsFile(std::string_view value) const { return IsNameInsideInstallation(value); }

bool RecordedPaths::IsBackup(std::string_view value) const {
    // Splits at the first separator. "DIR\\ABC0001.IIB" passes when DIR is in backupDirs_ and
    // "ABC0001.IIB" is one plain component. "DIR\\sub\\x.IIB" fails because its file part still
    // holds a separator, and a value with no separator fails outright.
    const std::size_t slash = value.find_first_of("\\/");
    if (slash == std::string_view::npos)
        return false;
    const std::string_view file = value.substr(slash + 1);
    return backupDirs_.count(std::string(value.substr(0, slash))) != 0 && IsBackupDirName(file);
}

void RecordedPaths::LogRefused(const std::string& key, std::string_view value, const char* why) const {
    LogLine(Format("%s: section %s, %s=%s %s; refused.", gState.patchRecordName.c_str(), section_.c_str(), key.c_str(),
                   base::EscapeForTerminal(value).c_str(), why),
            0);
}

bool RecordedPaths::FileAccepted(const std::string& key, std::string_view value) const {
    if (IsFile(value))
        return true;
    LogRefused(key, value, "names no file inside the installation");
    return false;
}

bool RecordedPaths::BackupAccepted(const std::string& key, std::string_view value) const {
    if (IsBackup(value))
        return true;
    LogRefused(key, value, "names no file in a recorded release's backup directory");
    return false;
}

std::string ReleaseSectionName(std::string_view label) {
    // The length-bounded %.*s means the view need not be nul-terminated. "7.0.1" becomes
    // "\"7.0.1\"", with the quotes part of the name.
    return Format("%c%.*s%c", '"', static_cast<int>(label.size()), label.data(), '"');
}

// The # flag writes 6699 as "0x1a2b" but 0 as a plain "0", which are the forms RecordedChecksum
// parses back.
std::string ChecksumText(std::uint32_t checksum) { return Format("%#lx", static_cast<unsigned long>(checksum)); }

std::string PatchRecordPath() { return Format("%s\\%s", gState.programDir.c_str(), gState.patchRecordName.c_str()); }

bool UpdatePatchLabels(const std::string& baseLabel, const std::string& newLabel,
                       std::span<const package::FileTableEntry> fileTable, const BackupNames& baseBackupNames) {
    // Fixpacks (packageKind 2) are listed under FIXPACKS, and every other kind under HOTFIXES.
    const char* section = gState.packageKind == 2 ? "FIXPACKS" : "HOTFIXES";
    const std::string file = PatchRecordPath();
    // One editor for the label and the release sections: the record gets
    // both or, when a step fails, neither.
    platform::ProfileEditor record(file);
    // When the record file does not exist yet, an empty list section is first written into the
    // editor. If that fails, nothing is written at all.
    if (!FileExists(file) && !record.WriteSection(section, "")) {
        LogRecordWriteError();
        return false;
    }
    // ListLabel and WritePatchInfo log their own failures, so these returns add no log line.
    if (!ListLabel(record, section, newLabel))
        return false;
    if (!WritePatchInfo(record, baseLabel, newLabel, fileTable, baseBackupNames))
        return false;
    return CommitRecord(record);
}

void UpdatePatchInfo(const std::string& baseLabel, const std::string& newLabel,
                     std::span<const package::FileTableEntry> fileTable, const BackupNames& baseBackupNames) {
    // Changes only the two release sections and leaves the label lists as they are. A failed
    // commit is logged inside CommitRecord, and its result is not passed on.
    platform::ProfileEditor record(PatchRecordPath());
    if (WritePatchInfo(record, baseLabel, newLabel, fileTable, baseBackupNames))
        (void)CommitRecord(record);
}

namespace {

// The value of `want` in the first entry of label's section whose `key`
// is `value`; "" for none.
std::string ValueBeside(std::string_view label, const char* key, std::string_view value, const char* want) {
    platform::ProfileEditor record(PatchRecordPath());
    ReleaseSection section(record, ReleaseSectionName(WithoutTrailingBlanks(std::string(label))));
    // Keys are paired by number, so a match at BackupName003 leads to File003.
    for (int k = 1;; ++k) {
        const std::string found = section.Read(key, k);
        // An empty read ends the search as no match, the same as the end of the list.
        if (found.empty() || found == kDefault)
            return std::string();
        if (found == value) {
            const std::string other = section.Read(want, k);
            return other == kDefault ? std::string() : other;
        }
    }
}

}  // namespace

std::map<std::string, std::string> RecordedBackupNames(std::string_view label) {
    const RecordedPaths paths(label);
    platform::ProfileEditor record(PatchRecordPath());
    ReleaseSection section(record, ReleaseSectionName(WithoutTrailingBlanks(std::string(label))));
    std::map<std::string, std::string> names;
    for (int k = 1;; ++k) {
        // emplace keeps the first entry for a File listed twice, so a later duplicate never
        // replaces its backup name.
        const std::string file = section.Read("File", k);
        const std::string backup = section.Read("BackupName", k);
        // The walk ends at the first absent or unreadable File, or at an unreadable BackupName. An
        // absent BackupName only skips that entry.
        if (file.empty() || file == kDefault || backup.empty())
            return names;
        // A refused entry is left out: the revert then uses the name it
        // would make itself.
        if (backup != kDefault && paths.FileAccepted(NumberedKey("File", k), file) &&
            paths.BackupAccepted(NumberedKey("BackupName", k), backup))
            names.emplace(file, backup);
    }
}

std::string RecordedFileOfBackup(std::string_view label, std::string_view backupName) {
    return ValueBeside(label, "BackupName", backupName, "File");
}

int VerifyFixChecksums(std::string label) {
    label = WithoutTrailingBlanks(std::move(label));
    const std::string file = PatchRecordPath();
    // Reset first, so every early return leaves 0. Only reaching the end of the list stores a
    // count.
    gState.fixEntryCount = 0;
    View().ShowStatus(Format("Verifying checksums for %s", LabelName(label).c_str()));
    View().ShowGaugeLabel(RunView::Gauge::File, false);
    View().ShowGauge(RunView::Gauge::File, false);
    View().ShowGauge(RunView::Gauge::Total, false);

    const RecordedPaths paths(label);
    platform::ProfileEditor record(file);
    ReleaseSection section(record, ReleaseSectionName(label));
    // Starts at 1 and changes only on trouble. A mismatch sets -1 for packageKind 1 or 2 and 0 for
    // any other kind. A missing backup sets -1 unless a mismatch has already made it 0.
    int result = 1;
    for (int k = 1;; ++k) {
        const std::string backupName = section.Read("BackupName", k);
        if (backupName.empty()) {
            LogEmptyKey(NumberedKey("BackupName", k), section.name(), file);
            return -1;
        }
        if (backupName == kDefault) {
            // Stores the number of the first absent key, so a section with three entries gives 4.
            gState.fixEntryCount = k;
            return result;
        }
        if (!paths.BackupAccepted(NumberedKey("BackupName", k), backupName))
            return -1;
        const std::string backupPath = Format("%s\\%s", gState.programDir.c_str(), backupName.c_str());
        const std::string recorded = section.Read("Checksum", k);
        if (recorded.empty()) {
            LogEmptyKey(NumberedKey("Checksum", k), section.name(), file);
            return -1;
        }
        platform::File backup = platform::File::Open(backupPath, platform::OpenMode::Read);
        std::string name;
        // When the backup opens, its checksum decides. A record without a Checksum key counts as a
        // match.
        if (backup) {
            const std::uint32_t checksum = FileChecksum(&backup);
            if (ChecksumText(checksum) == recorded || recorded == kDefault) {
                LogLine(Format("File %s matches fix version %s", backupPath.c_str(), label.c_str()), 0);
                continue;
            }
            // File is read only once the checksum differs, because only then do its extension and
            // name matter.
            name = section.Read("File", k);
            if (name.empty()) {
                LogEmptyKey(NumberedKey("File", k), section.name(), file);
                return -1;
            }
            if (name != kDefault && !paths.FileAccepted(NumberedKey("File", k), name))
                return -1;
            if (IgnoredWhenDifferent(FileExtension(name), backupPath))
                continue;
            LogLine(Format("File %s (checksum %#lx) doesn't match checksum %#lx in version %s", backupPath.c_str(),
                           static_cast<unsigned long>(checksum), RecordedChecksum(recorded), label.c_str()),
                    0);
            result = gState.packageKind == 1 || gState.packageKind == 2 ? -1 : 0;
            continue;
        }
        // The backup could not be opened. A File that passes the name check and neither ignore
        // test turns the result to -1, and an absent File also ends the walk with the count
        // stored.
        name = section.Read("File", k);
        if (name.empty()) {
            LogEmptyKey(NumberedKey("File", k), section.name(), file);
            return -1;
        }
        if (name != kDefault && !paths.FileAccepted(NumberedKey("File", k), name))
            return -1;
        if (IgnoredWhenMissing(FileExtension(name)))
            continue;
        if (name == kDefault) {
            gState.fixEntryCount = k;
            return result;
        }
        if (Contains(name, "vstrings") || Contains(name, "vdgts"))
            continue;
        if (result != 0)
            result = -1;
    }
}

int CheckInstalledFiles(std::string label, platform::File& report) {
    label = WithoutTrailingBlanks(std::move(label));
    const std::string file = PatchRecordPath();
    View().ShowStatus(Format("Checking %s backup files", LabelName(label).c_str()));
    // fixEntryCount is nonzero only after VerifyFixChecksums reached its list's end. At 0 the
    // gauge stays hidden.
    if (gState.fixEntryCount > 0) {
        View().ShowGauge(RunView::Gauge::File, true);
        FileProgress().SetRange(static_cast<std::uint32_t>(gState.fixEntryCount));
    }

    const RecordedPaths paths(label);
    platform::ProfileEditor record(file);
    ReleaseSection section(record, ReleaseSectionName(label));
    // Starts at 2, and only a differing file lowers it to 0. A file that cannot be opened is
    // logged and skipped without changing the result.
    int result = 2;
    for (int k = 1;; ++k) {
        FileProgress().SetPos(static_cast<std::uint32_t>(k + 1));
        const std::string name = section.Read("File", k);
        if (name.empty()) {
            LogEmptyKey(NumberedKey("File", k), section.name(), file);
            return 1;
        }
        if (name == kDefault) {
            View().ShowGauge(RunView::Gauge::File, false);
            return result;
        }
        if (!paths.FileAccepted(NumberedKey("File", k), name)) {
            View().ShowGauge(RunView::Gauge::File, false);
            return 1;
        }
        const std::string path = Format("%s\\%s", gState.programDir.c_str(), name.c_str());
        const std::string recorded = section.Read("Checksum", k);
        if (recorded.empty()) {
            LogEmptyKey(NumberedKey("Checksum", k), section.name(), file);
            return 1;
        }
        platform::File installed = platform::File::Open(path, platform::OpenMode::Read);
        if (!installed) {
            LogLine(Format("Couldn't open the file %s to verify the checksum", path.c_str()), 0);
            continue;
        }
        const std::uint32_t checksum = FileChecksum(&installed);
        // A checksum the record lacks cannot show a difference. The
        // release-strings library is rewritten by the release stamp after
        // every upgrade, so its checksum never is the package's.
        const bool matches = ChecksumText(checksum) == recorded || recorded == kDefault;
        if (matches || Contains(path, "vstrings")) {
            if (matches)
                LogLine(Format("File %s matches fix version %s", path.c_str(), label.c_str()), 0);
            // Matching files and vstrings files are both written as present. A failed write ends
            // the check with 1.
            if (!report.Write(Format("%c%s%c", '\t', path.c_str(), '\n'))) {
                LogLine(Format("CheckInstalledFiles: Couldn't write the report: %d",
                               static_cast<int>(platform::GetLastError())),
                        0);
                return 1;
            }
            continue;
        }
        LogLine(Format("File %s (checksum %#lx) doesn't match checksum %#lx infix version %s", path.c_str(),
                       static_cast<unsigned long>(checksum), RecordedChecksum(recorded), label.c_str()),
                0);
        result = 0;
        if (!report.Write(Format("%c%s overwritten.%c", '\t', path.c_str(), '\n'))) {
            LogLine(Format("CheckInstalledFiles: Couldn't write the report: %d",
                           static_cast<int>(platform::GetLastError())),
                    0);
            return 1;
        }
    }
}

bool VisitRecordedFixLabels(const std::function<bool(const std::string&)>& visit, bool logEmptySections) {
    const std::string file = PatchRecordPath();
    platform::ProfileEditor record(file);
    for (const char* section : {"FIXPACKS", "HOTFIXES"}) {
        char entries[16];
        // The buffer is used only for the returned count. A 0 marks the section as empty or
        // unreadable, and the section is skipped.
        if (record.GetSection(section, entries, sizeof entries) == 0) {
            if (logEmptySections)
                LogLine(Format("Getting profile string for section %s in %s: error: %d", section, file.c_str(),
                               static_cast<int>(platform::GetLastError())),
                        0);
            continue;
        }
        for (int k = 1;; ++k) {
            const std::string key = NumberedKey("Label", k);
            const std::string label = record.Get(section, key, kDefault, kReadChars);
            // An empty label is logged and the walk moves to the next number. Only an absent key
            // ends a section.
            if (label.empty()) {
                LogLine(Format("Getting profile string for %s, section %s in %s: error: %d", key.c_str(), section,
                               file.c_str(), static_cast<int>(platform::GetLastError())),
                        0);
                continue;
            }
            if (label == kDefault)
                break;
            // A true from visit ends both loops at once.
            if (visit(label))
                return true;
        }
    }
    return false;
}

void RemoveFixBackups() {
    const std::string file = PatchRecordPath();
    VisitRecordedFixLabels(
        [](const std::string& label) {
            const std::string dirName = LabelToDirName(label);
            if (IsBackupDirName(dirName))
                RemoveBackupDirectory(Format("%s\\%s", gState.programDir.c_str(), dirName.c_str()));
            else
                LogLine(Format("RemoveFixBackups: the label \"%s\" names no backup directory (\"%s\"); nothing removed "
                               "for it.",
                               base::EscapeForTerminal(label).c_str(), base::EscapeForTerminal(dirName).c_str()),
                        0);
            return false;
        },
        false);
    // The record is deleted only after the walk that reads it. Only packageKind 1 also removes the
    // record and the licence copy.
    if (gState.packageKind == 1) {
        DeleteIfPresent(Format("%s\\hotfix\\license\\license.txt", gState.programDir.c_str()));
        DeleteIfPresent(file);
    }
}

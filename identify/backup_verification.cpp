#include "identify/backup_verification.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "fileops/package_access.h"
#include "fileops/utils.h"
#include "log/upgrade_log.h"
#include "package/checksum.h"
#include "package/labels.h"
#include "platform/errors.h"
#include "platform/file_mode.h"
#include "platform/files.h"
#include "platform/system.h"
#include "records/patch_record.h"
#include "state/installer_state.h"
#include "state/run_view.h"
#include "store/entry_targets.h"

namespace {

// One release entry as the search works on it.
struct CheckFile {
    std::string name;   // relative to its directory, may contain '\'
    std::string label;  // trimmed, at most 100 characters
    std::uint32_t checksum = 0;
    bool present = false;
    std::uint32_t dirKind = 0;     // of the installed file, 0 until found
    std::uint32_t resourceId = 0;  // of its FILEENTRY/UPDATE pair, 0 until known
};

using CheckFileTable = std::vector<CheckFile>;

// Backups of component archives are rebuilt by their own tools, so their
// bytes are not compared with the release's checksum.
constexpr std::array<const char*, 6> kUncomparedBackups = {"osgi", "dojo", "xsp", "kwpd", "jvm", "ckeditor"};

std::string_view BaseName(std::string_view name) {
    const std::size_t slash = name.rfind('\\');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The checksum of a file that opens for reading, or of a link's target
// text (a link entry's backup is the link), or nothing.
std::optional<std::uint32_t> ChecksumOfFile(std::string_view path) { return EntryChecksum(path); }

// Where the backup of entry i lies: its release's directory, the stem of its
// base name, its resource id.
std::string BackupPath(const CheckFile& entry) { return MakeBackupName(entry.label, entry.name, entry.resourceId); }

// The position of `part` in `text` other than at its start, or nothing.
std::optional<std::size_t> FoundPastStart(std::string_view text, std::string_view part) {
    const std::size_t at = text.find(part, 1);
    if (at == std::string_view::npos)
        return std::nullopt;
    return at;
}

// A release label identifies the installed release when the installed text
// starts with it or their compact forms agree. For a CWA package the
// compact forms are compared only up to where the component part ("_CWA",
// or the installed hotfix's "HF") begins.
bool IdentifiesInstalledRelease(const std::string& label) {
    const std::string& installed = gState.installedRelease;
    if (installed.compare(0, label.size(), label) == 0)
        return true;
    const std::string a = LabelToDirName(label);
    const std::string b = LabelToDirName(installed);
    std::size_t aLength = a.size();
    std::size_t bLength = b.size();
    if (GetString(STRR_HOTFIX) == "CWA") {
        if (auto at = FoundPastStart(a, "_CWA"))
            aLength = *at;
        if (auto at = FoundPastStart(b, "HF"))
            bLength = *at;
        else if (auto cwa = FoundPastStart(b, "_CWA"))
            bLength = *cwa;
    }
    const std::size_t n = std::max(aLength, bLength);
    return a.substr(0, n) == b.substr(0, n);
}

CheckFileTable BuildTable(package::VersionRecord& record, std::string_view newLabel, int& found) {
    CheckFileTable table;
    table.reserve(record.releases.size());
    for (std::size_t i = 0; i < record.releases.size(); ++i) {
        package::ReleaseEntry& release = record.releases[i];
        TrimLabel(release.label);
        CheckFile entry;
        entry.name = release.name;
        entry.label = release.label.substr(0, package::kLabelSize);
        entry.checksum = release.checksum;
        LogLine(Format("Verify Labels: gpCheckFileTable: file name %s, checksum: %lxL, dw = %d", entry.name.c_str(),
                       static_cast<unsigned long>(entry.checksum), static_cast<int>(i)),
                0);
        if (entry.label != newLabel && IdentifiesInstalledRelease(entry.label)) {
            gState.backupDir = LabelToDirName(entry.label);
            found = 1;
        }
        table.push_back(std::move(entry));
    }
    return table;
}

// Marks the release entries of each installed payload file with where it
// was found and its resource id. The entries are found by name through an
// index, so a package with many releases and files is not searched
// release by file.
void MarkInstalledFiles(const package::VersionRecord& record, CheckFileTable& table) {
    std::unordered_multimap<std::string_view, std::size_t> byName;
    for (std::size_t i = 0; i < table.size(); ++i)
        byName.emplace(table[i].name, i);
    for (const package::FileTableEntry& file : record.files) {
        for (const EntryTarget& target : EntryTargets(file.name, file.dirKind)) {
            if (!target.valid)
                continue;
            if (!EntryExists(target.path)) {
                LogLine(Format("The file %s is not installed. Intentionally skipping (This is OK) ",
                               target.path.c_str()),
                        0);
                continue;
            }
            auto [first, last] = byName.equal_range(file.name);
            for (auto it = first; it != last; ++it) {
                CheckFile& entry = table[it->second];
                entry.present = true;
                entry.dirKind = file.dirKind;
                entry.resourceId = file.resourceId;
            }
        }
    }
}

// The id of the first FILEENTRY whose base name is `base`, 0 when none is;
// a FILEENTRY that cannot be loaded ends the lookup and clears found.
std::uint32_t FindResourceId(std::string_view base, std::uint32_t fileCount, int& found) {
    for (std::uint32_t id = 1; id <= fileCount; ++id) {
        std::optional<ResourceBytes> bytes = FindAndLoadRes(static_cast<int>(id), RES_FILEENTRY);
        std::optional<package::FileEntry> entry;
        if (bytes)
            entry = package::ParseFileEntry(*bytes, nullptr);
        if (!entry) {
            LogLine("Failed to load file entry resource.", 0);
            found = 0;
            return 0;
        }
        if (BaseName(entry->name) == base)
            return id;
    }
    return 0;
}

[[nodiscard]] int CopyBackup(std::string_view from, const std::string& to) {
    if (CopyFilesWhole(from, to) == 1) {
        // The revert gives back what the backup keeps: the mode and owner too.
        platform::FileMode mode;
        if (platform::GetFileMode(from, &mode) && !mode.isLink && !platform::SetFileMode(to, mode))
            LogLine(Format("FoundBackup: Couldn't give %s the mode of %s (%ld)", to.c_str(),
                           std::string(from).c_str(), static_cast<long>(platform::GetLastError())),
                    1);
        return 1;
    }
    LogLine(Format("FoundBackup: Couldn't copy  %s to %s", std::string(from).c_str(), to.c_str()), 1);
    return 0;
}

// Where entry i's file is installed: every valid data directory for a
// data file, else its name in the program directory.
std::vector<std::string> InstalledCopies(const CheckFile& entry) {
    const std::uint32_t kind = entry.dirKind == package::DIR_DATA ? package::DIR_DATA : package::DIR_PROGRAM;
    std::vector<std::string> paths;
    for (const EntryTarget& target : EntryTargets(entry.name, kind))
        if (target.valid)
            paths.push_back(target.path);
    return paths;
}

// Puts a backup of entry i in place from an identical backup of another
// release, else from the installed file. 1 when a backup was copied.
[[nodiscard]] int FoundBackup(const CheckFileTable& table, std::size_t i) {
    const CheckFile& entry = table[i];
    const std::string backup = BackupPath(entry);
    if (!IsNameInsideInstallation(entry.name) || !IsNameInsideInstallation(backup)) {
        LogLine(Format("FoundBackup: %s names no file inside the installation.", backup.c_str()), 1);
        return 0;
    }
    const std::string_view base = BaseName(entry.name);
    const std::string fileName(BaseName(backup));

    // A backup that is there and fails its checksum is replaced by a
    // verified identical copy, or a revert would put the damage back; but
    // only when the record names it as this very file's backup. Under the
    // same name another fix may keep another file's (two files of one stem
    // and entry number in different directories), and that is never
    // overwritten.
    const bool replaceable =
        !EntryExists(backup) ||
        (ChecksumOfFile(backup) != entry.checksum && RecordedFileOfBackup(entry.label, backup) == entry.name);
    std::string previous(base);
    for (const CheckFile& other : table) {
        if (other.label == entry.label || other.label == previous)
            continue;
        const std::string candidate = Format("%s\\%s", LabelToDirName(other.label).c_str(), fileName.c_str());
        if (EntryExists(candidate) && ChecksumOfFile(candidate) == entry.checksum) {
            if (!replaceable)
                break;
            return CopyBackup(candidate, backup);
        }
        previous = other.label;
    }

    const std::string extension = FileExtension(base);
    for (const std::string& installed : InstalledCopies(entry)) {
        if (!EntryExists(installed))
            continue;
        const bool backupMissing = !EntryExists(backup);
        if (ChecksumOfFile(installed) == entry.checksum && replaceable)
            return CopyBackup(installed, backup);
        // Java and gzip archives are often rewritten in place after they are
        // installed, so their installed copy stands in for a missing backup
        // even when it differs.
        if (backupMissing && entry.checksum != 0 && (extension == "jar" || extension == "gz"))
            return CopyBackup(installed, backup);
    }
    return 0;
}

// Identification resets labelCount, and the labels are appended from there
// on: the list holds exactly the counted labels.
void KeepLabelsCounted() {
    const int held = static_cast<int>(gState.gpcanFixLabels.size());
    gState.labelCount = std::clamp(gState.labelCount, 0, held);
    gState.gpcanFixLabels.resize(static_cast<std::size_t>(gState.labelCount));
}

bool ForcedRevert() {
    return (gState.options & OPT_FORCE) != 0 || platform::GetEnvironmentVariable("STX9").has_value();
}

bool IsUncomparedBackup(std::string_view path) {
    return std::any_of(kUncomparedBackups.begin(), kUncomparedBackups.end(),
                       [path](const char* part) { return Contains(path, part); });
}

bool LastLabelIs(const std::string& label) {
    return !gState.gpcanFixLabels.empty() && gState.gpcanFixLabels.back() == label;
}

// Counts the usable backup of entry i at `backup`, trying to repair one that
// fails its checksum; false when the entry must not offer its release.
bool CountExistingBackup(const CheckFileTable& table, std::size_t i, const std::string& backup) {
    const CheckFile& entry = table[i];
    std::uint32_t found = ChecksumOfFile(backup).value_or(0);
    if (IsUncomparedBackup(backup) && entry.checksum != 0)
        found = entry.checksum;
    if (entry.checksum != 0 && entry.checksum != found && !FoundBackup(table, i)) {
        const std::string_view base = BaseName(entry.name);
        if (FileExtension(base) == "sym") {
            LogLine(Format(" File %s apparently was not installed in the original client configuration for "
                           "version %s: skipping",
                           backup.c_str(), entry.label.c_str()),
                    1);
            return false;
        }
        if (entry.dirKind == package::DIR_DATA)
            ++gState.fixEntryCount;
        if (!ForcedRevert()) {
            if (Contains(base, "vstrings"))
                return false;
            if (Contains(base, "vdgts"))
                ++gState.fixEntryCount;
        }
    }
    ++gState.fixEntryCount;
    return true;
}

// Checks, counts or repairs the backup of entry i, and offers its release
// when its backup directory exists.
void SearchBackup(CheckFileTable& table, std::size_t i, const package::VersionRecord& record,
                  std::string_view newLabel, int& found, std::map<std::string, bool>& directories) {
    CheckFile& entry = table[i];
    if (entry.dirKind == package::DIR_SYSTEM) {
        LogLine(Format("Skipping file %s; bPresent: %d, dwDir: %d, dw: %d", entry.name.c_str(), entry.present ? 1 : 0,
                       3, static_cast<int>(i)),
                0);
        return;
    }
    const std::string_view base = BaseName(entry.name);
    if (!entry.present)
        entry.resourceId = FindResourceId(base, record.header.fileCount, found);
    if (entry.label == newLabel || base == GetString(STRR_STRINGS_FILE))
        return;

    const std::string directory = LabelToDirName(entry.label);
    // Entries share a few labels: each backup directory is looked for once,
    // and again only when a backup in it is missing (it may have gone since).
    auto [known, added] = directories.try_emplace(directory, false);
    if (added)
        known->second = DirExists(directory) != 0;
    const std::string backup = BackupPath(entry);
    const bool present = known->second && EntryExists(backup);
    if (known->second && !present)
        known->second = DirExists(directory) != 0;
    if (!known->second) {
        if (LastLabelIs(entry.label)) {
            gState.gpcanFixLabels.pop_back();
            --gState.labelCount;
        }
        return;
    }
    if (present) {
        if (!CountExistingBackup(table, i, backup))
            return;
    } else {
        LogLine(Format("File %s not  found in backup directory for %s", backup.c_str(), directory.c_str()), 1);
        LogLine(Format("checksum : %#0xl dw: %d", entry.checksum, static_cast<int>(i)), 1);
        if (entry.checksum != 0)
            (void)FoundBackup(table, i);
    }
    if (!LastLabelIs(entry.label)) {
        gState.gpcanFixLabels.push_back(entry.label);
        ++gState.labelCount;
    }
}

}  // namespace

int VerifyLabels(package::VersionRecord& record, std::string_view newLabel) {
    LogLine(Format("VerifyLabels: dwNumFiles: %d", static_cast<int>(record.files.size())), 0);
    KeepLabelsCounted();
    int found = 0;
    CheckFileTable table = BuildTable(record, newLabel, found);
    MarkInstalledFiles(record, table);

    View().ShowStatus("Searching for backups...");
    View().ShowGauge(RunView::Gauge::File, true);
    gState.fixEntryCount = 0;
    FileProgress().SetRange(static_cast<std::uint32_t>(table.size()));
    std::map<std::string, bool> directories;
    for (std::size_t i = 0; i < table.size(); ++i) {
        FileProgress().SetPos(static_cast<std::uint32_t>(i));
        SearchBackup(table, i, record, newLabel, found, directories);
    }
    View().HideStatus();
    View().ShowGauge(RunView::Gauge::File, false);
    return found;
}

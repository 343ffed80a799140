#include "upgrade/file_pass.h"

#include <algorithm>

#include <array>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "base/format.h"
#include "components/component_steps.h"
#include "fileops/package_access.h"
#include "fileops/utils.h"
#include "log/upgrade_log.h"
#include "package/checksum.h"
#include "package/delta.h"
#include "package/records.h"
#include "package/zstd_frame.h"
#include "platform/dirlist.h"
#include "platform/errors.h"
#include "platform/file_mode.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "records/patch_record.h"
#include "state/installer_state.h"
#include "state/run_view.h"
#include "store/entry_targets.h"
#include "store/target_modes.h"

namespace {

constexpr const char* kOperation = "CreateUpgradedFiles";
// A record's checksum that accepts any content.
constexpr std::uint32_t kAnyChecksum = 0xFFFFFFFFu;
constexpr int kCurrentFileString = 30;

bool Contains(std::string_view path, std::string_view part) { return path.find(part) != std::string_view::npos; }

bool ContainsAny(std::string_view path, std::span<const char* const> parts) {
    for (const char* part : parts)
        if (Contains(path, part))
            return true;
    return false;
}

// Archives whose component step is run even when the archive itself is not
// installed.
constexpr std::array<const char*, 5> kComponentArchives = {"cvn-dojo.cab", "osgi_plugins.cab", "jvm.cab",
                                                           "jvm_patch.diff", "ckeditor.cab"};
// Files the backup step never moves: their steps keep their own backups.
constexpr std::array<const char*, 6> kNoBackupMove = {"cvn-dojo.cab", "vdb2key.dll",  "osgi_plugins.cab",
                                                      "ckeditor.cab", "jvm.cab",      "jvm_patch.diff"};
constexpr const char* kNotices = "license\\notices.txt";

bool Upgrading() { return gState.mode == 1; }
bool KindWithBackupDir() { return gState.packageKind == 1 || gState.packageKind == 2; }

long LastError() { return static_cast<long>(platform::GetLastError()); }

// The part of the entry's name after its last backslash.
std::string BareName(const std::string& name) {
    std::size_t slash = name.rfind('\\');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Where the backup of this target lies (no log, nothing created).
std::string BackupPath(const package::FileEntry& entry, const EntryTarget& target, std::uint32_t n) {
    // The run's plan chose it: another name when the usual one was taken.
    if (std::string kept = journal::KeptOf(target.path); !kept.empty())
        return kept;
    return TargetBackupPath(entry.name, target, n);
}

// The backup directory is named relative to the program directory, or as
// a directory right inside it (identification names it so for an upgrade).
bool IsBackupDirectoryOfInstallation(const std::string& dir) {
    const std::string prefix = gState.programDir + "\\";
    if (dir.size() > prefix.size() && platform::EqualsNoCase(std::string_view(dir).substr(0, prefix.size()), prefix))
        return IsNameInsideInstallation(std::string_view(dir).substr(prefix.size()));
    return IsNameInsideInstallation(dir);
}

// Only an upgrade fills the backup directory; a revert that made an empty
// one would leave behind what looks like a release to revert to. False
// when the directory is not there and could not be made.
bool EnsureBackupDirectory() {
    if (!Upgrading() || platform::IsDirectory(gState.backupDir))
        return true;
    if (platform::CreateDirectory(gState.backupDir, kBackupDirectoryMode)) {
        LogLine(Format("Created backup directory %s", gState.backupDir.c_str()), 2);
        return true;
    }
    LogLine(Format("Failed to create backup directory %s", gState.backupDir.c_str()), 2);
    return false;
}

// A further data directory keeps its backups in a backup directory of its
// own, made the first time one goes there. False as above.
bool EnsureDataDirBackupDirectory(const std::string& backup) {
    const std::optional<std::string> dir = DirectoryPart(backup);
    if (!Upgrading() || !dir || platform::IsDirectory(*dir))
        return true;
    if (platform::CreateDirectory(*dir, kBackupDirectoryMode)) {
        LogLine(Format("Created backup directory %s", dir->c_str()), 2);
        return true;
    }
    LogLine(Format("Failed to create backup directory %s", dir->c_str()), 2);
    return false;
}

// The backup directories a target's backup goes into (the installation's,
// and a further data directory's own); false when the backup's own is not
// there and could not be made.
bool EnsureBackupDirectoriesFor(const EntryTarget& target, const std::string& backup) {
    const bool there = EnsureBackupDirectory();
    if (target.index > 0 && !target.dataDir.empty())
        return EnsureDataDirBackupDirectory(backup);
    return there;
}

// BackupPath with the log lines and the directory of the backup step.
std::string FormBackupName(const package::FileEntry& entry, const EntryTarget& target, std::uint32_t n,
                           const std::string& temp) {
    if (KindWithBackupDir()) {
        const std::string bare = BareName(entry.name);
        LogLine(Format("canShortName: %s, canFile: %s", bare.c_str(), StripExtension(bare).c_str()), 2);
        (void)EnsureBackupDirectoriesFor(target, BackupPath(entry, target, n));
    }
    std::string backup = BackupPath(entry, target, n);
    LogLine(Format("canBackupName: %s, canTempName: %s", backup.c_str(), temp.c_str()), 1);
    return backup;
}

// Copies a file into its backup with its mode, owner, group and times,
// through a part renamed into place, so that a backup name never holds a
// part of a file. The file itself is left where it is.
bool CopyToBackup(const std::string& from, const std::string& backup) {
    const std::string part = journal::PartialName(backup);
    (void)platform::DeleteOwnFile(part);
    if (CopyAsKept(from, part) && platform::MoveFile(part, backup))
        return true;
    const std::uint32_t error = platform::GetLastError();
    (void)platform::DeleteOwnFile(part);
    platform::SetLastError(error);
    return false;
}

// Moves an installed file into its backup; a backup name already taken is
// never replaced (MoveFile refuses it). A file in a directory another
// account may write is copied instead, then removed: its owner could keep
// a hard link to a moved file and rewrite the backup a revert later puts
// back. False when the file stays where it is without a backup: it must
// not be replaced then, so the pass stops.
bool MoveToBackup(const std::string& from, const std::string& backup, std::set<std::string>& roots,
                  const std::string& root) {
    // The copy's original goes as the moved file would have (a process
    // holding it keeps it, as a moved one it would).
    const bool moved = platform::HeldByTrustedDirectory(from)
                           ? platform::MoveFile(from, backup)
                           : CopyToBackup(from, backup) && platform::DeleteOwnFile(from);
    if (moved) {
        LogLine(Format("Backed up %s to %s", from.c_str(), backup.c_str()), 1);
        roots.insert(root);
        roots.insert(".");
        return true;
    }
    LogLine(Format("Failed Backing up %s to %s (%ld)", from.c_str(), backup.c_str(), LastError()), 1);
    return false;
}

std::string DirectoryOf(const std::string& path) {
    return DirectoryPart(path).value_or(gState.programDir + "\\");
}

// The installed file that is the target in another build (its name differs
// only in the build stamp), looked up beside the target.
std::optional<std::string> FindStampedTwin(const std::string& target, const std::string& bare) {
    const std::optional<std::string> dir = DirectoryPart(target);
    return NameStart(dir ? *dir : gState.programDir, bare);
}

bool BackUpStampedTwin(const std::string& target, const std::string& stamped, std::uint32_t n,
                       std::set<std::string>& roots, const std::string& root) {
    const std::string stem = StripExtension(stamped);
    LogLine(Format("canShortTimestampName: %s;  canTimestampName: %s", stem.c_str(), stamped.c_str()), 1);
    const std::string backup = Format("%s\\%s%04u.IIB", gState.backupDir.c_str(), stem.c_str(), n);
    LogLine(Format("canTmpBackupName: %s", backup.c_str()), 1);
    if (EntryExists(backup)) {
        LogLine(Format("%s: %s is kept from an earlier run; %s stays.", kOperation, backup.c_str(), stamped.c_str()),
                1);
        return true;
    }
    return MoveToBackup(DirectoryOf(target) + stamped, backup, roots, root);
}

enum class Step { Build, Skip, Stop };

// The backup step of an upgrade: Skip when nothing is to be built for the
// target (a missing system driver), Stop when a file could not be kept.
Step BackupStep(const package::FileEntry& entry, const EntryTarget& target, std::uint32_t n, const std::string& temp,
                std::set<std::string>& roots) {
    const std::string backup = FormBackupName(entry, target, n, temp);
    const std::string root = TargetRoot(target, entry.dirKind);
    const bool exists = EntryExists(target.path);
    std::optional<std::string> stamped;
    if (KindWithBackupDir() && !exists) {
        const std::string bare = BareName(entry.name);
        stamped = FindStampedTwin(target.path, bare);
        if (stamped)
            LogLine(Format("Matched canShortName: %s;  canTimestampName: %s", bare.c_str(), stamped->c_str()), 1);
    }
    if (exists || stamped || ContainsAny(target.path, kComponentArchives)) {
        if (stamped && !BackUpStampedTwin(target.path, *stamped, n, roots, root))
            return Step::Stop;
        if (!stamped && !EntryExists(backup) && !ContainsAny(target.path, kNoBackupMove)) {
            if (Contains(target.path, kNotices))
                LogLine(Format("Skip replace and backup %s to %s", target.path.c_str(), backup.c_str()), 1);
            else if (!MoveToBackup(target.path, backup, roots, root))
                return Step::Stop;
        }
        return Step::Build;
    }
    LogLine(Format("File %s doesn't exist!", target.path.c_str()), 1);
    // A driver that is not installed is not installed by a fix either.
    return platform::EqualsNoCase(FileExtension(target.path), "sys") ? Step::Skip : Step::Build;
}

enum class Component { None, Dojo, Osgi, Hts, CkEditor, Jvm };

Component ComponentOf(const std::string& path) {
    struct Name {
        const char* part;
        Component component;
    };
    static constexpr Name kNames[] = {{"cvn-dojo.cab", Component::Dojo},
                                      {"osgi_plugins.cab", Component::Osgi},
                                      {"htswindows.zip", Component::Hts},
                                      {"ckeditor.cab", Component::CkEditor},
                                      {"jvm_patch.diff", Component::Jvm}};
    for (const Name& name : kNames)
        if (Contains(path, name.part))
            return name.component;
    return Component::None;
}

void DeleteTempFile(const std::string& temp) {
    if (!platform::DeleteOwnFile(temp) && platform::GetLastError() != platform::ERR_FILE_NOT_FOUND)
        LogLine(Format("Error deleting file %s: %ld", temp.c_str(), LastError()), 1);
}

const char* ComponentName(Component component) {
    static constexpr const char* kNames[] = {"", "dojo", "OSGi plug-ins", "HTTP server", "CKEditor", "Java runtime"};
    return kNames[static_cast<int>(component)];
}

void NoteFailedComponent(Component component) {
    const std::string name = ComponentName(component);
    auto& failed = gState.failedComponents;
    if (std::find(failed.begin(), failed.end(), name) == failed.end())
        failed.push_back(name);
}

int RunStep(Component component, const EntryTarget& target, const std::string& temp, const std::string& backup,
            const std::string& dataDir) {
    switch (component) {
    case Component::None: return 1;
    case Component::Dojo: return ProcessDojo(dataDir, target.path, temp, backup);
    case Component::Osgi: return ProcessOsgi(target.path, temp, backup);
    case Component::Hts: return ProcessHTS(target.path, temp, backup);
    case Component::CkEditor: return ProcessCkEditor(target.path, temp, backup, dataDir);
    case Component::Jvm: {
        const int result = ProcessJVM(target.path, temp, backup);
        gState.jvmOk = result == 1;
        return result;
    }
    }
    return 1;
}

// Hands a verified archive to its component step. 0 when the runtime
// could not be brought back to its shipped state before its patch, and
// when a component could not be backed up (its step changed nothing): the
// run then fails and leaves its journal, so that the next run takes it
// back and tries again, where a run that went on would be complete and
// the next one would revert it. Any other step that fails does not stop
// the pass; it is remembered for the result.
int RunComponentStep(Component component, const EntryTarget& target, const std::string& temp,
                     const std::string& backup, bool restoreGoldJvm) {
    std::string dataDir = target.dataDir;
    if (dataDir.empty() && !gState.gpVelorData.empty())
        dataDir = gState.gpVelorData.front();
    if (component == Component::Jvm && restoreGoldJvm && !RestoreGoldJvm(target.path, temp, backup))
        return 0;
    const int step = RunStep(component, target, temp, backup, dataDir);
    if (step == kComponentNotBackedUp) {
        LogLine(Format("%s: %s could not be backed up; the run stops here.", kOperation, ComponentName(component)),
                0);
        gState.runWarnings.push_back(Format("%s not upgraded: its backup could not be made", ComponentName(component)));
        DeleteTempFile(temp);
        return 0;
    }
    if (!step)
        NoteFailedComponent(component);
    if (component != Component::None)
        DeleteTempFile(temp);
    return 1;
}

bool ChecksumAccepted(std::uint32_t found, std::uint32_t expected) {
    return found == expected || expected == kAnyChecksum || found == 0 || expected == 0;
}

// Writes the entry's content for one target into the temporary file and
// verifies it (step 6). 0 when the pass must stop.
int BuildTempFile(const package::FileEntry& entry, const EntryTarget& target, std::uint32_t n,
                  const std::string& temp, const EntryPayload& payload, platform::File* base,
                  const TargetMode& mode) {
    // A new file may go into a directory the release adds.
    (void)MakePathDirs(temp);
    platform::File out = platform::File::Open(temp, platform::OpenMode::CreateTruncate);
    if (!out) {
        LogLine(Format("Failed to open the temp file %s.", temp.c_str()), 2);
        return 0;
    }
    // The content never lies readable by more users than its final mode
    // allows; a component's archive is consumed by its step, never installed.
    const Component component = ComponentOf(target.path);
    if (component == Component::None && !ApplyTargetMode(out, mode, false)) {
        LogLine(Format("%s: Failed to set the mode of %s (%ld)", kOperation, temp.c_str(), LastError()), 2);
        return 0;
    }
    const bool upgrading = Upgrading();
    std::string problem;
    int built = 0;
    // The CRC-32 of what went into the file, taken as it was written.
    std::uint32_t written = 0;
    if (!upgrading)
        built = RevertFile(base, &out, payload.bytes, entry, FileProgress(), &problem, &written);
    else if (payload.IsStreamed())
        built = WriteStreamedPayload("UpgradeFile", entry, payload, out, FileProgress(), &problem, &written);
    else
        built = UpgradeFile(base, &out, payload.bytes, entry, FileProgress(), &problem, &written);
    if (built == 0) {
        // Whatever was written before the stop must never be installed.
        written = 0;
        LogLine(problem, 2);
        if (!out.Truncate(0)) {
            LogLine(Format("%s: Failed to empty %s (%ld)", kOperation, temp.c_str(), LastError()), 2);
            return 0;
        }
    }
    if (upgrading) {
        LogLine(Format("UpgradeFile returned %d for file %s", built, target.path.c_str()), 2);
    } else {
        LogLine(Format("RevertFile returned %d for file %s", built, target.path.c_str()), 2);
        LogLine(Format("Expected Cksm  %lx; Expected size %lx", static_cast<unsigned long>(entry.baseChecksum),
                       static_cast<unsigned long>(entry.baseSize)),
                1);
    }
    if (base)
        base->Close();
    // A replaced file is in its backup by now: a payload that does not give
    // its new file (a stream that changed under the run, a damaged zstd
    // frame, a failed write) stops the pass, so that the run is taken back
    // rather than leave the name without its file.
    if (built == 0 && upgrading && entry.action == package::ACTION_REPLACE)
        return 0;
    const std::uint32_t expected = upgrading ? entry.newChecksum : entry.baseChecksum;
    const std::uint32_t found = written;
    if (!ChecksumAccepted(found, expected)) {
        LogLine(Format("New file (%s) failed at final checksum. (Found %#lx, Expected %#lx)", temp.c_str(),
                       static_cast<unsigned long>(found), static_cast<unsigned long>(expected)),
                0);
        (void)out.Truncate(0);  // the pass fails; the driver removes the file
        return 0;
    }
    if (component == Component::None) {
        const std::uint32_t time = upgrading ? entry.newTime : entry.baseTime;
        if (out.SetTimes(time))
            LogLine("OK", 1);
        else
            LogLine(Format("Failed to set time on %s.", temp.c_str()), 1);
        // Set-id bits last: writing the content would clear them.
        if ((mode.permissions & platform::kSetIdBits) && !ApplyTargetMode(out, mode, true)) {
            LogLine(Format("%s: Failed to set the mode of %s (%ld)", kOperation, temp.c_str(), LastError()), 2);
            (void)out.Truncate(0);
            return 0;
        }
    }
    out.Close();
    return RunComponentStep(component, target, temp, BackupPath(entry, target, n), upgrading);
}

// A revert's backups as the patch record names them, read once a pass.
std::map<std::string, std::string> g_recordedBackups;
// RestoreSource of each target, found once a pass: a revert leaves the
// backups where they are until it is complete.
std::map<std::string, std::string> g_restoreSources;

void LoadRecordedBackups() {
    g_recordedBackups.clear();
    g_restoreSources.clear();
    if (!Upgrading() && KindWithBackupDir() && !gState.revertLabel.empty())
        g_recordedBackups = RecordedBackupNames(gState.revertLabel);
}

// The backup a revert brings back to a target: its own, or for a further
// data directory whose run kept none of its own (a run before backups were
// kept per data directory), the first target's, which they then shared.
std::string FindRestoreSource(const package::FileEntry& entry, const EntryTarget& target, std::uint32_t n) {
    std::string backup = BackupPath(entry, target, n);
    // The patch record lists the name the upgrade chose, which differs from
    // the usual one when that was taken (by another fix's file).
    const auto recorded = g_recordedBackups.find(entry.name);
    if (recorded != g_recordedBackups.end() && IsNameInsideInstallation(recorded->second)) {
        const std::string own = target.index > 0 && !target.dataDir.empty()
                                    ? DataDirBackupPath(target.dataDir, recorded->second)
                                    : recorded->second;
        if (EntryExists(own))
            backup = own;
    }
    if (!EntryExists(backup) && KindWithBackupDir() && target.index > 0 && !target.dataDir.empty()) {
        EntryTarget first = target;
        first.index = 0;
        const std::string shared = BackupPath(entry, first, n);
        if (EntryExists(shared))
            backup = shared;
    }
    if (KindWithBackupDir() && !EntryExists(backup)) {
        const std::optional<std::string> dir = DirectoryPart(backup);
        if (auto other = NameStart(dir ? dir->substr(0, dir->size() - 1) : gState.backupDir, BareName(backup)))
            backup = Format("%s%s", dir.value_or("").c_str(), other->c_str());
    }
    return backup;
}

std::string RestoreSource(const package::FileEntry& entry, const EntryTarget& target, std::uint32_t n) {
    const std::string key = Format("%u\n%s", n, target.path.c_str());
    auto [at, added] = g_restoreSources.try_emplace(key);
    if (added)
        at->second = FindRestoreSource(entry, target, n);
    return at->second;
}

// RestoreSource with the log lines and the directory of the restore step.
std::string BackupToRestore(const package::FileEntry& entry, const EntryTarget& target, std::uint32_t n,
                            const std::string& temp) {
    (void)FormBackupName(entry, target, n, temp);
    LogLine(Format("MODE %d", gState.mode), 1);
    return RestoreSource(entry, target, n);
}

// A component archive is built in the working directory, outside the
// directory its step replaces, and its step consumes it before the next
// target builds its own; any other target builds beside itself.
std::string TempPathOf(const EntryTarget& target, std::uint32_t n) {
    return ComponentOf(target.path) == Component::None ? TargetTempPath(target, n) : TempFileName(n);
}

// A file the fix added has no backup and no earlier version: the revert
// takes it out again.
bool AddedByTheFix(const package::FileEntry& entry) { return entry.baseSize == 0 && entry.baseChecksum == 0; }

void RemoveAddedFile(const EntryTarget& target, std::set<std::string>& roots, const std::string& root) {
    if (!EntryExists(target.path))
        return;
    const std::string undo = journal::UndoOf(target.path);
    if (undo.empty() ? platform::DeleteFile(target.path) : platform::MoveFile(target.path, undo)) {
        LogLine(Format("Removed %s: the fix added it", target.path.c_str()), 1);
        roots.insert(root);
    } else {
        LogLine(Format("%s: Couldn't remove %s, which the fix added (%ld)", kOperation, target.path.c_str(),
                       LastError()),
                1);
        gState.runWarnings.push_back(Format("%s left in place", target.path.c_str()));
    }
}

// The restore step of a revert: a copy of the backup becomes the temporary
// file. The backup itself stays until the revert is complete (a run that is
// cut short must still find it); 0 when it could not be copied (the pass
// ends after this entry).
int RestoreStep(const package::FileEntry& entry, const EntryTarget& target, std::uint32_t n, const std::string& temp,
                std::set<std::string>& roots) {
    const std::string backup = BackupToRestore(entry, target, n, temp);
    if (!EntryExists(backup)) {
        LogLine(Format("Backup file %s doesn't exist", backup.c_str()), 1);
        if (AddedByTheFix(entry) && ComponentOf(target.path) == Component::None)
            RemoveAddedFile(target, roots, TargetRoot(target, entry.dirKind));
        return 1;
    }
    int result = 1;
    if (EntryExists(temp))
        DeleteTempFile(temp);
    if (CopyAsKept(backup, temp)) {
        LogLine(Format("Restored %s to %s", backup.c_str(), temp.c_str()), 1);
    } else {
        LogLine("CopyFiles :", 1);
        LogLine(Format("Failed to rename temp file %s to %s.", backup.c_str(), temp.c_str()), 1);
        result = 0;
    }
    (void)RunComponentStep(ComponentOf(target.path), target, temp, backup, false);
    return result;
}

// Patched targets whose installed file becomes their backup when the
// rename pass puts the new one in place: target path -> backup.
std::map<std::string, std::string> g_basesAtRename;

// The patch record lists a backup for every file of a hotfix or fixpack,
// which a revert to the base release restores. A patched file's base
// version would otherwise exist nowhere once the final rename replaced it,
// so it is kept too: moved into its backup by the rename that replaces it
// (KeepBaseAtRename), as the installed file must stay in place until then
// (a second run patches it again). Here its backup directory is made and
// its backup name taken; false when the directory could not be made.
bool KeepPatchedBackup(const package::FileEntry& entry, const EntryTarget& target, std::uint32_t n,
                       const std::string& temp) {
    if (!KindWithBackupDir() || !Upgrading() || FileSize(temp) == 0)
        return true;
    const std::string backup = BackupPath(entry, target, n);
    if (EntryExists(backup))
        return true;
    if (!EnsureBackupDirectoriesFor(target, backup)) {
        LogLine(Format("Failed Backing up %s to %s (%ld)", target.path.c_str(), backup.c_str(), LastError()), 1);
        return false;
    }
    g_basesAtRename[target.path] = backup;
    return true;
}

// The installed file already has the content this pass would build (a
// second run after one that was cut short): nothing is built for it, and
// its backup, kept by that run, is not made again from it.
bool AlreadyInPlace(const package::FileEntry& entry, platform::File& installed) {
    const std::uint32_t wanted = Upgrading() ? entry.newChecksum : entry.baseChecksum;
    const std::uint32_t wantedSize = Upgrading() ? entry.newSize : entry.baseSize;
    if (wanted == 0 || wanted == kAnyChecksum || installed.Size() != static_cast<std::int64_t>(wantedSize))
        return false;
    const bool same = FileChecksum(&installed) == wanted;
    return installed.Rewind() && same;
}

// What is installed at the name, when it is a regular file or a link.
std::optional<platform::FileMode> InstalledFileMode(const std::string& path) {
    platform::FileMode mode;
    if (!platform::GetFileMode(path, &mode))
        return std::nullopt;
    return mode;
}

// A patched file reverted: the mode its backup kept, or, without a backup
// to ask, the mode the installed file has (which the upgrade kept).
TargetMode RevertedPatchMode(const package::FileEntry& entry, const EntryTarget& target, std::uint32_t n) {
    for (const std::string& source : {RestoreSource(entry, target, n), target.path})
        if (const std::optional<platform::FileMode> kept = InstalledFileMode(source); kept && !kept->isLink)
            return RevertedMode(*kept, target.path);
    return UpgradedMode(std::nullopt, std::nullopt, target.path);
}

// A link entry's temporary file is the link itself, made beside its target
// so that the final rename puts it in place whole. Its target text is what
// the entry's size and checksum describe. 0 when the pass must stop.
int BuildTempLink(const package::FileEntry& entry, const std::string& temp, const package::FileMeta& meta) {
    const std::uint32_t crc = ChecksumBytes(meta.linkTarget.data(), meta.linkTarget.size());
    if (meta.linkTarget.size() != entry.newSize || !ChecksumAccepted(crc, entry.newChecksum)) {
        LogLine(Format("%s: the link %s -> %s is not the one its entry describes.", kOperation, entry.name.c_str(),
                       meta.linkTarget.c_str()),
                0);
        return 0;
    }
    (void)MakePathDirs(temp);
    if (EntryExists(temp))
        DeleteTempFile(temp);
    if (!platform::CreateSymbolicLink(temp, meta.linkTarget)) {
        LogLine(Format("%s: Failed to make the link %s -> %s (%ld)", kOperation, temp.c_str(),
                       meta.linkTarget.c_str(), LastError()),
                0);
        return 0;
    }
    LogLine(Format("Made %s a link to %s", temp.c_str(), meta.linkTarget.c_str()), 1);
    return 1;
}

// A zstd delta works forward only: its revert builds the base from the
// backup the upgrade kept (RevertFile tests it against the entry's base
// size and checksum). False, with the target left as it is and a warning,
// when there is no backup to open.
bool OpenBackupAsBase(const package::FileEntry& entry, const EntryTarget& target, std::uint32_t n,
                      platform::File& base) {
    const std::string backup = RestoreSource(entry, target, n);
    base = platform::File::Open(backup, platform::OpenMode::Read);
    if (base)
        return true;
    LogLine(Format("RevertFile: %s cannot be reverted: its backup %s cannot be opened (%ld).", target.path.c_str(),
                   backup.c_str(), LastError()),
            2);
    gState.runWarnings.push_back(Format("%s not reverted", target.path.c_str()));
    return false;
}

// A patch target: its content built from the installed file. 0 when the
// pass must stop.
int PatchTarget(const package::FileEntry& entry, const EntryTarget& target, std::uint32_t n,
                const std::string& temp, const EntryPayload& payload,
                const std::optional<package::FileMeta>& meta) {
    const TargetMode mode = Upgrading() ? UpgradedMode(InstalledFileMode(target.path), meta, target.path)
                                        : RevertedPatchMode(entry, target, n);
    platform::File base = platform::File::Open(target.path, platform::OpenMode::Read);
    if (!base) {
        LogLine(Format("Failed to open the src file %s. Skipping.", target.path.c_str()), 2);
        return 1;
    }
    // The apply tests the installed file as it reads it: only a file it
    // passes over is read again to ask whether it is that version already.
    // A revert from the backup never reads the installed file, so it asks
    // first.
    const bool fromBackup = !Upgrading() && package::IsZstdFrame(payload.bytes);
    auto inPlace = [&](platform::File& installed) {
        if (!AlreadyInPlace(entry, installed))
            return false;
        LogLine(Format("%s: %s is already the version this run installs.", kOperation, target.path.c_str()), 1);
        return true;
    };
    if (fromBackup && inPlace(base))
        return 1;
    if (fromBackup && !OpenBackupAsBase(entry, target, n, base))
        return 1;
    if (!BuildTempFile(entry, target, n, temp, payload, &base, mode))
        return 0;
    if (FileSize(temp) == 0) {
        platform::File installed;
        if (!fromBackup && (installed = platform::File::Open(target.path, platform::OpenMode::Read)) &&
            inPlace(installed))
            return 1;
        gState.runWarnings.push_back(Format("%s not %s", target.path.c_str(), Upgrading() ? "upgraded" : "reverted"));
        return 1;
    }
    if (!KeepPatchedBackup(entry, target, n, temp))
        return 0;
    return 1;
}

// Every target of one entry, each with its own temporary file and backup.
// 0 when the pass must stop.
int ProcessTargets(const package::FileEntry& entry, std::uint32_t n, const EntryPayload& payload,
                   std::set<std::string>& roots, const std::optional<package::FileMeta>& meta) {
    int result = 1;
    for (const EntryTarget& target : EntryTargets(entry.name, entry.dirKind)) {
        if (!target.valid)
            continue;
        const std::string temp = TempPathOf(target, n);
        LogLine(Format(Upgrading() ? "Upgrading %s..." : "Reverting %s...", target.path.c_str()), 1);
        if (entry.action == package::ACTION_PATCH) {
            if (!PatchTarget(entry, target, n, temp, payload, meta))
                return 0;
        } else if (entry.action == package::ACTION_REPLACE || entry.action == package::ACTION_NOPAYLOAD) {
            Step step = Step::Build;
            // Asked before the backup step moves the installed file away.
            const std::optional<platform::FileMode> previous = InstalledFileMode(target.path);
            if (Upgrading())
                step = BackupStep(entry, target, n, temp, roots);
            else if (!RestoreStep(entry, target, n, temp, roots))
                result = 0;
            if (step == Step::Stop)
                return 0;
            if (entry.action == package::ACTION_NOPAYLOAD || step == Step::Skip)
                continue;
            if (!Upgrading()) {
                LogLine("Freeing memory while reverting...", 1);
                TotalProgress().SetPos(n);
                continue;
            }
            if (meta && meta->IsLink() && ComponentOf(target.path) == Component::None) {
                if (!BuildTempLink(entry, temp, *meta))
                    return 0;
            } else if (!BuildTempFile(entry, target, n, temp, payload, nullptr,
                                      UpgradedMode(previous, meta, target.path))) {
                return 0;
            }
        } else if (!BuildTempFile(entry, target, n, temp, payload, nullptr,
                                  UpgradedMode(InstalledFileMode(target.path), meta, target.path))) {
            return 0;
        }
    }
    return result;
}

// An old fix's file comes back from its backup (revert only).
void RestoreOldFix(const package::FileEntry& entry, std::uint32_t n, std::set<std::string>& roots) {
    if (gState.mode != 2)
        return;
    const std::string backup =
        Format("%s\\%s%04u.IIB", gState.backupDir.c_str(), StripExtension(entry.name).c_str(), n);
    if (!FileExists(backup)) {
        LogLine(Format("Backup file for old fix %s doesn't exist", backup.c_str()), 1);
        return;
    }
    LogLine("Backup file for old fix exists", 1);
    if (FileExists(entry.name)) {
        LogLine(Format("Before removing old fix temp file %s", entry.name.c_str()), 1);
        // A file that stays (in use) makes the copy below fail, which says so.
        const std::string undo = journal::UndoOf(entry.name);
        (void)(undo.empty() ? platform::DeleteFile(entry.name) : platform::MoveFile(entry.name, undo));
    }
    // Copied: the backup stays until the run is complete.
    if (platform::CopyFile(backup, entry.name, true)) {
        LogLine(Format("Restored old fix %s to %s", backup.c_str(), entry.name.c_str()), 1);
        roots.insert(".");
    } else {
        LogLine(Format("Failed Restoring old fix %s to %s (%ld)", backup.c_str(), entry.name.c_str(), LastError()),
                1);
    }
}

std::optional<package::FileEntry> LoadFileEntry(std::uint32_t n) {
    const auto bytes = FindAndLoadRes(static_cast<int>(n), RES_FILEENTRY);
    std::optional<package::FileEntry> entry;
    std::string error;
    if (bytes) {
        entry = package::ParseFileEntry(*bytes, &error);
        if (!entry)
            LogLine(Format("%s: file entry %u: %s", kOperation, n, error.c_str()), 0);
    }
    if (!entry)
        LogLine("Failed to load file entry resource.", 0);
    return entry;
}

// Whether each directory a plan asked about is there: planning changes
// nothing, so one answer holds for the whole plan.
using DirectoriesThere = std::map<std::string, bool>;

bool IsDirectoryThere(const std::string& dir, DirectoriesThere& known) {
    auto [at, added] = known.try_emplace(dir, false);
    if (added)
        at->second = platform::IsDirectory(dir);
    return at->second;
}

// The directories on the way to path that are not there yet, outermost
// first (at most up to the first one that is).
void AddMissingDirectories(const std::string& path, std::set<std::string>& dirs, DirectoriesThere& known) {
    std::optional<std::string> dir = DirectoryPart(path);
    while (dir && dir->size() > 1) {
        const std::string name = dir->substr(0, dir->size() - 1);
        if (IsDirectoryThere(name, known))
            return;
        dirs.insert(name);
        dir = DirectoryPart(name);
    }
}

// The directories the fix made for a file it added, which its revert takes
// out once they are empty: the last newDirs of path's directories.
void AddDirectoriesTheFixMade(std::string path, std::uint32_t newDirs, std::vector<std::string>& dirs) {
    for (std::uint32_t i = 0; i < newDirs; ++i) {
        const std::size_t slash = path.rfind('\\');
        if (slash == std::string::npos || slash == 0)
            return;
        path.resize(slash);
        dirs.push_back(path);
    }
}

// What one target of entry n may change, and how its previous content is
// kept: an upgrade keeps it in the target's backup, a revert (and an
// upgrade whose backup name is taken by a file this run did not make) in
// the journal.
// A backup name with a suffix: "<stem>NNNN.IIB" -> "<stem>NNNN_<k>.IIB".
std::string WithSuffix(const std::string& backup, int k) {
    if (k <= 1)
        return backup;
    return Format("%s_%d.IIB", backup.substr(0, backup.size() - 4).c_str(), k);
}

// The suffix that gives every target of the entry a backup name no file
// has: 1 (none) when the usual names are free. A name another file's backup
// holds (two fixes on one base whose files share a stem and an entry
// number, a backup left by an earlier failed run) is never written again.
// A backup directory that is not there holds no name: it is asked about
// once a plan, not once for every name in it.
int FreeBackupSuffix(const package::FileEntry& entry, std::uint32_t n, DirectoriesThere& known) {
    const std::vector<EntryTarget> targets = EntryTargets(entry.name, entry.dirKind);
    auto taken = [&](const std::string& backup) {
        const std::optional<std::string> dir = DirectoryPart(backup);
        if (dir && dir->size() > 1 && !IsDirectoryThere(dir->substr(0, dir->size() - 1), known))
            return false;
        return EntryExists(backup) != 0;
    };
    for (int k = 1; k < 1000; ++k) {
        const bool free = std::none_of(targets.begin(), targets.end(), [&](const EntryTarget& target) {
            return target.valid && taken(WithSuffix(TargetBackupPath(entry.name, target, n), k));
        });
        if (free)
            return k;
    }
    return 0;
}

journal::Target PlanTarget(const package::FileEntry& entry, const EntryTarget& target, std::uint32_t n,
                           std::size_t index, int suffix, bool existed) {
    journal::Target t;
    t.path = target.path;
    t.temp = TempPathOf(target, n);
    t.existed = existed;
    if (ComponentOf(target.path) != Component::None) {
        t.how = journal::How::Component;
        t.kept = TargetBackupPath(entry.name, target, n);
        t.existed = FileExists(t.kept) != 0;  // for a component: its archive was there
        return t;
    }
    if (Upgrading() && suffix > 0) {
        t.how = entry.action == package::ACTION_PATCH ? journal::How::CopiedToBackup : journal::How::MovedToBackup;
        t.kept = WithSuffix(TargetBackupPath(entry.name, target, n), suffix);
    } else {
        t.how = journal::How::MovedToUndo;
        t.kept = journal::UndoPath(index);
    }
    return t;
}

std::string WithoutSeparator(std::string dir) {
    if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/'))
        dir.pop_back();
    return dir;
}

// The directories a component step replaces as wholes, for the journal to
// keep; and those it may create beside them (the Java runtime's steps).
void AddComponentDirectories(const EntryTarget& target, journal::Plan& plan) {
    const Component component = ComponentOf(target.path);
    auto add = [](std::vector<std::string>& list, std::string dir) {
        if (std::find(list.begin(), list.end(), dir) == list.end())
            list.push_back(std::move(dir));
    };
    switch (component) {
    case Component::None: return;
    case Component::CkEditor:
    case Component::Osgi:
    case Component::Hts:
        add(plan.snapshots, WithoutSeparator(DirectoryPart(target.path).value_or(".")));
        return;
    case Component::Dojo: {
        const std::string root = !target.dataDir.empty()        ? target.dataDir
                                 : gState.gpVelorData.empty() ? std::string(".")
                                                              : gState.gpVelorData.front();
        add(plan.snapshots, root + "\\corvan\\js");
        add(plan.snapshots, root + "\\corvan\\template");
        return;
    }
    case Component::Jvm:
        add(plan.snapshots, "jvm");
        for (const char* made : {"jvm_patched", "jvm_old", "jvm_dst"})
            if (!platform::IsDirectory(made))
                add(plan.trees, made);
        // The files its steps keep beside the runtime while they work.
        for (const char* made : {"java.pol.tmp", "JVMTool.jar", "jvmpatcher.log"})
            add(plan.records, made);
        return;
    }
}

// The file of another build that the upgrade moves into its backup in
// place of a target that is not there (found by its build stamp).
std::optional<journal::Target> PlanStampedTwin(const package::FileEntry& entry, const EntryTarget& target,
                                               std::uint32_t n, bool installed) {
    if (!Upgrading() || !KindWithBackupDir() || installed)
        return std::nullopt;
    const std::optional<std::string> stamped = FindStampedTwin(target.path, BareName(entry.name));
    if (!stamped)
        return std::nullopt;
    journal::Target t;
    t.how = journal::How::MovedToBackup;
    t.existed = true;
    t.path = DirectoryOf(target.path) + *stamped;
    t.kept = Format("%s\\%s%04u.IIB", gState.backupDir.c_str(), StripExtension(*stamped).c_str(), n);
    return t;
}

// One entry: 0 when the pass must stop.
int ProcessEntry(std::uint32_t n, EntryPayload& payload, std::set<std::string>& roots) {
    const std::optional<package::FileEntry> entry = LoadFileEntry(n);
    if (!entry)
        return 0;
    LogLine(Format("CreateUpgradedFiles: canTempName:= %s", entry->name.c_str()), 0);
    if (!IsNameInsideInstallation(entry->name)) {
        LogLine(Format("%s: entry %u names no file inside the installation.", kOperation, n), 0);
        return 0;
    }
    if (gState.packageKind > 0 && entry->action == package::ACTION_OLDFIX) {
        RestoreOldFix(*entry, n, roots);
        return 1;
    }
    payload.Clear();
    // A revert takes a replaced file from its backup: its payload, however
    // large, is neither needed nor expanded.
    const bool usesPayload = entry->action != package::ACTION_NOPAYLOAD &&
                             (Upgrading() || entry->action != package::ACTION_REPLACE);
    if (usesPayload && !LoadEntryPayload(kOperation, static_cast<int>(n), n, *entry, payload))
        return 0;
    View().ShowCurrentFile(Format("%s %s", GetString(kCurrentFileString).c_str(), entry->name.c_str()));
    bool damaged = false;
    const std::optional<package::FileMeta> meta = LoadFileMeta(kOperation, n, entry->name, &damaged);
    if (damaged)
        return 0;
    const int result = ProcessTargets(*entry, n, payload, roots, meta);
    TotalProgress().SetPos(n);
    return result;
}

}  // namespace

std::string TempFileName(std::uint32_t entry) { return Format("UPTMP%04u.TMP", entry); }

bool KeepBaseAtRename(const std::string& target, std::set<std::string>& roots) {
    const auto pending = g_basesAtRename.find(target);
    if (pending == g_basesAtRename.end())
        return true;
    const std::string backup = pending->second;
    g_basesAtRename.erase(pending);
    if (EntryExists(backup))
        return true;  // kept by an earlier run, as the pass found it
    // Moved where no other account can keep a hard link to it; otherwise
    // (or where the move is refused) copied, and the rename replaces it.
    const bool kept = (platform::HeldByTrustedDirectory(target) && platform::MoveFile(target, backup)) ||
                      CopyToBackup(target, backup);
    if (!kept) {
        LogLine(Format("Failed Backing up %s to %s (%ld)", target.c_str(), backup.c_str(), LastError()), 1);
        return false;
    }
    LogLine(Format("Backed up %s to %s", target.c_str(), backup.c_str()), 1);
    roots.insert(".");
    return true;
}

std::optional<journal::Plan> PlanFilePass(std::uint32_t entryCount) {
    journal::Plan plan;
    plan.mode = gState.mode;
    LoadRecordedBackups();
    std::set<std::string> dirs;
    DirectoriesThere known;
    if (KindWithBackupDir() && Upgrading())
        AddMissingDirectories(gState.backupDir + "\\x", dirs, known);
    for (std::uint32_t n = 1; n <= entryCount; ++n) {
        const std::optional<package::FileEntry> entry = LoadFileEntry(n);
        if (!entry)
            return std::nullopt;
        if (!IsNameInsideInstallation(entry->name)) {
            LogLine(Format("%s: entry %u names no file inside the installation.", kOperation, n), 0);
            return std::nullopt;
        }
        if (entry->action == package::ACTION_OLDFIX) {
            if (gState.packageKind > 0 && !Upgrading()) {
                journal::Target t;
                t.how = journal::How::MovedToUndo;
                t.path = entry->name;
                t.existed = FileExists(entry->name) != 0;
                t.kept = journal::UndoPath(plan.targets.size() + 1);
                plan.targets.push_back(t);
            }
            continue;
        }
        const int suffix = Upgrading() ? FreeBackupSuffix(*entry, n, known) : 0;
        // Only a revert of a file the fix added needs to know the directories
        // made for it.
        std::uint32_t newDirs = 0;
        if (!Upgrading() && AddedByTheFix(*entry)) {
            bool damaged = false;
            const std::optional<package::FileMeta> meta = LoadFileMeta(kOperation, n, entry->name, &damaged);
            if (damaged)
                return std::nullopt;
            newDirs = meta ? meta->newDirs : 0;
        }
        for (const EntryTarget& target : EntryTargets(entry->name, entry->dirKind)) {
            if (!target.valid)
                continue;
            // As the backup step asks: a target not there may have a twin
            // of another build.
            const bool installed = EntryExists(target.path) != 0;
            if (std::optional<journal::Target> twin = PlanStampedTwin(*entry, target, n, installed))
                if (!FileExists(twin->kept))
                    plan.targets.push_back(std::move(*twin));
            AddComponentDirectories(target, plan);
            if (newDirs > 0 && ComponentOf(target.path) == Component::None)
                AddDirectoriesTheFixMade(target.path, newDirs, plan.dropDirs);
            journal::Target t = PlanTarget(*entry, target, n, plan.targets.size() + 1, suffix, installed);
            AddMissingDirectories(t.temp, dirs, known);
            if (t.how != journal::How::MovedToUndo)
                AddMissingDirectories(t.kept, dirs, known);
            if (!Upgrading())
                plan.drops.push_back(RestoreSource(*entry, target, n));
            plan.targets.push_back(std::move(t));
        }
    }
    plan.dirs.assign(dirs.begin(), dirs.end());
    // A revert's backup directories go once the backups in them have served
    // (those that still hold something stay).
    if (!Upgrading() && KindWithBackupDir()) {
        plan.dropDirs.push_back(gState.backupDir);
        for (const std::string& dataDir : gState.gpVelorData)
            plan.dropDirs.push_back(Format("%s\\%s", dataDir.c_str(), LastPathComponent(gState.backupDir).c_str()));
    }
    return plan;
}

int CreateUpgradedFiles(std::uint32_t entryCount) {
    platform::InUseScan scan;  // one walk of /proc answers the whole pass
    g_basesAtRename.clear();
    TotalProgress().SetRange(entryCount);
    FileProgress().SetPos(0);
    int result = 1;
    if (KindWithBackupDir() && !IsBackupDirectoryOfInstallation(gState.backupDir)) {
        LogLine(Format("%s: the backup directory \"%s\" is no directory of the installation.", kOperation,
                       gState.backupDir.c_str()),
                0);
        result = 0;
    }
    EntryPayload payload;
    std::set<std::string> roots;
    LoadRecordedBackups();
    if (result)
        gState.installationChanged = true;
    for (std::uint32_t n = 1; n <= entryCount && result; ++n)
        result = ProcessEntry(n, payload, roots);
    payload = EntryPayload();
    View().ShowCurrentFile("");
    TotalProgress().SetPos(entryCount);
    if (!SyncRoots(roots, kOperation))
        result = 0;
    LogLine(Format("Exiting CreateUpgradedFiles: %d", result), 1);
    return result;
}

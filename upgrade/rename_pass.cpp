#include "upgrade/rename_pass.h"

#include <set>

#include "base/format.h"
#include "fileops/utils.h"
#include "log/upgrade_log.h"
#include "platform/errors.h"
#include "platform/file_mode.h"
#include "platform/files.h"
#include "platform/msgbox.h"
#include "state/installer_state.h"
#include "state/run_view.h"
#include "store/entry_targets.h"
#include "store/journal.h"
#include "upgrade/file_pass.h"

namespace {

constexpr const char* kOperation = "Rename";
constexpr const char* kNotices = "license\\notices.txt";

long LastError() { return static_cast<long>(platform::GetLastError()); }

// Renames an installed file that cannot be deleted out of the way. A
// set-aside name left by an earlier run is removed first when nothing holds
// it any more; one still held keeps the name taken.
bool SetAside(const std::string& target) {
    const std::string aside = target + ".hf";
    if (platform::MoveFile(target, aside))
        return true;
    if (platform::GetLastError() != platform::ERR_ALREADY_EXISTS || !platform::DeleteFile(aside))
        return false;
    LogLine(Format("Rename: removed %s left by an earlier run", aside.c_str()), 1);
    return platform::MoveFile(target, aside);
}

// Removes the installed file before its new content goes in. False when the
// user cancelled.
bool RemoveInstalledFile(const std::string& target) {
    if (platform::DeleteFile(target))
        return true;
    if (platform::GetLastError() == platform::ERR_FILE_NOT_FOUND) {
        LogLine(Format("File not found %s", target.c_str()), 1);
        return true;
    }
    // Any failure but a file in use: the install overwrites the file or
    // fails and says so.
    if (platform::GetLastError() != platform::ERR_ACCESS_DENIED)
        return true;
    for (;;) {
        if (SetAside(target))
            return true;
        const std::string text = Format("Can't rename old %s: access problem", target.c_str());
        LogLine(text, 1);
        if (View().Ask(text, "Error", platform::MB_OKCANCEL) != platform::IDOK) {
            LogLine(Format("Failed to remove src file %s.", target.c_str()), 1);
            return false;
        }
        if (platform::DeleteFile(target))
            return true;
        if (platform::GetLastError() == platform::ERR_FILE_NOT_FOUND) {
            LogLine(Format("File not found %s", target.c_str()), 1);
            return true;
        }
    }
}

// Gives a copy the mode, owner and group of the temporary file it was made
// from (the copy itself gets a new file's).
bool CopyMode(const std::string& temp, const std::string& target) {
    platform::FileMode mode;
    return platform::GetFileMode(temp, &mode) && !mode.isLink && platform::SetFileMode(target, mode);
}

// Puts the target's temporary file in place by one rename over the
// installed name, so that the name never holds a part of a file: it holds
// the old file until the new one replaces it whole. The temporary file has
// its final mode (or is the link to install): the rename keeps it. An installed file that
// another process holds is first set aside (with the user's help when even
// that fails); a temporary file on another file system than its target (a
// directory that is a mount point) is copied, and the copy given its time.
// False when the pass must stop.
bool InstallTarget(const std::string& temp, const EntryTarget& target, bool exists, std::set<std::string>& roots) {
    // A revert keeps the version it replaces in the run's journal until the
    // run is complete, so that a run cut short can be taken back.
    if (const std::string undo = journal::UndoOf(target.path); exists && !undo.empty()) {
        if (!platform::MoveFile(target.path, undo)) {
            LogLine(Format("Rename: Couldn't keep %s in %s (%ld)", target.path.c_str(), undo.c_str(), LastError()),
                    1);
            return false;
        }
        exists = false;
    }
    if (exists && !KeepBaseAtRename(target.path, roots))
        return false;
    if (platform::ReplaceFile(temp, target.path))
        return true;
    std::uint32_t error = platform::GetLastError();
    if (error == platform::ERR_ACCESS_DENIED && exists) {
        if (!RemoveInstalledFile(target.path))
            return false;
        if (platform::MoveFile(temp, target.path))
            return true;
        error = platform::GetLastError();
    }
    if (error == platform::ERR_NOT_SAME_DEVICE && CopyFiles(temp, target.path)) {
        if (!platform::CopyFileTimes(temp, target.path))
            LogLine(Format("Rename: Failed to set time on %s. (%ld)", target.path.c_str(), LastError()), 1);
        if (!CopyMode(temp, target.path))
            LogLine(Format("Rename: Failed to set the mode of %s. (%ld)", target.path.c_str(), LastError()), 1);
        if (!platform::DeleteOwnFile(temp))
            LogLine(Format("Error deleting file %s: %ld", temp.c_str(), LastError()), 1);
        return true;
    }
    platform::SetLastError(error);
    LogLine("CopyFiles:", 1);
    LogLine(Format("Failed to rename temp file %s to %s.", temp.c_str(), target.path.c_str()), 1);
    LogLine(Format("Rename: error %ld", LastError()), 1);
    return false;
}

// A link entry's temporary file is the link; any other holds the content.
// A link counts only when this run's user made it: one another user left
// under the name is never installed.
bool HoldsSomethingToInstall(const std::string& temp) {
    platform::FileMode mode;
    if (!platform::GetFileMode(temp, &mode))
        return false;  // not there, or no file
    if (mode.isLink) {
        platform::FileOwner owner;
        return platform::GetFileOwner(temp, &owner) && owner.isCurrentUser;
    }
    return mode.size > 0;
}

void LogEmptyTemp(const std::string& temp, const std::string& target) {
    if (gState.packageKind == 1 || gState.packageKind == 2)
        LogLine(Format("Temp file size was 0: %s", temp.c_str()), 1);
    else
        LogLine(Format("Temp file size was 0: %s (%s)", temp.c_str(), target.c_str()), 1);
}

// Every target of one slot. False when the pass must stop.
bool InstallSlot(const RenameSlot& slot, std::uint32_t i, std::set<std::string>& roots) {
    if (!IsNameInsideInstallation(slot.name)) {
        LogLine(Format("Rename: slot %u names no file inside the installation.", i), 1);
        return false;
    }
    for (const EntryTarget& target : EntryTargets(slot.name, slot.dirKind)) {
        const std::string temp = TargetTempPath(target, i);
        LogLine(Format("Rename: canFileName: %s, dw = %u", target.path.c_str(), i), 1);
        const bool exists = EntryExists(target.path) != 0;
        if (exists && target.path.find(kNotices) != std::string::npos) {
            LogLine(Format("Skip rename %s", target.path.c_str()), 1);
            continue;
        }
        // An empty or missing temporary file (a patch that found another
        // version, a component step that consumed its archive, a target
        // the pass left alone) installs nothing.
        if (!HoldsSomethingToInstall(temp)) {
            LogEmptyTemp(temp, target.path);
            continue;
        }
        if (!InstallTarget(temp, target, exists, roots))
            return false;
        LogLine(Format("Renamed %s to %s.", temp.c_str(), target.path.c_str()), 1);
        roots.insert(TargetRoot(target, slot.dirKind));
    }
    return true;
}

}  // namespace

int RenameTempFiles(const RenameList& list, std::uint32_t entryCount) {
    platform::InUseScan scan;  // one walk of /proc answers the whole pass
    const bool showProgress = gState.giPartitions > 1;
    if (showProgress) {
        View().ShowStatus("Renaming temporary files");
        FileProgress().SetRange(entryCount);
        FileProgress().SetPos(0);
        View().ShowGauge(RunView::Gauge::File, true);
        View().ShowGaugeLabel(RunView::Gauge::File, false);
        View().ShowGaugeLabel(RunView::Gauge::Total, false);
        View().ShowGauge(RunView::Gauge::Total, false);
    }
    int result = 1;
    std::set<std::string> roots;
    for (std::uint32_t i = 1; i <= entryCount && result; ++i) {
        if (showProgress)
            FileProgress().SetPos(i);
        if (i >= list.size() || list[i].name.empty())
            continue;
        if (!InstallSlot(list[i], i, roots))
            result = 0;
    }
    if (showProgress)
        View().ShowGauge(RunView::Gauge::File, false);
    // What was installed is durable before the run records it.
    if (!SyncRoots(roots, kOperation))
        result = 0;
    return result;
}

#include "ui/identification.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "base/format.h"
#include "fileops/directory_trust.h"
#include "fileops/package_access.h"
#include "fileops/pump.h"
#include "identify/mode.h"
#include "identify/release_identification.h"
#include "log/stop_cause.h"
#include "log/upgrade_log.h"
#include "package/labels.h"
#include "platform/msgbox.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/resources.h"
#include "state/installer_state.h"
#include "ui/dialog_items.h"
#include "store/entry_targets.h"
#include "ui/wizard.h"
#include "ui/wizard_view.h"

using namespace platform;

namespace {

constexpr std::size_t kMaxValidLabels = 100;

int g_closeStatus = EXIT_DONE;

// The list box's texts and the label each stands for: a CWA package
// offers one label under the installed release's text, and the list box
// sorts what it shows, so a position says nothing about the label.
std::map<std::string, std::string> g_offeredLabels;

bool Unattended() { return (gState.options & OPT_NOUSER) != 0; }
bool IsWebAccessPackage() { return GetString(STRR_HOTFIX) == "CWA"; }

std::optional<package::VersionRecord> LoadVersionRecord(const char* operation) {
    auto resource = FindAndLoadRes(1, RES_VERSION);
    if (!resource) {
        MessageBox(gState.mainWindow, GetString(STRR_NO_VERSION_RECORD), GetString(STRR_CAPTION),
                   MB_OK | MB_ICONERROR);
        LogString(STRR_NO_VERSION_RECORD, 0);
        return std::nullopt;
    }
    std::string error;
    auto record = package::ParseVersionRecord(*resource, &error);
    if (!record)
        LogLine(Format("%s: the release record of this package is damaged (%s); the package cannot be used.",
                       operation, error.c_str()),
                0);
    return record;
}

// ---- Disk space --------------------------------------------------------------

// One file system the run writes to, and what it needs there.
struct FileSystemNeed {
    std::optional<std::uint64_t> id;  // nullopt: unknown, the directory stands alone
    std::string dir;                  // the first directory on it, named in the message
    std::uint64_t neededKB = 0;       // the package's own figures
    std::uint64_t peakBytes = 0;      // what the run holds there beyond them
    std::uint64_t TotalKB() const { return neededKB + (peakBytes + 1023) / 1024; }
};

class FileSystemNeeds {
public:
    // The file system of dir, added (named by dir) when it is new.
    FileSystemNeed& Of(const std::string& dir) {
        const std::optional<std::uint64_t> id = IdOf(dir);
        for (FileSystemNeed& need : needs_)
            if (id ? need.id == id : (!need.id && EqualsNoCase(need.dir, dir)))
                return need;
        needs_.push_back({id, dir});
        return needs_.back();
    }
    // Whether a and b are known to share a file system.
    bool Shared(const std::string& a, const std::string& b) {
        const std::optional<std::uint64_t> idA = IdOf(a);
        return idA && idA == IdOf(b);
    }
    const std::vector<FileSystemNeed>& All() const { return needs_; }

private:
    std::optional<std::uint64_t> IdOf(const std::string& dir) {
        auto known = ids_.find(dir);
        if (known == ids_.end()) {
            std::uint64_t id = 0;
            known = ids_.emplace(dir, GetFileSystemId(dir, &id) ? std::optional(id) : std::nullopt).first;
        }
        return known->second;
    }

    std::vector<FileSystemNeed> needs_;  // in the order first met: the program directory's first
    std::map<std::string, std::optional<std::uint64_t>> ids_;
};

// The directory whose file system holds a target of that directory kind.
std::string TargetDirectory(const EntryTarget& target, std::uint32_t dirKind) {
    if (dirKind == package::DIR_DATA)
        return target.dataDir;
    if (dirKind == package::DIR_SYSTEM)
        return gState.systemDir;
    return gState.programDir;
}

// What one entry holds at the run's peak, when the file pass has built
// every entry's new content and the rename pass has not yet put it in
// place:
// - each target's temporary file (UPTMPnnnn.TMP beside it) holds the
//   version being built: the new one in an upgrade, the base one in a
//   revert; which of them is decided after this check, so the larger;
// - a hotfix or fixpack keeps each target's installed version: the first
//   target's in the program directory's backup directory, each further data
//   directory's in its own. A patched file's is a copy; a replaced or
//   removed file's is moved, which takes room only when it comes from
//   another file system.
void AddPeak(const package::FileEntry& entry, std::uint32_t packageKind, FileSystemNeeds& needs) {
    const bool builds = entry.action == package::ACTION_PATCH || entry.action == package::ACTION_REPLACE;
    const bool keepsBackups = packageKind == package::KIND_HOTFIX || packageKind == package::KIND_FIXPACK;
    if (entry.action == package::ACTION_OLDFIX)
        return;
    for (const EntryTarget& target : EntryTargets(entry.name, entry.dirKind)) {
        if (!target.valid)
            continue;
        const std::string dir = TargetDirectory(target, entry.dirKind);
        if (builds)
            needs.Of(dir).peakBytes += std::max(entry.newSize, entry.baseSize);
        if (!keepsBackups)
            continue;
        const std::string backupDir = target.index == 0 ? gState.programDir : dir;
        if (entry.action == package::ACTION_PATCH || !needs.Shared(dir, backupDir))
            needs.Of(backupDir).peakBytes += entry.baseSize;
    }
}

// The package's payload entries; one that cannot be read adds nothing
// here (the file pass stops at it and says so).
void AddPeaks(const package::VersionHeader& header, FileSystemNeeds& needs) {
    const char* type = ResourceTypeName(RES_FILEENTRY);
    for (std::uint32_t id = 1; id <= header.EntriesToProcess(); ++id) {
        const std::optional<ResourceBytes> bytes = FindResource(type, id);
        const std::optional<package::FileEntry> entry =
            bytes ? package::ParseFileEntry(*bytes, nullptr) : std::nullopt;
        if (entry)
            AddPeak(*entry, header.packageKind, needs);
    }
}

// What each file system needs: the program directory's the program space,
// each data directory's the data space (added up when several share one),
// and the program directory's the run's peak besides.
std::vector<FileSystemNeed> FileSystemNeedsOf(const package::VersionHeader& header) {
    FileSystemNeeds needs;
    needs.Of(gState.programDir).neededKB += header.programDiskKB;
    for (const std::string& dir : gState.gpVelorData)
        needs.Of(dir).neededKB += header.dataDiskKB;
    AddPeaks(header, needs);
    return needs.All();
}

// False, with the texts filled, when a file system lacks space.
bool EnoughDiskSpace(const package::VersionHeader& header, std::string& current, std::string& target,
                     std::string* lackingDir) {
    for (const FileSystemNeed& need : FileSystemNeedsOf(header)) {
        std::uint64_t freeBytes = 0;
        if (!GetDiskFreeSpaceEx(need.dir, &freeBytes)) {
            LogLine(Format("Can't get the free space of %s (%ld).", need.dir.c_str(),
                           static_cast<long>(GetLastError())),
                    0);
            freeBytes = 0;
        }
        const std::uint64_t freeKB = freeBytes / 1024;
        if (freeKB < need.TotalKB()) {
            current = Format("%lu", static_cast<unsigned long>(freeKB));
            target = Format("%lu", static_cast<unsigned long>(need.TotalKB()));
            if (lackingDir)
                *lackingDir = need.dir;
            return false;
        }
    }
    return true;
}

// ---- Ends of the identification ----------------------------------------------

// An unattended run that cannot go on ends here instead of waiting for a
// user who is not there.
void EndUnattendedRun(WindowHandle dialog, const std::string& why) {
    LogLine(why, 0);
    const int status = FailureExitStatus();
    NoteStopCause(why, status == EXIT_STOPPED ? "Nothing was changed; the log names each file and release that was "
                                                "checked."
                                              : "The backups are kept: revert, or run the installer again.");
    LogLine(Format("The unattended run stops here (exit status %d).", status), 0);
    EndWizard(dialog, status);
}

void IdentificationFailed(WindowHandle dialog, const char* logText, const std::string& shown) {
    SetDlgItemText(dialog, IDC_STATUS, shown);
    LogLine(logText, 0);
    EnableItem(dialog, IDC_BACK, true);
    SetFocus(Item(dialog, IDC_BACK));
    gState.closeWithoutAsking = 1;
    g_closeStatus = FailureExitStatus();
    if (Unattended())
        EndUnattendedRun(dialog, shown);
}

// The installed files that are neither of the versions a patch knows,
// found by the last verification.
std::vector<std::string> g_differingFiles;

// Names them after the message, so that the administrator knows which
// file, and in which directory, stops the run; "" for none.
std::string DifferingFilesText() {
    std::string text;
    for (const std::string& path : g_differingFiles)
        text += Format("\n%s is neither the version this package replaces nor the one it installs.", path.c_str());
    return text;
}

// The release the package was built for, from its title "base -> new".
std::string NeededReleaseText() {
    const std::string& title = GetString(STRR_TITLE);
    const std::size_t arrow = title.find(" -> ");
    if (arrow == std::string::npos)
        return "";
    return Format("\nThis package needs release %s (it upgrades it to %s); %s holds %s.",
                  title.substr(0, arrow).c_str(), title.substr(arrow + 4).c_str(), gState.programDir.c_str(),
                  gState.installedRelease.empty() ? "no release the installer could read"
                                                  : ("release " + gState.installedRelease).c_str());
}

std::string WrongReleaseText() {
    return Format(GetString(26).c_str(), gState.installedRelease.c_str(), gState.programDir.c_str());
}

// ---- The revert-label choice -------------------------------------------------

void OfferLabel(WindowHandle dialog, std::size_t index, const std::string& current) {
    const std::string& label = gState.gpcanFixLabels[index];
    std::string text = label;
    if (IsWebAccessPackage()) {
        if (label == GetString(STRR_NEW_LABEL)) {
            gState.baseLabelIndex = static_cast<int>(index);
            return;
        }
        if (label == current)
            text = gState.installedRelease;
    }
    WindowHandle list = Item(dialog, IDC_REVERT_LABELS);
    // The list box's own prefix search, without regard to case.
    if (text.empty() || SendMessage(list, LB_FINDSTRING, static_cast<WPARAM>(-1), TextParam(text.c_str())) != LB_ERR)
        return;
    SendMessage(list, LB_ADDSTRING, 0, TextParam(text.c_str()));
    g_offeredLabels.emplace(text, label);
}

bool IsPrefixOf(const std::string& prefix, const std::string& text) {
    return !prefix.empty() && text.starts_with(prefix);
}

// Unattended: the label given on the command line, or the only one there
// is. True when one was taken.
bool TakeRevertLabel(std::size_t index, const std::string& current, std::string& validLabels) {
    const std::string& label = gState.gpcanFixLabels[index];
    if (IsWebAccessPackage() && IsPrefixOf(gState.revertLabel, gState.installedRelease))
        gState.revertLabel = current;
    if (IsPrefixOf(gState.revertLabel, label) || gState.labelCount == 1) {
        gState.revertLabel = label;
        LogLine(Format("Revert label %s ", gState.revertLabel.c_str()), 0);
        return true;
    }
    LogLine(Format("Valid label %s ", validLabels.c_str()), 0);
    if (validLabels.size() + label.size() + 1 < kMaxValidLabels)
        validLabels += label + " ";
    return false;
}

// Unattended, no label could be taken. Returns false when the run ended.
bool ReportNoRevertLabel(WindowHandle dialog, const std::string& validLabels) {
    std::string why;
    if (!gState.revertLabel.empty()) {
        why = Format(GetString(46).c_str(), gState.revertLabel.c_str());
    } else if (validLabels == ":") {
        ShowWindow(dialog, SW_HIDE);
        MessageBox(dialog, GetString(45), GetString(STRR_CAPTION), MB_OK | MB_ICONERROR);
        why = GetString(45);
    } else {
        why = GetString(47);
    }
    ShowItems(dialog, {IDC_STATUS}, false);
    SetDlgItemText(dialog, IDC_HEADING, why);
    ShowItems(dialog, {IDC_HEADING}, true);
    ShowWindow(gState.fileGauge, SW_HIDE);
    if (validLabels != ":")
        why += Format("\nValid labels%s; run again with revert and one of them.", validLabels.c_str());
    g_closeStatus = FailureExitStatus();
    EndUnattendedRun(dialog, why);
    return false;
}

}  // namespace

bool ChooseRevertLabel(WindowHandle dialog, const std::string& current) {
    SetDlgItemText(dialog, IDC_REVERT_PROMPT, GetString(44));
    ShowItems(dialog, {IDC_REVERT_PROMPT}, true);
    SendMessage(Item(dialog, IDC_REVERT_LABELS), LB_RESETCONTENT, 0, 0);
    g_offeredLabels.clear();
    std::string validLabels = ":";
    bool taken = false;
    for (std::size_t i = 0; i < gState.gpcanFixLabels.size() && !taken; ++i) {
        LogLine(Format("gpcanFixLabels[i] : %s ", gState.gpcanFixLabels[i].c_str()), 0);
        if (Unattended() && TakeRevertLabel(i, current, validLabels)) {
            taken = true;
            break;
        }
        OfferLabel(dialog, i, current);
    }
    if (Unattended() && !taken)
        return ReportNoRevertLabel(dialog, validLabels);
    ShowItems(dialog, {IDC_REVERT_LABELS}, true);
    EnableItem(dialog, IDC_REVERT_LABELS, true);
    EnableItem(dialog, IDC_NEXT, false);
    EnableItem(dialog, IDC_BACK, true);
    SetFocus(Item(dialog, IDC_REVERT_LABELS));
    return true;
}

namespace {

// ---- The outcome once the files are verified ---------------------------------

void ShowUpgradeIdentified(WindowHandle dialog, const std::string& current, const std::string& target) {
    if (gState.packageKind == 0) {
        SetDlgItemText(dialog, IDC_STATUS,
                       Format(GetString(24).c_str(), LabelName(current).c_str(), LabelName(target).c_str()));
        LogLine(Format("Verified %s.", current.c_str()), 0);
        return;
    }
    const std::string newRelease =
        IsWebAccessPackage() ? JoinLabels(gState.installedRelease, target) : LabelName(target);
    SetDlgItemText(dialog, IDC_STATUS,
                   Format(GetString(24).c_str(), LabelName(gState.installedRelease).c_str(), newRelease.c_str()));
    LogLine(Format("Verified %s.", gState.installedRelease.c_str()), 0);
}

// A revert asked for unattended, of a package that is not installed yet:
// interactively the user may upgrade instead; unattended the run ends.
bool RevertAskedButUpgradeFound(WindowHandle dialog, const std::string& target) {
    // The upgrade this revert would take out was cut short and has been
    // taken back already: the installation is where the revert would take it.
    if (gState.interruptedUpgradeTakenBack && !gState.revertLabel.empty() &&
        gState.installedRelease.starts_with(gState.revertLabel)) {
        LogLine(Format("The interrupted upgrade was taken back: the installation is at %s, as the revert asks.",
                       gState.installedRelease.c_str()),
                0);
        g_closeStatus = EXIT_DONE;
        if (Unattended())
            EndWizard(dialog, EXIT_DONE);
        return false;
    }
    const std::string text = Format(GetString(48).c_str(), target.c_str());
    SetDlgItemText(dialog, IDC_HEADING, text);
    ShowItems(dialog, {IDC_STATUS}, false);
    ShowItems(dialog, {IDC_HEADING}, true);
    LogLine(Format("Verified %s.", gState.installedRelease.c_str()), 0);
    g_closeStatus = FailureExitStatus();
    EndUnattendedRun(dialog, text);
    return false;
}

// False when the identification stopped here.
bool ShowRevertIdentified(WindowHandle dialog, const std::string& current, const std::string& target) {
    if (gState.packageKind == 0) {
        SetDlgItemText(dialog, IDC_STATUS,
                       Format(GetString(25).c_str(), LabelName(target).c_str(), LabelName(current).c_str()));
        LogLine(Format("Verified %s.", target.c_str()), 0);
        return true;
    }
    if (GetString(STRR_HOTFIX) == "Custom Fix") {
        SetDlgItemText(dialog, IDC_STATUS,
                       Format(GetString(25).c_str(), LabelName(target).c_str(),
                              LabelName(gState.installedRelease).c_str()));
        gState.revertLabel = gState.installedRelease;
        gState.backupDir = GetString(STRR_STRINGS_FILE).find("jvmsr") != std::string::npos
                               ? Format("%s\\%s", gState.programDir.c_str(), "jvm_backup")
                               : LabelToDirName(gState.revertLabel);
        const std::string text = Format("Backup directory for custom fix:%s", gState.backupDir.c_str());
        LogLine(text, 0);
        SetDlgItemText(dialog, IDC_STATUS, text);
        LogLine(Format("Verified %s.", target.c_str()), 0);
        if (Unattended()) {
            PostCommand(dialog, IDC_NEXT);
        } else {
            EnableItem(dialog, IDC_NEXT, true);
            SetFocus(Item(dialog, IDC_NEXT));
        }
        return false;
    }
    if (gState.labelCount == 0) {
        LogLine("Can't find valid labels", 0);
        SetDlgItemText(dialog, IDC_STATUS, GetString(45));
        LogLine("Unable to identify release.", 0);
        EnableItem(dialog, IDC_CLOSE, true);
        EnableItem(dialog, IDC_NEXT, false);
        SetFocus(Item(dialog, IDC_CLOSE));
        gState.closeWithoutAsking = 1;
        g_closeStatus = FailureExitStatus();
        if (Unattended())
            EndUnattendedRun(dialog, GetString(45));
        return false;
    }
    if (!ChooseRevertLabel(dialog, current))
        return false;
    ShowWindow(gState.fileGauge, SW_SHOW);
    return true;
}

void Identify(WindowHandle dialog) {
    ShowItems(dialog, {IDC_STATUS}, true);
    // The directories confirmed on the page before may not be the ones the
    // start-up checked; identifying runs a tool there and writes its answer.
    if (!InstallationDirectoriesTrusted()) {
        g_closeStatus = FailureExitStatus();
        EndWizard(dialog, g_closeStatus);
        return;
    }
    std::string current, target, lackingDir;
    const int identified = IdentifyInstallation(current, target, &lackingDir);
    if (identified == IDENTIFY_STOP) {
        g_closeStatus = FailureExitStatus();
        LogLine("The installed release could not be read; the installer stops.", 0);
        EndWizard(dialog, g_closeStatus);
        return;
    }
    if (identified == IDENTIFY_NO_SPACE) {
        IdentificationFailed(
            dialog, "Unable to identify release.",
            Format(GetString(33).c_str(), lackingDir.c_str(), target.c_str(), current.c_str()));
        return;
    }
    if (identified != IDENTIFY_UPGRADE && identified != IDENTIFY_REVERT) {
        IdentificationFailed(dialog, "Unable to identify release.", WrongReleaseText() + NeededReleaseText());
        return;
    }
    LogLine(Format("Identified %s.",
                   LabelName(identified == IDENTIFY_UPGRADE ? gState.installedRelease : target).c_str()),
            0);
    FileProgress().SetPos(0);
    PumpMessages();
    ShowWindow(gState.fileGauge, SW_SHOW);
    g_differingFiles.clear();
    const int verified = VerifyVelorVersion();
    ShowItems(dialog, {IDC_STATUS}, true);
    if (verified != 2) {
        ShowWindow(gState.fileGauge, SW_HIDE);
        IdentificationFailed(dialog, "Unable to verify release.", WrongReleaseText() + DifferingFilesText());
        return;
    }
    if (gState.mode == MODE_UPGRADE) {
        const bool revertAsked = (gState.options & OPT_NOUSER) && (gState.options & OPT_REVERT);
        if (gState.packageKind > 0 && revertAsked) {
            RevertAskedButUpgradeFound(dialog, target);
            return;
        }
        ShowUpgradeIdentified(dialog, current, target);
    } else if (!ShowRevertIdentified(dialog, current, target)) {
        return;
    }
    if (gState.packageKind == 0 || gState.mode == MODE_UPGRADE) {
        EnableItem(dialog, IDC_BACK, true);
        EnableItem(dialog, IDC_NEXT, true);
        // Next lost the focus while it was disabled: it is what the page asks for.
        if (!GetFocus())
            SetFocus(Item(dialog, IDC_NEXT));
    }
    if (Unattended()) {
        if (gState.packageKind > 0 && gState.mode == MODE_REVERT)
            gState.backupDir = LabelToDirName(gState.revertLabel);
        PostCommand(dialog, IDC_NEXT);
    }
}

}  // namespace

int IdentifyInstallation(std::string& current, std::string& target, std::string* lackingDir) {
    auto record = LoadVersionRecord("IdentifyInstallation");
    if (!record)
        return IDENTIFY_NO_RECORD;
    if (!EnoughDiskSpace(record->header, current, target, lackingDir))
        return IDENTIFY_NO_SPACE;
    current = record->header.baseLabel.substr(0, package::kLabelSize);
    target = record->header.newLabel.substr(0, package::kLabelSize);
    TrimLabel(current);
    TrimLabel(target);
    gState.releaseEntryCount = record->header.releaseCount;
    gState.packageKind = static_cast<int>(record->header.packageKind);
    gState.mode = DetermineMode(*record, current, target);
    if (gState.mode == MODE_STOP)
        return IDENTIFY_STOP;
    SetWizardText(IDC_STATUS, GetString(23));
    if (gState.mode == MODE_UPGRADE)
        return IDENTIFY_UPGRADE;
    if (gState.mode == MODE_REVERT)
        return IDENTIFY_REVERT;
    return IDENTIFY_UNKNOWN_RELEASE;
}

int VerifyVelorVersion() {
    LogLine("Entered VerifyVelorVersion()", 0);
    auto record = LoadVersionRecord("VerifyVelorVersion");
    if (!record)
        return 0;
    gState.releaseEntryCount = record->header.releaseCount;
    const int verified = VerifyInstalledFiles(record->files, &g_differingFiles);
    LogLine("Exiting VerifyVelorVersion()", 0);
    return verified;
}

void OnIdentify(WindowHandle dialog) {
    g_closeStatus = EXIT_DONE;
    SetCursor(Cursor::Wait);
    Identify(dialog);
    SetCursor(Cursor::Arrow);
}

void OnRevertLabelSelected(WindowHandle dialog) {
    WindowHandle list = Item(dialog, IDC_REVERT_LABELS);
    const int selected = static_cast<int>(SendMessage(list, LB_GETCURSEL, 0, 0));
    std::string text;
    if (selected != LB_ERR)
        SendMessage(list, LB_GETTEXT, static_cast<WPARAM>(selected), OutParam(&text));
    auto offered = g_offeredLabels.find(text);
    gState.revertLabel = offered != g_offeredLabels.end() ? offered->second : text;
    LogLine(Format("Selected Label to revert to: %s", gState.revertLabel.c_str()), 1);
    if (gState.packageKind != 0)
        gState.backupDir = LabelToDirName(gState.revertLabel);
    const std::string& tag = GetString(STRR_HOTFIX);
    const int order = tag.compare("Custom Fix");
    LogLine(Format("gpStrings[STRR_HOTFIX] = %s; strcmp %d", tag.c_str(), order < 0 ? -1 : order > 0 ? 1 : 0), 1);
    ShowItems(dialog, {IDC_HEADING, IDC_REVERT_PROMPT, IDC_REVERT_LABELS}, false);
    if (!gState.revertLabel.empty()) {
        // The page says what Next will do, with the release it gives back.
        SetDlgItemText(dialog, IDC_STATUS,
                       Format(GetString(25).c_str(), LabelName(gState.installedRelease).c_str(),
                              LabelName(gState.revertLabel).c_str()));
        EnableItem(dialog, IDC_NEXT, true);
        SetFocus(Item(dialog, IDC_NEXT));
    } else {
        LogLine("Selected revert label has zero length", 1);
        EnableItem(dialog, IDC_NEXT, false);
        EnableItem(dialog, IDC_BACK, true);
    }
}

int CloseStatus() { return g_closeStatus; }
void SetCloseStatus(int status) { g_closeStatus = status; }

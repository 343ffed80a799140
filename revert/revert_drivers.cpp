#include "revert/revert_drivers.h"

#include <algorithm>

#include "base/format.h"
#include "fileops/utils.h"
#include "log/stop_cause.h"
#include "log/upgrade_log.h"
#include "package/labels.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/msgbox.h"
#include "platform/profile.h"
#include "records/patch_record.h"
#include "records/product_ini.h"
#include "records/release_strings.h"
#include "revert/restore_files.h"
#include "state/installer_state.h"
#include "state/run_view.h"

namespace {

constexpr const char* kReportName = "baserev_detail.txt";

std::string Path(const std::string& dir, const char* name) { return Format("%s\\%s", dir.c_str(), name); }

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

long LastError() { return static_cast<long>(platform::GetLastError()); }

// The release the package returns to: the label given for a hotfix or a
// fixpack, else the release the package's strings name.
std::string TargetRelease(const std::string& label) {
    if (gState.packageKind != 0)
        return label;
    return GetString(STRR_HOTFIX) == "Custom Fix" ? GetString(STRR_TITLE) : GetString(STRR_RELEASE_TEXT);
}

// Where text's compact name ends for the comparison: at a marker found
// after its first character, else at its end.
std::size_t ComparedLength(std::string_view text, std::initializer_list<std::string_view> markers) {
    for (std::string_view marker : markers) {
        std::size_t pos = text.find(marker);
        if (pos != std::string_view::npos && pos > 0)
            return pos;
    }
    return text.size();
}

// Compact names a (installed) and b (target) name one release. A CWA
// package ignores its "_CWA" suffix and the installed release's hotfix
// part, unless a CWA fix is installed.
bool AlreadyAtRelease(const std::string& a, const std::string& b) {
    const bool cwa = GetString(STRR_HOTFIX) == "CWA";
    std::size_t la = a.size(), lb = b.size();
    if (cwa) {
        lb = ComparedLength(b, {"_CWA"});
        la = ComparedLength(a, {"HF", "_CWA"});
    }
    const std::size_t length = std::max(la, lb);
    // As a bounded string comparison: a name shorter than length differs
    // from a longer one.
    const bool same = a.substr(0, std::min(length, a.size())) == b.substr(0, std::min(length, b.size()));
    return same && (!cwa || gState.cwaFixLabel.empty());
}

// The installation is at the target already: its installed files are
// checked against what the installed release recorded.
// The report is written in the run's private directory and comes into the
// working directory only when it has something to say, so that a run
// killed while checking leaves nothing in the installation.
std::string ReportDraft() {
    return gState.toolDir.empty() ? Format(".%s.part", kReportName) : Path(gState.toolDir, kReportName);
}

int CheckInstalledRelease() {
    View().ShowStatus("Verifying backup information");
    const std::string draft = ReportDraft();
    platform::File report = platform::File::Open(draft, platform::OpenMode::CreateTruncate);
    if (!report) {
        View().Ask(
            Format("Can't write patch information to a file rev_detail.txt: error %d", static_cast<int>(LastError())),
            "Error", platform::MB_OK);
        return 0;
    }
    if (CheckInstalledFiles(gState.installedRelease, report) == 0) {
        LogLine(Format("Release version in vstrings.dll: %s doesn't correspond to the installed files",
                       gState.installedRelease.c_str()),
                0);
        report.Close();
        (void)platform::DeleteOwnFile(kReportName);
        if (!platform::MoveFile(draft, kReportName))
            LogLine(Format("RestoreBaseRelease: Couldn't write %s (%ld)", kReportName, LastError()), 0);
        return 0;
    }
    report.Close();
    if (!platform::DeleteOwnFile(draft))
        LogLine(Format("RestoreBaseRelease: Couldn't delete %s (%ld)", draft.c_str(), LastError()), 0);
    return 1;
}

// The fixpack number in a compact name: the decimal number after its first
// "FP", 0 without one.
long FixpackNumber(std::string_view name) {
    std::size_t pos = name.find("FP");
    if (pos == std::string_view::npos)
        return 0;
    long number = 0;
    for (std::size_t i = pos + 2; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i)
        number = std::min(number * 10 + (name[i] - '0'), 1000000000L);  // no name holds a larger one
    return number;
}

// A hotfix for another fixpack level than the installed one takes the
// installed fixpack out: the user is asked first. False when the answer
// is No. Mode determination takes the fix out before it has set the mode,
// so only a revert (mode 2) is not asked.
bool FixpackRevertAccepted(const std::string& installed, const std::string& target) {
    if (gState.packageKind != 1 || gState.mode == 2 || FixpackNumber(installed) == FixpackNumber(target))
        return true;
    const int answer = View().Ask(
        Format("Warning! Installing Hotfix %s will revert Fixpack %s already installed.\n\nAre you sure you want to "
               "continue?",
               target.c_str(), installed.c_str()),
        "Warning! Action will revert Fixpack!", platform::MB_YESNO);
    return answer == platform::IDYES;
}

bool RestoreStringsFile(const std::string& backup) {
    const std::string& stringsFile = GetString(STRR_STRINGS_FILE);
    if (CopyFiles(backup, stringsFile))
        return true;
    LogLine(Format("RestoreBaseRelease: %s could not be restored from %s", stringsFile.c_str(), backup.c_str()), 1);
    return false;
}

// The release strings of the target: the library kept in its backup
// directory, stamped with the target's label for a hotfix or fixpack.
bool RestoreReleaseStrings(const std::string& dir, const std::string& target) {
    const std::string keptLibrary = Path(dir, "vstrings.dll");
    if (gState.packageKind == 0)
        return !FileExists(keptLibrary) || RestoreStringsFile(keptLibrary);
    // A release left by a hotfix keeps no library of its own (only a
    // fixpack saves one); the stamp below then gives the library its label.
    if (gState.packageKind == 2 && FileExists(keptLibrary) && !RestoreStringsFile(keptLibrary))
        return false;
    if (GetString(STRR_HOTFIX) == "VSD" || Contains(GetString(STRR_TITLE), "CWA"))
        return true;
    return UpdateVstrings64(2, target, 1) != 0;
}

// A fixpack's patch record file comes back from its copy; one that cannot
// is removed rather than left describing the fixpack.
bool RestorePatchRecord(const std::string& dir) {
    const std::string copy = Path(dir, "PATCH_INI.BCK");
    if (!FileExists(copy))
        return true;
    const std::string patchIni = Path(gState.programDir, "PATCH.INI");
    if (RestoreVelorIni(patchIni, copy))
        return true;
    LogLine(Format("RestoreFiles: Patch.ini could not be restored from the backup %s : removing", copy.c_str()), 1);
    if (platform::DeleteFile(patchIni) || platform::GetLastError() == platform::ERR_FILE_NOT_FOUND)
        return true;
    LogLine(Format("RestoreBaseRelease: Couldn't remove %s (%ld)", patchIni.c_str(), LastError()), 1);
    return false;
}

// Puts one product ini back from its copy and records the release left.
bool RestoreProductIni(const std::string& ini, const std::string& copy) {
    if (!RestoreVelorIni(ini, copy))
        LogLine(Format("RestoreBadFixpack: Velor.ini could not be restored from the backup %s", copy.c_str()), 1);
    if (platform::WritePrivateProfileString("Velor", "CFP_LP_PREV", gState.installedRelease, ini))
        return true;
    LogLine(Format("Writing CFP_LP_PREV value to  Velor.ini error: %d", static_cast<int>(LastError())), 1);
    return false;
}

}  // namespace

int RestoreBaseRelease(const std::string& label, const std::string&, TakeOut takeOut) {
    const std::string target = TargetRelease(label);
    View().ShowStatus(Format("Checking backup for %s", LabelName(target).c_str()));

    const std::string installed = LabelToDirName(gState.installedRelease);
    const std::string compactTarget = LabelToDirName(target);
    if (AlreadyAtRelease(installed, compactTarget))
        return CheckInstalledRelease();

    const std::string dir = Path(gState.programDir, compactTarget.c_str());
    if (!DirExists(dir)) {
        LogLine(Format("No backup found for %s - can't restore to the base revision", gState.installedRelease.c_str()),
                0);
        return 0;
    }
    int verdict = VerifyFixChecksums(target);
    if (verdict == 0 && (gState.options & OPT_FORCE))
        verdict = -1;
    if (verdict == 0 || !FixpackRevertAccepted(installed, compactTarget)) {
        LogLine("Backup is incomplete or failed checksum", 0);
        NoteStopCause(Format("The backup of %s is incomplete or fails its checksum.",
                             LabelName(target).c_str()),
                      "Bring the backup directory back, or run again with force to revert what is there.");
        return 0;
    }
    if (takeOut == TakeOut::BeforeUpgrade && !BeginTakeOut(target))
        return 0;
    if (!RestoreFiles(target)) {
        LogLine("Couldn't restore the base release", 0);
        return 0;
    }
    if (!RestoreReleaseStrings(dir, target))
        return 0;
    if (gState.packageKind == 2 && !RestorePatchRecord(dir))
        return 0;
    return 1;
}

int RestoreBadFixpack() {
    const std::string dirName = LabelToDirName(gState.revertLabel);
    const std::string patchCopy = Path(dirName, "PATCH_INI.BCK");
    const std::string patchIni = Path(gState.programDir, "PATCH.INI");

    const std::size_t dataDirs =
        std::min(gState.gpVelorData.size(), static_cast<std::size_t>(std::max(gState.giPartitions, 0)));
    if (dataDirs > 1) {
        for (std::size_t i = 0; i < dataDirs; ++i) {
            const std::string& dataDir = gState.gpVelorData[i];
            if (!RestoreProductIni(Path(dataDir, "VELOR.INI"), Format("%s\\%s\\%s", dataDir.c_str(), dirName.c_str(), "VELOR_INI.BCK")))
                return 0;
        }
    } else {
        const std::string copy = Path(dirName, "VELOR_INI.BCK");
        if (FileExists(copy) && !RestoreProductIni(Path(gState.programDir, "VELOR.INI"), copy))
            return 0;
    }
    if (FileExists(patchCopy) && !RestoreVelorIni(patchIni, patchCopy))
        LogLine(Format("RestoreBadFixpack: Patch.ini could not be restored from the backup %s", patchCopy.c_str()), 1);

    if (!RestoreFiles(gState.revertLabel)) {
        LogLine(Format("Couldn't restore %s", gState.revertLabel.c_str()), 0);
        return 0;
    }
    return UpdateVstrings64(2, gState.revertLabel, 1) ? 1 : 0;
}

#include "identify/mode.h"

#include <algorithm>

#include "base/format.h"
#include "fileops/utils.h"
#include "identify/backup_verification.h"
#include "identify/release_identification.h"
#include "identify/report_files.h"
#include "identify/version_numbers.h"
#include "log/upgrade_log.h"
#include "package/checksum.h"
#include "package/labels.h"
#include "platform/files.h"
#include "platform/system.h"
#include "revert/revert_drivers.h"
#include "state/installer_state.h"

namespace {

constexpr const char* kJvmBackup = "jvm_backup";

struct Version {
    int n[4] = {};
    std::string Text() const { return Format("%d.%d.%d.%d", n[0], n[1], n[2], n[3]); }
    bool SameRelease(const Version& o) const { return n[0] == o.n[0] && n[1] == o.n[1] && n[2] == o.n[2]; }
};

bool Stx9Set() { return platform::GetEnvironmentVariable("STX9").has_value(); }

std::string InProgramDir(std::string_view name) {
    return Format("%s\\%s", gState.programDir.c_str(), std::string(name).c_str());
}

// Texts compared as the C library compares them: byte by byte, so that
// 9.0.1.10 sorts before 9.0.1.9.
int CompareTexts(const std::string& a, const std::string& b) { return a.compare(b); }

// strncmp over n bytes of two texts.
int CompareTextsOver(const std::string& a, const std::string& b, std::size_t n) {
    return a.substr(0, std::min(n, a.size())).compare(b.substr(0, std::min(n, b.size())));
}

// The package's own version: string 0 after its first ':' (the whole text
// without one), dotted or comma form.
bool NewPackageVersion(Version& v) {
    const std::string& title = GetString(STRR_TITLE);
    std::size_t colon = title.find(':');
    std::string text = colon == std::string::npos ? title : title.substr(colon + 1);
    return ParseDottedVersion(text, &v.n[0], &v.n[1], &v.n[2], &v.n[3]) ||
           ParseCommaVersion(text, &v.n[0], &v.n[1], &v.n[2], &v.n[3]);
}

// The installed binary's version. A binary whose numbers cannot be read
// cannot be compared: the package is refused, with the file named.
bool InstalledBinaryVersion(const std::string& path, Version& v) {
    if (GetFileVersionNumbers(path, &v.n[0], &v.n[1], &v.n[2], &v.n[3]))
        return true;
    LogLine(Format("DetermineMode: the version of %s cannot be read; this fix is not applied.", path.c_str()), 0);
    return false;
}

// The installation is taken back to the package's base release. The
// upgrade that follows keeps its backups in the base release's directory,
// whatever the revert left in backupDir.
//
// An unattended run that was asked to revert this package ends as soon as
// it finds the package not installed; taking another fix out first would
// change the installation for a run that stops, and leave that fix's
// records behind. The upgrade it would lead to is reported instead.
int TakeBackToBase(const std::string& baseLabel, const std::string& newLabel) {
    const bool unattendedRevert = (gState.options & OPT_NOUSER) && (gState.options & OPT_REVERT);
    if (gState.packageKind > 0 && unattendedRevert) {
        LogLine(Format("DetermineMode: a revert was asked for; %s is left installed, not taken back to %s.",
                       gState.installedRelease.c_str(), baseLabel.c_str()),
                0);
        return 1;
    }
    int restored = RestoreBaseRelease(baseLabel, newLabel, TakeOut::BeforeUpgrade);
    if (restored)
        gState.backupDir = InProgramDir(LabelToDirName(baseLabel));
    return restored;
}

// The component version in a label: the number right after "CWA" and the
// number after the next '.'; false when either is missing.
bool ComponentVersion(const std::string& text, int* major, int* minor) {
    std::size_t at = text.find("CWA");
    if (at == std::string::npos)
        return false;
    std::size_t dot = text.find('.', at + 3);
    if (dot == std::string::npos)
        return false;
    *major = ReadNumber(std::string_view(text).substr(at + 3));
    *minor = ReadNumber(std::string_view(text).substr(dot + 1));
    return true;
}

int CommonEnd(const std::string& baseLabel, const std::string& newLabel) {
    if (gState.installedRelease.starts_with(newLabel) ||
        LabelToDirName(gState.installedRelease) == LabelToDirName(newLabel))
        return MODE_REVERT;
    LogLine(Format("REVERT: Current version  %s is not equal to new version: %s", gState.installedRelease.c_str(),
                   newLabel.c_str()),
            0);
    gState.backupDir = InProgramDir(LabelToDirName(baseLabel));
    LogLine(Format("Backup directory: %s", gState.backupDir.c_str()), 0);
    if (TakeBackToBase(baseLabel, newLabel))
        return MODE_UPGRADE;
    LogLine("RestoreBaseRelease didn't work as expected", 0);
    return MODE_REFUSE;
}

int WebAccessMode(const std::string& baseLabel, const std::string& newLabel) {
    (void)ReportInstalledFixes();
    gState.cwaFixLabel.clear();
    for (const std::string& label : gState.gpcanFixLabels)
        if (label.find("CWA") != std::string::npos)
            gState.cwaFixLabel = label;
    if (gState.cwaFixLabel.empty())
        return CommonEnd(baseLabel, newLabel);
    int installedMajor, installedMinor, newMajor, newMinor;
    if (!ComponentVersion(gState.cwaFixLabel, &installedMajor, &installedMinor) ||
        !ComponentVersion(GetString(STRR_NEW_LABEL), &newMajor, &newMinor))
        return MODE_REFUSE;
    if (installedMajor == newMajor && installedMinor == newMinor)
        return MODE_REVERT;
    return CommonEnd(baseLabel, newLabel);
}

int DiagnosticsToolMode(const std::string& baseLabel) {
    Version next, installed;
    if (!NewPackageVersion(next))
        return MODE_REFUSE;
    if (!InstalledBinaryVersion(InProgramDir("vsd.exe"), installed))
        return MODE_REFUSE;
    const std::string newText = next.Text(), installedText = installed.Text();
    if (newText == installedText) {
        LogLine(Format("current VSD version:%s is the same as the new one %s: REVERT", installedText.c_str(),
                       newText.c_str()),
                0);
        return MODE_REVERT;
    }
    gState.backupDir = InProgramDir(LabelToDirName(baseLabel));
    int r1, r2, r3;
    if (!next.SameRelease(installed) &&
        GetProductVersionNumbers(InProgramDir(GetString(STRR_STRINGS_FILE)), &r1, &r2, &r3) &&
        !(next.n[0] == r1 && next.n[1] == r2 && next.n[2] >= r3 && next.n[2] <= r3 + 10))
        LogLine(Format("new VSD version:%s was built for a different release. Your current release is : %d.%d.%d",
                       newText.c_str(), r1, r2, r3),
                1);
    return CompareTexts(newText, installedText) < 0 ? MODE_REVERT : MODE_UPGRADE;
}

// The bound after key in the release text: `length` characters from the
// digit that ends the key, or the rest of the text (npos).
std::optional<std::string> TargetBound(const std::string& releaseText, const std::string& key, std::size_t length) {
    std::size_t at = releaseText.find(key);
    if (at == std::string::npos)
        return std::nullopt;
    return releaseText.substr(at + key.size() - 1, length);
}

// The targeted range of a custom fix for major release 6 or 7; nullopt
// when no bound decides.
std::optional<int> TargetedRangeMode(int r1, int r2, int r3) {
    if (r1 != 6 && r1 != 7)
        return std::nullopt;
    const std::string& releaseText = GetString(STRR_RELEASE_TEXT);
    std::optional<std::string> maximum = TargetBound(releaseText, Format("Maximum:%d", r1), 6);
    std::optional<std::string> minimum = TargetBound(releaseText, Format("Minimum:%d", r1), std::string::npos);
    if (maximum)
        LogLine(Format("Max version: %s", maximum->c_str()), 1);
    if (minimum)
        LogLine(Format("Min version: %s", minimum->c_str()), 1);
    const std::string current = Format("%d.%d.%02d", r1, r2, r3);
    if (maximum) {
        if (CompareTextsOver(*maximum, current, std::min(maximum->size(), current.size())) >= 0) {
            LogLine(Format("Maximum targeted Corvan version %s is the same or more than the current one %s",
                           maximum->c_str(), current.c_str()),
                    1);
            return MODE_UPGRADE;
        }
        LogLine(Format("Maximum targeted Corvan version %s less than %s: this custom fix doesn't apply",
                       maximum->c_str(), current.c_str()),
                1);
        if (!Stx9Set())
            return MODE_REFUSE;
    }
    if (minimum) {
        if (CompareTextsOver(*minimum, current, std::min(minimum->size(), current.size())) <= 0) {
            LogLine(Format("%s less or more than the current one %s", minimum->c_str(), current.c_str()), 1);
            return MODE_UPGRADE;
        }
        LogLine(Format("Minimum targeted version %s more than the current one %s: this custom fix doesn't apply",
                       minimum->c_str(), current.c_str()),
                1);
        if (!Stx9Set())
            return MODE_REFUSE;
    }
    return std::nullopt;
}

int CustomFixMode(const std::string& baseLabel, std::string& newLabel) {
    Version next, installed;
    if (!NewPackageVersion(next))
        return MODE_REFUSE;
    const std::string newText = next.Text();
    const std::string target = InProgramDir(GetString(STRR_STRINGS_FILE));
    if (target.find("jvmsr") != std::string::npos) {
        gState.backupDir = InProgramDir(kJvmBackup);
        return FileExists(target) ? MODE_REVERT : MODE_UPGRADE;
    }
    if (!InstalledBinaryVersion(target, installed))
        return MODE_REFUSE;
    const std::string installedText = installed.Text();
    if (installedText == newText) {
        LogLine(Format("current Custom version:%s is the same as the new one %s: REVERT", installedText.c_str(),
                       newText.c_str()),
                0);
        newLabel = Format("Custom Fix: %s", installedText.c_str());
        return MODE_REVERT;
    }
    gState.backupDir = InProgramDir(LabelToDirName(baseLabel));
    newLabel = Format("Custom fix %s", newText.c_str());
    LogLine(Format("STR_RELEASE_TEXT: %s", GetString(STRR_RELEASE_TEXT).c_str()), 1);

    int r1, r2, r3;
    if (GetProductVersionNumbers(InProgramDir("vstrings.dll"), &r1, &r2, &r3)) {
        if (r1 != next.n[0]) {
            LogLine(Format("new Custom version:%s was built for a different release. Your current release is : "
                           "%d.%d.%d",
                           newText.c_str(), r1, r2, r3),
                    1);
            return MODE_REFUSE;
        }
        if (std::optional<int> decided = TargetedRangeMode(r1, r2, r3))
            return *decided;
    }
    if (CompareTexts(newText, installedText) > 0)
        return MODE_UPGRADE;
    return Stx9Set() ? MODE_UPGRADE : MODE_REFUSE;
}

int PlainMode(const package::VersionRecord& record, std::uint32_t stringsChecksum, const std::string& baseLabel,
              const std::string& newLabel) {
    // The entries of the new release itself name what the upgrade installs;
    // only the releases the package comes from make it an upgrade.
    for (package::ReleaseEntry entry : record.releases) {
        TrimLabel(entry.label);
        if (entry.checksum == stringsChecksum && entry.label != newLabel)
            return MODE_UPGRADE;
    }
    if (stringsChecksum == record.header.stringsChecksum)
        return MODE_REVERT;
    if (!TakeBackToBase(baseLabel, newLabel))
        LogLine("RestoreBaseRelease didn't work as expected", 0);
    return MODE_UPGRADE;
}

// The checksum of the installed release-strings file; nullopt when it
// cannot be opened (logged).
std::optional<std::uint32_t> StringsFileChecksum() {
    const std::string& name = GetString(STRR_STRINGS_FILE);
    platform::File file = platform::File::Open(name, platform::OpenMode::Read);
    if (!file) {
        LogLine(Format("Can't open %s", name.c_str()), 0);
        return std::nullopt;
    }
    return FileChecksum(&file);
}

}  // namespace

int DetermineMode(package::VersionRecord& record, const std::string& baseLabel, std::string& newLabel) {
    const std::string& tag = GetString(STRR_HOTFIX);
    if (tag != "VSD" && !LoadCurrentVelorVersion64("read"))
        return MODE_STOP;
    LogLine(Format("DetermineMode: destination version  %s", newLabel.c_str()), 0);
    gState.labelCount = 0;
    gState.gpcanFixLabels.clear();

    std::optional<std::uint32_t> stringsChecksum = StringsFileChecksum();
    if (!stringsChecksum) {
        gState.backupDir = InProgramDir(kJvmBackup);
        return MODE_UPGRADE;
    }
    if (gState.packageKind == 0)
        return PlainMode(record, *stringsChecksum, baseLabel, newLabel);

    const bool found = VerifyLabels(record, newLabel) != 0;
    if (found && tag != "VSD" && tag != "Custom Fix" && tag != "CWA") {
        if (!TakeBackToBase(baseLabel, newLabel))
            LogLine(Format("File %s failed checksum. (Found %#lx, Expected %#lx)",
                           GetString(STRR_STRINGS_FILE).c_str(), static_cast<unsigned long>(*stringsChecksum), 0ul),
                    0);
        return MODE_UPGRADE;
    }
    if (tag == "CWA")
        return WebAccessMode(baseLabel, newLabel);
    if (tag == "VSD")
        return DiagnosticsToolMode(baseLabel);
    if (tag == "Custom Fix")
        return CustomFixMode(baseLabel, newLabel);
    return CommonEnd(baseLabel, newLabel);
}

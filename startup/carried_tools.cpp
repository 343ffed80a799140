#include "startup/carried_tools.h"

#include <optional>
#include <vector>

#include "base/format.h"
#include "fileops/directory_trust.h"
#include "fileops/package_access.h"
#include "fileops/utils.h"
#include "log/stop_cause.h"
#include "log/upgrade_log.h"
#include "package/checksum.h"
#include "package/records.h"
#include "package/resources.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/msgbox.h"
#include "platform/registry.h"
#include "platform/run_directory.h"
#include "platform/system.h"
#include "startup/discovery.h"
#include "startup/startup_checks.h"
#include "state/installer_state.h"

namespace {

const char* MissingText(int kind) {
    switch (kind) {
    case RES_LICENSEENTRY: return "Failed to load license entry resource.";
    case RES_UPDATE64ENTRY: return "Could not uncompress all resources";
    case RES_UPDATECABENTRY: return "Failed to load cabarc entry resource.";
    case RES_TOOLENTRY: return "Failed to load JVMTool.jar entry resource.";
    case RES_MSPATCHENTRY: return "MS Patch entry resource not present, skipping";
    default: return "";
    }
}

constexpr const char* kGetThePackageAgain = "The package is damaged or incomplete: copy it again from where it "
                                            "was published, and run the new copy.";

StartupStep ReportMissing(int kind) {
    LogLine(MissingText(kind), 0);
    if (kind == RES_MSPATCHENTRY)
        return StartupStep::Continue;
    NoteStopCause(MissingText(kind), kGetThePackageAgain);
    if (gState.options & OPT_NOUSER)
        return StartupStep::EndWithStatus1;
    platform::MessageBox(nullptr, MissingText(kind), "Error", platform::MB_OK | platform::MB_ICONERROR);
    return StartupStep::EndThroughCleanup;
}

// The item's bytes: the zip archive as stored, the others expanded.
bool LoadItem(int kind, std::vector<std::uint8_t>& bytes) {
    auto resource = FindAndLoadRes(1, kind);
    if (!resource)
        return false;
    if (kind == RES_TOOLENTRY) {
        bytes.assign(resource->begin(), resource->end());
        return true;
    }
    return ExpandPayload(resource, bytes) == 1;
}

// Writes one item into the run's private directory, where nobody else can
// plant a link or a file under its name.
bool WriteIntoToolDirectory(const std::string& path, const char* fileName, const std::vector<std::uint8_t>& bytes,
                            bool isLicence) {
    platform::File out = platform::File::Open(path, platform::OpenMode::CreateNew);
    if (!out || !out.Write(bytes.data(), bytes.size())) {
        const std::uint32_t error = platform::GetLastError();
        LogLine(Format("Failed to open the temp file %s.", fileName), 2);
        if (isLicence)
            LogLine(Format("error: %ld", static_cast<long>(error)), 2);
        NoteStopCause(Format("Failed to open the temp file %s: %s.", Shown(path).c_str(),
                             ErrorDescription(error).c_str()),
                      "Set TEMP to a directory with free space that root can write, and run the installer again.");
        return false;
    }
    return true;
}

void CopyLicence(const std::string& from, const std::string& to) {
    if (!platform::CopyFile(from, to, false))
        LogLine(Format("Copying %s to %s failed (%ld); the licence is not placed beside the installation.",
                       "license.txt", to.c_str(), static_cast<long>(platform::GetLastError())),
                1);
}

int VersionRecordKind() {
    auto record = FindAndLoadRes(1, RES_VERSION);
    if (!record)
        return 0;
    auto header = package::ParseVersionHeader(*record, nullptr);
    return header ? static_cast<int>(header->packageKind) : 0;
}

// The licence directory of the installation, created one level; nullopt
// when the program directory is unknown, so that nothing is written at a
// path made from an empty one.
std::optional<std::string> LicenceDirectory() {
    if (FindVelorProgram() < 0 || gState.programDir.empty()) {
        LogLine("The program directory is unknown: license.txt is not placed beside the installation.", 1);
        return std::nullopt;
    }
    // The start-up check that follows stops the run and says why.
    if (!InstallationDirectoriesProblem().empty()) {
        LogLine("A directory of the installation can be changed by another account: license.txt is not placed "
                "beside the installation.",
                1);
        return std::nullopt;
    }
    const char* kind = VersionRecordKind() == package::KIND_FIXPACK ? "fixpack" : "hotfix";
    std::string dir = Format("%s\\%s\\license", gState.programDir.c_str(), kind);
    (void)platform::CreateDirectory(dir);  // an existing one is fine; a failure shows in the copy
    return dir;
}

StartupStep WriteLicence() {
    std::vector<std::uint8_t> text;
    if (!LoadItem(RES_LICENSEENTRY, text))
        return ReportMissing(RES_LICENSEENTRY);
    const std::string workingCopy = Format("%s\\%s", gState.toolDir.c_str(), "license.txt");
    if (!WriteIntoToolDirectory(workingCopy, "license.txt", text, true))
        return StartupStep::EndWithStatus1;
    gState.licenceSize = static_cast<unsigned>(text.size());
    gState.licenceText = std::move(text);
    if (std::optional<std::string> dir = LicenceDirectory())
        CopyLicence(workingCopy, Format("%s\\%s", dir->c_str(), "license.txt"));
    return StartupStep::Continue;
}

// The release-strings file is missing because there is no installation
// where the registry points, or no registry at all: that is what the
// administrator needs to hear, not a guess about the platform.
std::string WhyReleaseStringsMissing() {
    if (std::string why = WhyProgramNotFound(); !why.empty())
        return why;
    return Format("The program directory %s holds no %s: the registry file %s names a directory without the "
                  "product's installation.",
                  gState.programDir.c_str(), GetString(STRR_STRINGS_FILE).c_str(),
                  platform::RegistryFileName().c_str());
}

StartupStep CheckReleaseStrings() {
    if (CheckReleaseStringsFile())
        return StartupStep::Continue;
    const std::string why = WhyReleaseStringsMissing();
    if (gState.options & OPT_NOUSER) {
        LogLine("Corvan key not found in the registry", 0);
        NoteStopCause(why, FindInstallationNextStep());
        return StartupStep::EndWithStatus1;
    }
    LogLine(why, 0);
    // Discovery tells a missing installation, with its cause, when the
    // start-up comes to it; one box for one cause.
    if (!WhyProgramNotFound().empty())
        return StartupStep::Continue;
    const char* text = "This is a hotfix for 64 bit Corvan platform.\n Please, check that you are upgrading 64 bit Corvan.";
    LogLine(text, 0);
    platform::MessageBox(nullptr, why + "\n" + FindInstallationNextStep() + "\n" + text, "Error",
                         platform::MB_OK | platform::MB_ICONERROR);
    platform::MessageBox(nullptr, GetString(41), GetString(STRR_CAPTION), platform::MB_OK | platform::MB_ICONERROR);
    return StartupStep::Continue;
}

void RefreshTempDir() {
    gState.tempDir = TempDirectoryName();
    (void)platform::CreateDirectory(gState.tempDir);  // an existing one is fine
}

constexpr const char* kToolDirPrefix = "upvelor-";

// A run that was killed could not remove its private directory: the next
// run in the same place does, once it knows that run is gone.
void RemoveDirectoriesOfEndedRuns(const std::string& parent) {
    for (const platform::RemovedRunDirectory& dir : platform::RemoveDeadRunDirectories(parent, kToolDirPrefix)) {
        if (dir.removed)
            LogLine(Format("Removed %s, the private directory of a run that has ended.", dir.path.c_str()), 1);
        else
            LogLine(Format("Failed to remove %s, the private directory of a run that has ended (%ld).",
                           dir.path.c_str(), static_cast<long>(dir.error)),
                    1);
    }
}

// The run's own directory for the licence's working copy and the carried
// tools: made inside tempDir, unless another user could move it away or
// swap it there, and then in a directory only we can write.
bool MakeToolDirectory() {
    std::string parent = gState.tempDir;
    if (!platform::IsSecureDirectoryChain(parent)) {
        std::string safe = platform::PrivateRuntimeDirectory();
        LogLine(Format("The temporary directory %s can be changed by another user; the carried tools are written "
                       "to %s instead.",
                       parent.c_str(), safe.empty() ? "(none)" : safe.c_str()),
                0);
        if (safe.empty())
            return false;
        parent = safe;
    }
    RemoveDirectoriesOfEndedRuns(parent);
    gState.toolDir = platform::CreateRunDirectory(parent, kToolDirPrefix);
    if (gState.toolDir.empty()) {
        LogLine(Format("Failed to create a private directory in %s (%ld).", parent.c_str(),
                       static_cast<long>(platform::GetLastError())),
                0);
        return false;
    }
    LogLine(Format("The licence and the carried tools are written to %s.", gState.toolDir.c_str()), 1);
    return true;
}

}  // namespace

StartupStep ExtractCarriedTool(int kind, const char* fileName, const std::string& finalPath) {
    std::vector<std::uint8_t> bytes;
    if (!LoadItem(kind, bytes))
        return ReportMissing(kind);
    if (!WriteIntoToolDirectory(finalPath, fileName, bytes, false))
        return StartupStep::EndWithStatus1;
    RegisterCarriedTool(finalPath, ChecksumBytes(bytes.data(), bytes.size()));
    return StartupStep::Continue;
}

StartupStep WriteCarriedItems() {
    RemoveToolDirectory();  // a fresh one for every start
    if (gState.tempDir.empty())
        RefreshTempDir();
    if (!MakeToolDirectory()) {
        NoteStopCause(Format("No private directory for the carried tools could be made in %s: %s.",
                             Shown(gState.tempDir).c_str(), ErrorDescription(platform::GetLastError()).c_str()),
                      "Set TEMP to a directory that root can write, and run the installer again.");
        return StartupStep::EndWithStatus1;
    }
    StartupStep step = WriteLicence();
    if (step != StartupStep::Continue)
        return step;
    if ((step = CheckReleaseStrings()) != StartupStep::Continue)
        return step;

    RefreshTempDir();
    const char* temp = gState.toolDir.c_str();
    gState.updateVersionPath = Format("%s\\%s", temp, "UpdateVersion.exe");
    gState.cabarcPath = Format("%s\\%s", temp, "cabarc.exe");
    gState.patchToolPath = Format("%s\\%s", temp, "PatchTool.jar");
    gState.vcredistPath = Format("%s\\%s", temp, "vcredist_x64.exe");
    struct Item {
        int kind;
        const char* fileName;
        const std::string& finalPath;
    } items[] = {
        {RES_UPDATE64ENTRY, "UpdateVersion.exe", gState.updateVersionPath},
        {RES_UPDATECABENTRY, "cabarc.exe", gState.cabarcPath},
        {RES_TOOLENTRY, "PatchTool.jar", gState.patchToolPath},
        // Written under the very name it is run by: a host file system
        // tells names that differ only in case apart.
        {RES_MSPATCHENTRY, "vcredist_x64.exe", gState.vcredistPath},
    };
    for (const Item& item : items)
        if ((step = ExtractCarriedTool(item.kind, item.fileName, item.finalPath)) != StartupStep::Continue)
            return step;
    return StartupStep::Continue;
}

void RemoveToolDirectory() {
    if (gState.toolDir.empty())
        return;
    if (!DeleteTree(gState.toolDir))
        LogLine(Format("Failed to remove the directory %s of the carried tools.", gState.toolDir.c_str()), 1);
    platform::ReleaseRunDirectory(gState.toolDir);  // what is left is a later run's to remove
    gState.toolDir.clear();
    gState.carriedTools.clear();
}

#include "startup/carried_tools.h"

#include <optional>
#include <vector>

#include "base/format.h"
#include "fileops/package_access.h"
#include "log/upgrade_log.h"
#include "package/records.h"
#include "package/resources.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/msgbox.h"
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

StartupStep ReportMissing(int kind) {
    LogLine(MissingText(kind), 0);
    if (kind == RES_MSPATCHENTRY)
        return StartupStep::Continue;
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

bool WriteWorkingCopy(const char* fileName, const std::vector<std::uint8_t>& bytes, bool isLicence) {
    platform::File out = platform::File::Open(fileName, platform::OpenMode::CreateTruncate);
    if (!out || !out.Write(bytes.data(), bytes.size())) {
        long error = static_cast<long>(platform::GetLastError());
        LogLine(Format("Failed to open the temp file %s.", fileName), 2);
        if (isLicence)
            LogLine(Format("error: %ld", error), 2);
        return false;
    }
    return true;
}

void MoveToFinalPlace(const char* fileName, const std::string& finalPath) {
    if (platform::CopyFile(fileName, finalPath, false))
        platform::DeleteFile(fileName);
    else
        LogLine(Format("Copying %s to %s failed (%ld); it stays in the working directory.", fileName,
                       finalPath.c_str(), static_cast<long>(platform::GetLastError())),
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
    const char* kind = VersionRecordKind() == package::KIND_FIXPACK ? "fixpack" : "hotfix";
    std::string dir = Format("%s\\%s\\license", gState.programDir.c_str(), kind);
    (void)platform::CreateDirectory(dir);  // an existing one is fine; a failure shows in the copy
    return dir;
}

StartupStep WriteLicence() {
    std::vector<std::uint8_t> text;
    if (!LoadItem(RES_LICENSEENTRY, text))
        return ReportMissing(RES_LICENSEENTRY);
    if (!WriteWorkingCopy("license.txt", text, true))
        return StartupStep::EndWithStatus1;
    gState.licenceSize = static_cast<unsigned>(text.size());
    gState.licenceText = std::move(text);
    if (std::optional<std::string> dir = LicenceDirectory())
        MoveToFinalPlace("license.txt", Format("%s\\%s", dir->c_str(), "license.txt"));
    return StartupStep::Continue;
}

StartupStep CheckReleaseStrings() {
    if (CheckReleaseStringsFile())
        return StartupStep::Continue;
    if (gState.options & OPT_NOUSER) {
        LogLine("Corvan key not found in the registry", 0);
        return StartupStep::EndWithStatus1;
    }
    const char* text = "This is a hotfix for 64 bit Corvan platform.\n Please, check that you are upgrading 64 bit Corvan.";
    LogLine(text, 0);
    platform::MessageBox(nullptr, text, "Error", platform::MB_OK | platform::MB_ICONERROR);
    platform::MessageBox(nullptr, GetString(41), GetString(STRR_CAPTION), platform::MB_OK | platform::MB_ICONERROR);
    return StartupStep::Continue;
}

void RefreshTempDir() {
    gState.tempDir = TempDirectoryName();
    platform::CreateDirectory(gState.tempDir);
}

}  // namespace

StartupStep ExtractCarriedTool(int kind, const char* fileName, const std::string& finalPath) {
    std::vector<std::uint8_t> bytes;
    if (!LoadItem(kind, bytes))
        return ReportMissing(kind);
    if (!WriteWorkingCopy(fileName, bytes, false))
        return StartupStep::EndWithStatus1;
    MoveToFinalPlace(fileName, finalPath);
    return StartupStep::Continue;
}

StartupStep WriteCarriedItems() {
    StartupStep step = WriteLicence();
    if (step != StartupStep::Continue)
        return step;
    if ((step = CheckReleaseStrings()) != StartupStep::Continue)
        return step;

    RefreshTempDir();
    const char* temp = gState.tempDir.c_str();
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
        {RES_MSPATCHENTRY, "vcredist_x64.EXE", gState.vcredistPath},
    };
    for (const Item& item : items)
        if ((step = ExtractCarriedTool(item.kind, item.fileName, item.finalPath)) != StartupStep::Continue)
            return step;
    return StartupStep::Continue;
}

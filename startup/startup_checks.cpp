#include "startup/startup_checks.h"

#include "base/format.h"
#include "fileops/utils.h"
#include "log/upgrade_log.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/system.h"
#include "state/installer_state.h"

namespace {

constexpr int kLocked = STRR_STILL_RUNNING;
constexpr int kRenameBackTries = 20;
constexpr unsigned kRenameBackPauseMs = 250;

void LogFindTheProcesses(const std::string& path) {
    LogLine(Format("Please find the processes using file %s by task manager or process explorer and close them.",
                   path.c_str()),
            1);
}

int ReportCantOpen(const std::string& path) {
    LogLine(Format("Can't open file %s.", path.c_str()), 1);
    LogFindTheProcesses(path);
    return kLocked;
}

int ReportAccessProblem(const std::string& path) {
    LogLine(Format("Can't rename old %s: access problem", path.c_str()), 1);
    LogFindTheProcesses(path);
    return kLocked;
}

bool OpensForUpdate(const std::string& path) {
    return bool(platform::File::Open(path, platform::OpenMode::ReadWrite));
}

// The rename back has failed once: try again for a while, since the product
// must not be left without its file. True when it is back.
bool PutBack(const std::string& temporary, const std::string& original) {
    for (int attempt = 1; attempt <= kRenameBackTries; ++attempt) {
        LogLine(Format("CheckProductRunning: can't rename %s back to %s (%ld); trying again.", temporary.c_str(),
                       original.c_str(), static_cast<long>(platform::GetLastError())),
                1);
        platform::Sleep(kRenameBackPauseMs);
        if (platform::MoveFile(temporary, original))
            return true;
    }
    LogLine(Format("CheckProductRunning: %s is still named %s (%ld). Rename it back to %s before starting the product.",
                   original.c_str(), temporary.c_str(), static_cast<long>(platform::GetLastError()),
                   original.c_str()),
            0);
    return false;
}

// 0 when vdgts.dll is free or absent, else kLocked.
int ProbeDiagnosticsLibrary() {
    std::string path = Format("%s\\%s", gState.programDir.c_str(), "vdgts.dll");
    std::string temporary = Format("%s\\%s", gState.programDir.c_str(), "vdgts1.dll");
    if (!FileExists(path))
        return -1;  // absent: nothing to probe, and the caller stops here
    if (!OpensForUpdate(path))
        return ReportCantOpen(path);
    if (!platform::MoveFile(path, temporary)) {
        if (platform::GetLastError() == platform::ERR_ACCESS_DENIED)
            return ReportAccessProblem(path);
        return 0;
    }
    if (!platform::MoveFile(temporary, path)) {
        bool denied = platform::GetLastError() == platform::ERR_ACCESS_DENIED;
        if (!PutBack(temporary, path) || denied)
            return ReportAccessProblem(path);
    }
    return 0;
}

}  // namespace

int CheckReleaseStringsFile() {
    if (gState.programDir.empty() || GetString(STRR_HOTFIX) == "Custom Fix")
        return 1;
    std::string path = Format("%s\\%s", gState.programDir.c_str(), GetString(STRR_STRINGS_FILE).c_str());
    LogLine(path, 0);
    if (FileExists(path))
        return 1;
    LogLine("Checksum file above doesn't exist", 0);
    return 0;
}

int CheckProductRunning() {
    if (gState.programDir.empty())
        return 0;
    platform::InUseScan scan;  // one walk of /proc answers both files
    if (!platform::GetEnvironmentVariable("LOCKUNCHECK")) {
        int probe = ProbeDiagnosticsLibrary();
        if (probe == -1)
            return 0;
        if (probe != 0)
            return probe;
    }
    std::string strings = Format("%s\\%s", gState.programDir.c_str(), GetString(STRR_STRINGS_FILE).c_str());
    if (!FileExists(strings))
        return 0;
    if (!OpensForUpdate(strings))
        return ReportCantOpen(strings);
    return 0;
}

#include "startup/startup_checks.h"

#include <cstdint>
#include <string>
#include <vector>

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

// What is true here about a product file the check could not use, for the
// log and the box: the line above it speaks of another system's tools.
std::string g_whatToDo;

std::string Holders(const std::vector<platform::FileHolder>& holders) {
    std::string text;
    for (const platform::FileHolder& h : holders)
        text += Format("%s%s (PID %d)", text.empty() ? "" : ", ", h.command.c_str(), h.pid);
    return text;
}

std::string RunAsRootAdvice(const std::string& path) {
    return Format("This user may not change %s: run the installer as root (or as the installation's owner).",
                  path.c_str());
}

// Names the processes that hold the file, or, when none that we may see
// does, says what else keeps it from us.
std::string InUseAdvice(const std::string& path) {
    std::vector<platform::FileHolder> holders = platform::ProcessesHolding(path);
    if (holders.empty())
        return Format("No process that this user may see holds %s: run the installer as root (or as the "
                      "installation's owner), which sees them all and may change the file.",
                      path.c_str());
    return Format("%s is held open by %s: stop the product (kill %d), then run the installer again.", path.c_str(),
                  Holders(holders).c_str(), holders.front().pid);
}

void LogFindTheProcesses(const std::string& path, std::string whatToDo) {
    LogLine(Format("Please find the processes using file %s by task manager or process explorer and close them.",
                   path.c_str()),
            1);
    LogLine(whatToDo, 1);
    g_whatToDo = std::move(whatToDo);
}

int ReportCantOpen(const std::string& path, std::uint32_t error) {
    LogLine(Format("Can't open file %s.", path.c_str()), 1);
    LogFindTheProcesses(path, error == platform::ERR_ACCESS_DENIED ? RunAsRootAdvice(path) : InUseAdvice(path));
    return kLocked;
}

// Here a file in use can be renamed: a denied rename is a permission.
int ReportAccessProblem(const std::string& path) {
    LogLine(Format("Can't rename old %s: access problem", path.c_str()), 1);
    LogFindTheProcesses(path, RunAsRootAdvice(path));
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
        return ReportCantOpen(path, platform::GetLastError());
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
    g_whatToDo.clear();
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
        return ReportCantOpen(strings, platform::GetLastError());
    return 0;
}

const std::string& ProductRunningAdvice() { return g_whatToDo; }

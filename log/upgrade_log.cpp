#include "log/upgrade_log.h"

#include "base/format.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/system.h"
#include "state/installer_state.h"

namespace {

constexpr const char* kLogName = "UPGRADE.LOG";
constexpr const char* kInstallerVersion = "FI1.01";
constexpr const char* kPlatformTag = "W32Intel";
constexpr std::size_t kMaxWorkingDir = 255;
constexpr std::size_t kMergeLineChars = 260;  // pieces of at most 259 characters

// "Www Mmm dd hh:mm:ss yyyy" becomes "hh:mm:ss Mmm dd yyyy".
std::string StartTime() {
    std::string t = platform::LocalTimeText();
    if (t.size() < 24)
        return t;
    return t.substr(11, 8) + " " + t.substr(4, 6) + " " + t.substr(20, 4);
}

// The log is always a new file of ours: whatever an earlier run or another
// user left under its name (a file still held open, a link, a pipe) is
// removed first, and the name is created exclusively, never through a link.
// Another process that recreates the name in between makes us try again.
platform::File CreateFreshLog(const std::string& path) {
    constexpr int kAttempts = 5;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        platform::File log = platform::File::Open(path, platform::OpenMode::CreateNew);
        if (log) {
            // Another user may own TEMP: the run's paths are not theirs to read.
            (void)log.SetPermissions(0600);  // a log that stays readable is still a log
            return log;
        }
        if (platform::GetLastError() != platform::ERR_FILE_EXISTS)
            return log;
        if (!platform::DeleteOwnFile(path))
            return platform::File();
    }
    return platform::File();
}

}  // namespace

std::string TempDirectoryName() {
    if (auto temp = platform::GetEnvironmentVariable("TEMP"))
        return *temp;
    return "\\TEMP";
}

int OpenUpgradeLog() {
    std::string tempDir = TempDirectoryName();
    (void)platform::CreateDirectory(tempDir);  // one level; an existing one is fine
    gState.tempLogPath = Format("%s\\%s", tempDir.c_str(), kLogName);
    gState.logFile = CreateFreshLog(gState.tempLogPath);
    if (!gState.logFile)
        return 0;

    std::string cwd = platform::GetCurrentDirectory().substr(0, kMaxWorkingDir);
    // Write errors of the log are ignored: a full disk must not stop a run
    // that can still succeed.
    platform::File& log = gState.logFile;
    (void)log.Write(Format("Kelda Hotfix Installer %s for %s\n", kInstallerVersion, kPlatformTag));
    (void)log.Write(Format("Executable created %s %s for %s.\n", BuildTime(), BuildDate(), GetString(STRR_TITLE).c_str()));
    (void)log.Write(Format("Upgrade started at %s in %s.\n", StartTime().c_str(), cwd.c_str()));
    (void)log.Write("\n\n");
    return 1;
}

void LogLine(std::string_view text, int indent) {
    if (text.empty() || !gState.logFile)
        return;
    std::string line(static_cast<std::size_t>(indent > 0 ? indent : 0), '\t');
    line += text;
    line += '\n';
    (void)gState.logFile.Write(line);  // write errors of the log are ignored
}

void LogString(int id, int indent) { LogLine(GetString(id), indent); }

void MergeUpgradeLog() {
    if (gState.programDir.empty() || !gState.logFile)
        return;
    platform::File target =
        platform::File::Open(Format("%s\\%s", gState.programDir.c_str(), kLogName), platform::OpenMode::Append);
    if (!target)
        return;
    platform::File& log = gState.logFile;
    bool copied = log.Flush() && log.Rewind();
    std::string piece;
    while (copied && log.ReadLine(piece, kMergeLineChars))
        copied = target.Write(piece);
    copied = copied && target.Write("\n\n") && target.Flush();
    target.Close();
    if (!copied) {
        // The run's log stays in the temporary directory rather than being
        // lost with a half-written copy.
        log.Close();
        return;
    }
    // Only our own log goes: the name may have been re-pointed since.
    (void)platform::DeleteFileIfSame(gState.tempLogPath, log);
    log.Close();
}

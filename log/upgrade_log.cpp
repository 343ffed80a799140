#include "log/upgrade_log.h"

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "platform/errors.h"
#include "platform/file_status.h"
#include "platform/files.h"
#include "platform/system.h"
#include "state/installer_state.h"

namespace {

constexpr const char* kLogName = "UPGRADE.LOG";
constexpr std::string_view kExitStatusLine = "Exit status ";  // the start of a finished run's last line
constexpr std::size_t kTailBytes = 1024;      // more than any exit status line
constexpr int kMaxKeptNameAttempts = 100;
constexpr const char* kInstallerVersion = "FI1.01";
constexpr const char* kPlatformTag = "W32Intel";
constexpr std::size_t kMaxWorkingDir = 255;
constexpr std::size_t kMergeChunk = 1u << 16;  // the log is copied in pieces of this size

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

// Whether the file's last line is the exit status line every run that
// reaches its end writes last (LogExitStatusLine). Only the tail is read.
bool EndsWithExitStatus(const std::string& path) {
    platform::File file = platform::File::Open(path, platform::OpenMode::Read);
    std::int64_t size = file ? file.Size() : -1;
    if (size <= 0)
        return false;
    const std::int64_t tail = std::min<std::int64_t>(size, kTailBytes);
    if (!file.Seek(size - tail, platform::SeekFrom::Begin))
        return false;
    std::string text(static_cast<std::size_t>(tail), '\0');
    text.resize(file.Read(text.data(), text.size()));
    if (text.empty() || text.back() != '\n')
        return false;
    text.pop_back();
    const std::size_t start = text.rfind('\n');
    return text.compare(start == std::string::npos ? 0 : start + 1, kExitStatusLine.size(), kExitStatusLine) == 0;
}

// What an earlier run left under the log's name, when it is a log of ours
// that never got its exit status line: a run that was killed, whose log
// is all that tells what happened. It is moved beside the name, to
// UPGRADE-<its last change, UTC>.LOG (or -2, -3... after it), never over
// another file. The name it got; "" when there is nothing to keep, and
// "" with *failure set when it could not be moved (it is then replaced as
// any other leftover).
std::string KeepUnfinishedLog(const std::string& tempDir, const std::string& path, std::uint32_t* failure) {
    platform::FileStatus status;
    if (!platform::GetFileStatus(path, &status) || !status.isRegularFile || !status.isOurs || EndsWithExitStatus(path))
        return std::string();
    const std::string stamp = platform::UtcTimeText(status.modified);
    for (int n = 1; n <= kMaxKeptNameAttempts; ++n) {
        std::string kept = n == 1 ? Format("%s\\UPGRADE-%s.LOG", tempDir.c_str(), stamp.c_str())
                                  : Format("%s\\UPGRADE-%s-%d.LOG", tempDir.c_str(), stamp.c_str(), n);
        if (platform::MoveFile(path, kept))
            return kept;
        if (platform::GetLastError() != platform::ERR_ALREADY_EXISTS)
            break;
    }
    *failure = platform::GetLastError();
    return std::string();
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
    std::uint32_t keepFailure = 0;
    const std::string kept = KeepUnfinishedLog(tempDir, gState.tempLogPath, &keepFailure);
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
    if (!kept.empty())
        LogLine(Format("The log of an earlier run that did not reach its end is kept as %s.", kept.c_str()), 0);
    else if (keepFailure != 0)
        LogLine(Format("The log of an earlier run that did not reach its end could not be kept (%ld); it is replaced.",
                       static_cast<long>(keepFailure)),
                0);
    return 1;
}

void LogExitStatusLine(int status, std::string_view meaning) {
    LogLine(Format("%.*s%d: %.*s.", static_cast<int>(kExitStatusLine.size()), kExitStatusLine.data(), status,
                   static_cast<int>(meaning.size()), meaning.data()),
            0);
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
    const std::string merged = Format("%s\\%s", gState.programDir.c_str(), kLogName);
    platform::File target = platform::File::Open(merged, platform::OpenMode::Append);
    if (!target) {
        LogLine(Format("%s cannot be added to (%ld); this log stays at %s.", merged.c_str(),
                       static_cast<long>(platform::GetLastError()), gState.tempLogPath.c_str()),
                0);
        return;
    }
    platform::File& log = gState.logFile;
    const std::int64_t before = target.Size();
    bool copied = before >= 0 && log.Flush() && log.Rewind();
    std::vector<char> chunk(kMergeChunk);
    while (copied) {
        const std::size_t n = log.Read(chunk.data(), chunk.size());
        if (n == 0)
            break;
        copied = target.Write(chunk.data(), n);
    }
    copied = copied && target.Write("\n\n") && target.Flush();
    if (!copied) {
        // A full disk: the program directory's log ends where it ended, not
        // in the middle of a line, and the run's log stays in the temporary
        // directory rather than being lost with a half-written copy.
        if (before >= 0)
            (void)target.Truncate(before);
        target.Close();
        log.Close();
        return;
    }
    target.Close();
    gState.mergedLogPath = merged;
    // Only our own log goes: the name may have been re-pointed since.
    (void)platform::DeleteFileIfSame(gState.tempLogPath, log);
    log.Close();
}

/*
 * Keeps the first cause a run stopped for in gState and turns it into the closing lines for
 * standard error. NoteStopCause and NoteStopTold set what StopSummary later reads together with
 * LogLocation. Shown and ErrorDescription format outside text and error values for those lines.
 */
#include "log/stop_cause.h"

#include <cstdint>

#include "base/format.h"
#include "base/text.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "state/installer_state.h"

namespace {

// A value with no case here gives "error", so ErrorDescription shows an unlisted 1234 as "error
// (1234)".
const char* ErrorText(std::uint32_t error) {
    switch (error) {
    case platform::ERR_FILE_NOT_FOUND: return "no such file or directory";
    case platform::ERR_PATH_NOT_FOUND: return "a directory on the path is missing or is not a directory";
    case platform::ERR_TOO_MANY_OPEN_FILES: return "too many open files";
    case platform::ERR_ACCESS_DENIED: return "permission denied";
    case platform::ERR_NOT_ENOUGH_MEMORY: return "out of memory";
    case platform::ERR_SHARING_VIOLATION: return "in use by another process";
    case platform::ERR_FILE_EXISTS:
    case platform::ERR_ALREADY_EXISTS: return "already exists";
    case platform::ERR_DISK_FULL: return "no space left on the device";
    case platform::ERR_FILENAME_EXCED_RANGE: return "the name is too long";
    default: return "error";
    }
}

}  // namespace

void NoteStopCause(std::string_view cause, std::string_view nextStep) {
    // A cause noted after an earlier one, or after NoteStopTold, is dropped.
    if (!gState.stopCause.empty() || gState.stopTold)
        return;
    gState.stopCause = cause;
    gState.stopNextStep = nextStep;
}

void NoteStopTold() {
    // If a cause was already noted this does nothing, so StopSummary still prints that cause.
    if (gState.stopCause.empty())
        gState.stopTold = true;
}

std::string LogLocation() {
    if (!gState.mergedLogPath.empty())
        return platform::HostPath(gState.mergedLogPath);
    // The temporary path counts only while the log file is open; once the log is closed, the
    // result is "".
    if (gState.tempLogPath.empty() || !gState.logFile)
        return "";
    return platform::HostPath(gState.tempLogPath);
}

std::string StopSummary(int status, std::string_view meaning) {
    if (status == 0 || gState.stopTold)
        return "";
    const std::string log = LogLocation();
    const std::string seeLog = log.empty() ? "" : Format("The log is %s.", Shown(log).c_str());
    // Example: status 3 with no cause but an open log gives "The run ended with status 3
    // (<meaning>). The log is <path>."; with no log it gives "".
    if (gState.stopCause.empty()) {
        if (log.empty())
            return "";
        return Format("The run ended with status %d (%.*s). %s\n", status, static_cast<int>(meaning.size()),
                      meaning.data(), seeLog.c_str());
    }
    std::string next = gState.stopNextStep;
    if (!next.empty() && !seeLog.empty())
        next += ' ';
    next += seeLog;
    std::string text = Shown(gState.stopCause) + "\n";
    if (!next.empty())
        text += Shown(next) + "\n";
    return text;
}

std::string Shown(std::string_view text) { return base::EscapeForTerminal(text); }

std::string ErrorDescription(std::uint32_t error) {
    return Format("%s (%lu)", ErrorText(error), static_cast<unsigned long>(error));
}

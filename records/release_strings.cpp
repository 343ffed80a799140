/*
 * Stamps a release label into the release-strings binary by running the UpdateVersion tool from
 * startDir with programDir, the label and "write" as its arguments. The working directory is
 * always set back to programDir before returning, whether or not the tool started.
 */
#include "records/release_strings.h"

#include "base/format.h"
#include "fileops/utils.h"
#include "log/upgrade_log.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "state/installer_state.h"

namespace {

// A failure here is only logged and never changes UpdateVstrings64's result.
void ReturnToProgramDirectory() {
    if (!platform::SetCurrentDirectory(gState.programDir))
        LogLine(Format("UpdateVstrings64: Can't change back to %s (%ld).", gState.programDir.c_str(),
                       static_cast<long>(platform::GetLastError())),
                0);
}

}  // namespace

int UpdateVstrings64(int, const std::string& label, int) {
    LogLine(Format("%s\\%s", gState.programDir.c_str(), "vstrings.dll"), 0);
    // A failed change is only logged; the tool then runs from whatever directory is current, which
    // the log line names.
    if (!platform::SetCurrentDirectory(gState.startDir))
        LogLine(Format("UpdateVstrings64: Can't change to %s (%ld); the tool runs from %s.", gState.startDir.c_str(),
                       static_cast<long>(platform::GetLastError()), platform::GetCurrentDirectory().c_str()),
                0);
    ToolRun run = RunTool({gState.updateVersionPath, gState.programDir, label, "write"}, "UpdateVstrings64");
    // Only whether the tool started decides the result; run.error is read just for the log line.
    if (!run.started) {
        LogLine(Format("UpdateVstrings64: Failed to upgrade vstrings.dll version: %ld", static_cast<long>(run.error)),
                0);
        ReturnToProgramDirectory();
        return 0;
    }
    LogLine(Format("UpdateVstrings64:  Upgraded version to %s", label.c_str()), 0);
    ReturnToProgramDirectory();
    return 1;
}

#include "records/release_strings.h"

#include "base/format.h"
#include "fileops/utils.h"
#include "log/upgrade_log.h"
#include "platform/files.h"
#include "state/installer_state.h"

int UpdateVstrings64(int, const std::string& label, int) {
    LogLine(Format("%s\\%s", gState.programDir.c_str(), "vstrings.dll"), 0);
    platform::SetCurrentDirectory(gState.startDir);
    ToolRun run = RunTool({gState.updateVersionPath, gState.programDir, label, "write"}, "UpdateVstrings64");
    if (!run.started) {
        LogLine(Format("UpdateVstrings64: Failed to upgrade vstrings.dll version: %ld", static_cast<long>(run.error)),
                0);
        platform::SetCurrentDirectory(gState.programDir);
        return 0;
    }
    LogLine(Format("UpdateVstrings64:  Upgraded version to %s", label.c_str()), 0);
    platform::SetCurrentDirectory(gState.programDir);
    return 1;
}

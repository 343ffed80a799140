#include "startup/entry.h"

#include <cstdio>

#include "log/format.h"
#include "log/upgrade_log.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/msgbox.h"
#include "platform/system.h"
#include "startup/command_line.h"
#include "startup/installer_state.h"
#include "startup/string_table.h"
#include "ui/listings.h"

namespace {

constexpr const char* kWindowClass = "UPVELOR";

void ErrorBox(const std::string& text, const std::string& caption) {
    platform::MessageBox(nullptr, text, caption, platform::MB_OK | platform::MB_ICONERROR);
}

void CommonCleanup() {
    // The statistics service is re-registered here after a fixpack upgrade
    // once installation discovery exists.
    if (gState.logFile)
        MergeUpgradeLog();
    gState.programDir.clear();
    gState.gpVelorData.clear();
    gState.giPartitions = 0;
    gState.dataDirValid.clear();
    gState.gpStrings.clear();
    gState.stringCount = 0;
}

int EndThroughCleanup(int status) {
    CommonCleanup();
    return status;
}

}  // namespace

int Entry(std::string_view commandLine) {
    gState.exePath = platform::GetModuleFileName();
    if (gState.exePath.empty())
        ErrorBox(Format("GetModuleFileName() failed : %ld", static_cast<long>(platform::GetLastError())), "Error");
    if (gState.startDir.empty())
        gState.startDir = platform::GetCurrentDirectory();

    if (!platform::AcquireInstanceLock(kWindowClass)) {
        std::fprintf(stderr, "The installer is already running.\n");
        return EndThroughCleanup(kStatusStartupFailed);
    }
    if (!LoadStringTable()) {
        ErrorBox("Unable to load resource strings. This file is corrupt and can not continue.", "Error");
        return EndThroughCleanup(kStatusStartupFailed);
    }
    if (!OpenUpgradeLog()) {
        ErrorBox(GetString(STRR_NO_LOG), GetString(STRR_CAPTION));
        return EndThroughCleanup(kStatusStartupFailed);
    }
    SetPatchRecordName();

    if (!ParseCommandLine(commandLine)) {
        ErrorBox(GetString(STRR_HELP), GetString(STRR_CAPTION));
        return 0;
    }
    if (gState.options & OPT_EXTRACT)
        return 0;
    if (gState.options & OPT_CONTENTS) {
        ListContents();
        return 0;
    }

    LogLine("Entry: the upgrade path is not available in this build.", 0);
    return EndThroughCleanup(kStatusStartupFailed);
}

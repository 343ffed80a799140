/*
 * Holds the single process-wide InstallerState, and accessors that give callers a static empty
 * string or a do-nothing progress gauge when the string id is out of range or no gauge is set.
 */
#include "state/installer_state.h"

#include "package/labels.h"

InstallerState gState;

const std::string& GetString(int id) {
    static const std::string empty;
    // A negative id is refused before the cast, which would otherwise wrap it to a huge index.
    if (id < 0 || static_cast<std::size_t>(id) >= gState.gpStrings.size())
        return empty;
    return gState.gpStrings[static_cast<std::size_t>(id)];
}

base::Progress& FileProgress() {
    static base::NoProgress none;
    return gState.fileProgress ? *gState.fileProgress : none;
}

base::Progress& TotalProgress() {
    static base::NoProgress none;
    return gState.totalProgress ? *gState.totalProgress : none;
}

std::string LabelToDirName(std::string_view label) { return LabelToDirName(label, GetString(STRR_HOTFIX)); }

void ResetInstallerState() { gState = InstallerState(); }

int FailureExitStatus() { return gState.installationChanged ? EXIT_FAILED_AFTER_CHANGE : EXIT_STOPPED; }

// What this run does with the installed product: upgrade it to the
// package's new release, revert it to an earlier one, or refuse.
#pragma once

#include <string>

#include "package/records.h"

enum : int {
    MODE_STOP = 0,  // the installed release could not be read: the run ends with status 1
    MODE_UPGRADE = 1,
    MODE_REVERT = 2,
    MODE_REFUSE = 3,
    MODE_FAILED = 4,  // set by the wizard after a failed upgrade or revert
};

// Decides the mode from the package kind and tag, the installed release,
// the installed binaries' versions, the release entries and their backups
// and the recorded fixes. Sets gState.installedRelease, backupDir,
// gpcanFixLabels/labelCount and cwaFixLabel; a hotfix or fixpack found
// over another release of the package is first taken back to the base
// release. A custom fix rewrites newLabel (the text the wizard shows).
int DetermineMode(package::VersionRecord& record, const std::string& baseLabel, std::string& newLabel);

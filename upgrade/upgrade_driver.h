// One whole upgrade or revert of the installation, once the wizard has
// identified the installed release and decided the mode.
#pragma once

#include <cstdint>

#include "upgrade/rename_pass.h"

// Runs the file pass and the final rename, stamps the release strings,
// removes the temporary files, updates the product ini and the patch
// record file (only once every file is in place: a run that failed
// claims no release), purges obsolete backups and deletes the carried
// tools.
// Before its first change it writes the run's journal (store/journal.h);
// a run that fails leaves it for the next run, which takes it back.
// A fixpack revert to the old base "Release802FP3" goes to the revert
// drivers instead. 1 on success, 0 on failure (nothing is undone: the
// backups allow a later revert).
int UpgradeVelorVersion();

// Deletes every UPTMPnnnn.TMP of entries 1..entryCount (each target's, in
// its own directory, and any left in the working directory) and empties
// the list.
void RemoveTempFiles(RenameList& list, std::uint32_t entryCount);


// For each data directory's product ini (or programDir's): CFP_LP_PREV :=
// CFP_LP_CURRENT, CFP_LP_CURRENT := installedRelease; stops at an ini
// without CFP_LP_CURRENT or a failed write.
void ShiftCfpLabels();

// The file upgrade pass: for every payload entry, the installed file of
// each target moves into its backup (upgrade) or its backup comes back
// (revert), and the entry's new content is built and verified in the
// temporary file UPTMPnnnn.TMP of the working directory (the program
// directory), with the mode, owner and group it will have installed
// (store/target_modes.h); a link entry's temporary file is the link itself.
// Nothing in the installation is overwritten here; the rename pass installs
// the temporary files.
//
// Reads gState.mode, packageKind, programDir, systemDir, gpVelorData,
// giPartitions, dataDirValid, backupDir; writes jvmOk.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "store/journal.h"

// "UPTMP%04d.TMP" of the entry number.
std::string TempFileName(std::uint32_t entry);

// What the pass and the final rename over FILEENTRY ids 1..entryCount may
// change, for the run's journal: every valid target with where its previous
// content is kept, the directories they may create, and (revert) the
// backups that have served once the run is complete. Nothing when an entry
// cannot be read or names a file outside the installation (logged).
std::optional<journal::Plan> PlanFilePass(std::uint32_t entryCount);

// Runs the pass over FILEENTRY ids 1..entryCount. 1 when every entry was
// processed, 0 at the first that failed (logged); entries already done
// keep their backups and temporary files.
int CreateUpgradedFiles(std::uint32_t entryCount);

// Just before the rename pass replaces target: a patched file's installed
// version goes into the backup the pass chose for it (moved, or copied
// where its directory is another account's), so that its bytes are read
// once, by the patch. True when there is nothing to keep or it was kept;
// false (logged) when it could not be: target must not be replaced then.
// Adds the directories to sync to roots.
bool KeepBaseAtRename(const std::string& target, std::set<std::string>& roots);

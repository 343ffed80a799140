// For a hotfix or fixpack: which of the package's releases is installed,
// which releases have usable backups to revert to, and repair of a missing
// or damaged backup from an identical copy.
#pragma once

#include <string_view>

#include "package/records.h"

// Identifies the installed release (gState.installedRelease) among the
// record's release entries, setting gState.backupDir to its backup
// directory's name; checks each other release's backup of each file
// against the release's checksum, repairing what FoundBackup can, counting
// usable backups in gState.fixEntryCount; and appends to
// gState.gpcanFixLabels (labelCount) each release whose backup directory
// exists. The release entries' labels are trimmed in place. 1 when the
// installed release was identified, else 0.
int VerifyLabels(package::VersionRecord& record, std::string_view newLabel);

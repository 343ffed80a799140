// What is installed: the release text the carried release-string tool reads
// out of the installed release-strings library, and the verification of the
// installed files against the checksums of the package's file table.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "package/records.h"

// Runs the carried release-string tool (gState.updateVersionPath) with the
// program directory and "myversion read", then reads its answer file
// currver.txt in the program directory into gState.installedRelease (at
// most 260 bytes). Does nothing and returns true for a package tagged
// "VSD". False, with the reason logged, when the tool cannot be started or
// leaves no answer or an empty one: the run cannot go on and ends with
// status 1 (the caller ends it, so that the log is still merged).
[[nodiscard]] bool LoadCurrentVelorVersion64(const char* command = "read");

// Checks every patch entry (action 1) outside the system directory against
// its base checksum (upgrade, gState.mode 1) or new checksum (revert),
// in each valid data directory for a data entry, stepping the file gauge
// once per entry. A file not installed is passed over, and so is one that
// already is the version the run installs (a run cut short did it). One
// that differs from both (other than the release-strings file) fails, in
// any data directory: a patch built for another version would leave it as
// it is; its path goes to *differing. A file in use fails outside the data
// directories; in a data directory it takes that directory out of the run,
// and fails when it does so in every one. With OPT_FORCE a difference is
// logged and the run goes on, leaving that file as it is. 2 verified, 0
// failed.
int VerifyInstalledFiles(std::span<const package::FileTableEntry> files,
                         std::vector<std::string>* differing = nullptr);

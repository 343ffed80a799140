// The checks that decide whether the installation may be touched at all.
//
// Reads gState.programDir, gState.gpStrings; logs through the upgrade log.
#pragma once

#include <string>

// 1 (pass) when programDir is unknown, when the package tag is exactly
// "Custom Fix", or when "<programDir>\<string 1>" opens for reading; else 0
// after "Checksum file above doesn't exist".
int CheckReleaseStringsFile();

// 0 when no product process holds its files, or 8 (the string-table id of
// the text that asks the user to close the product). Unless LOCKUNCHECK is
// set, "vdgts.dll" must open for writing and survive a rename to
// "vdgts1.dll" and back; then the release-strings file must open for
// writing. The product file is never left under its temporary name: when
// the rename back fails, it is retried, and what is left is logged.
//
// On the way it logs, after the line that asks to find the processes with
// another system's tools, what is true here: the processes that hold the
// file (command name and PID), or that the installer must run as root (or
// as the installation's owner) when permissions are what stops it.
int CheckProductRunning();

// That sentence, after CheckProductRunning returned 8; "" otherwise. The
// box of string 8 shows it after its own text, whose advice is another
// system's.
const std::string& ProductRunningAdvice();

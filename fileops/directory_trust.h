// The directories the installer runs programs from and keeps its backups
// in. It runs as root, so another account that could change one of them
// could have root run or overwrite what it chose.
//
// Reads gState.programDir; logs through the upgrade log and shows an error
// box (a line on standard error without a terminal).
#pragma once

#include <string>

// Why `dir` may not be trusted ("" when it may): it must be a real
// directory (not a link) owned by root or the installing user, with no
// group or other write bit. A directory that does not exist gives "": the
// run makes it itself, or says elsewhere that it is missing.
std::string DirectoryTrustProblem(const std::string& dir);

// Why the directories below may not be trusted, "" when they may: the
// first that fails, as InstallationDirectoriesTrusted names it. Nothing is
// logged or shown.
std::string InstallationDirectoriesProblem(const std::string& backupDir = "");

// True when no directory above the program directory, the program
// directory itself, its jvm, jvm\bin and hts directories, and the backup
// directory `backupDir` (relative to the program directory; "" for none)
// can be changed by another account: the program directory and those below
// by DirectoryTrustProblem, the ones above by
// platform::IsSecureDirectoryChain (a sticky one such as /tmp passes).
// Otherwise false, after the first that fails, its mode and owner are
// named in the log and in an error box: the caller ends the run, with
// status 1 when nothing was changed yet. True when the program directory
// is unknown ("", "NULL") or does not exist: other checks report that.
[[nodiscard]] bool InstallationDirectoriesTrusted(const std::string& backupDir = "");

// The two drivers that bring an installation back to an earlier release
// from what a release's backup directory keeps.
//
// Reads gState.mode, packageKind, options (OPT_FORCE), installedRelease,
// revertLabel, cwaFixLabel, gpStrings (0, 1, 2, 42), programDir,
// gpVelorData, giPartitions.
#pragma once

#include <string>

// Returns the installation to the release label (for a package of kind 0
// the release its strings name): nothing to do when it is already there
// (its installed files are checked instead); otherwise verifies the
// backups, warns before a hotfix undoes a fixpack, restores the files, the
// release strings and, for a fixpack, the patch record file. otherLabel is
// not used. 1 or 0.
//
// BeforeUpgrade: the fix is taken out so that the package can be installed;
// the take-out is journaled before its first change, and the upgrade adds
// to that journal, so the two are taken back as one.
enum class TakeOut { Alone, BeforeUpgrade };
int RestoreBaseRelease(const std::string& label, const std::string& otherLabel, TakeOut takeOut = TakeOut::Alone);

// Reverts a fixpack to gState.revertLabel: the product ini keys and the
// patch record file from that label's backup directory, then the files and
// the release strings. 1 or 0.
int RestoreBadFixpack();

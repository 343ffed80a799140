// The installed-fix reports: patch.txt (the recorded fixpacks and hotfixes
// whose files are still installed as recorded) and patch_detail.txt (every
// recorded label with its files), made from the patch record file.
#pragma once

#include <optional>
#include <string>

// Writes both reports in the working directory from the patch record file
// (gState.patchRecordName in the program directory). Nothing when the
// reports were written (or could not be created, after a message box);
// otherwise a text that says why they are incomplete, for the listing
// modes to show instead. For a package tagged "CWA" it also appends the
// recorded labels the installed release does not start with to
// gState.gpcanFixLabels (labelCount counts them).
std::optional<std::string> ReportInstalledFixes();

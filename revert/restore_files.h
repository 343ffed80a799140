// Puts the installed files back to the versions a release's section of the
// patch record file lists, keeping the versions now installed in the
// installed release's backup directory first.
//
// Reads gState.programDir, patchRecordName, packageKind, installedRelease,
// gpVelorData, giPartitions, gpStrings, fixEntryCount; writes backupDir
// (LabelToDirName of installedRelease, for a hotfix or fixpack).
#pragma once

#include <string>
#include <string_view>

// 1 when every listed file was restored (or legitimately skipped or
// deleted); 0 when one could not be restored or the section could not be
// read. Every entry is read before the first change: a section with an
// unreadable entry, or one listing a path RecordedPaths refuses (logged
// with its section, key and value), gives 0 with nothing changed and
// gState.installationChanged left as it was.
int RestoreFiles(std::string label);

// Writes the journal of taking the installed fix out back to label, before
// RestoreFiles changes anything: the run's own upgrade then adds to it, so
// that an interruption anywhere takes the installation back to the fix
// that was installed. False (logged) when it could not be written.
[[nodiscard]] bool BeginTakeOut(std::string label);

// Looks for a copy of name in the backup directory of every recorded
// release (FIXPACKS, then HOTFIXES) whose checksum is recordedChecksum
// ("%#lx") or a base checksum of that file in the fixes list, and copies it
// to target. Directories lacking the file receive the version at target.
// 1 when target was restored.
int FindBackupInLabels(std::string_view name, std::string_view target, std::string_view recordedChecksum);

// A file of the working directory, named like fileName's stem followed by
// anything, whose checksum is the base checksum the fixes list gives
// fileName; "" when there is none.
std::string FindFileByChecksum(std::string_view fileName);

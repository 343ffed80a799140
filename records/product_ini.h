// The product ini VELOR.INI (section Velor): the keys CFP_LP_BASE_VERSION,
// CFP_LP_CURRENT and CFP_LP_PREV that tell which fix level the
// installation is at, with copies (VELOR_INI.BCK, PATCH_INI.BCK) saved
// into a release's backup directory on upgrade and put back on revert.
//
// Reads gState.mode, packageKind, programDir, gpVelorData, giPartitions,
// installedRelease, gpStrings (42 the package tag, 43 "SKIP" or a label).
#pragma once

#include <string>

// At the end of an upgrade (targetLabel: the new label, otherLabel: the
// base label) or a revert (targetLabel: the label reverted to): saves the
// copies into the backup directory of the release being left and sets the
// keys, or puts the copies back and sets CFP_LP_PREV. 1, or 0 on a failed
// copy or key write (logged). A failed copy, a failed CFP_LP_PREV or
// CFP_LP_BASE_VERSION write stops at once; a failed CFP_LP_CURRENT write on
// upgrade or CFP_LP_PREV write on a revert with the ini present lets the
// other data directories be done and makes the result 0. On revert
// CFP_LP_PREV is written without saving its old value: the copy it would go
// into has just been put back and removed. A package tagged "VSD" changes
// nothing.
int UpdateVelorIni(const std::string& targetLabel, const std::string& otherLabel);

// Restores target from the copy backup: the whole file when target is
// missing, else only CFP_LP_BASE_VERSION and CFP_LP_CURRENT. 1, or 0 when
// there is no copy, the copy fails or either key cannot be restored.
int RestoreVelorIni(const std::string& target, const std::string& backup);

// Writes key := value into section Velor of iniPath, first saving the
// key's old value into backupPath when that copy does not exist yet.
// 1 when the new value was written.
int SetIniValueWithBackup(const std::string& key, const std::string& value, const std::string& iniPath,
                          const std::string& backupPath);

// Puts key back from backupPath into iniPath (deleted when the copy lacks
// it). 0 when there is no copy or the write fails.
int RestoreIniValue(const std::string& key, const std::string& iniPath, const std::string& backupPath);

// Deletes dir's VELOR_INI.BCK and PATCH_INI.BCK, then dir. 1 when dir is gone.
int RemoveIniBackups(const std::string& dir);

// Copies sourcePath to backupPath unless backupPath exists. 1 when the copy
// exists afterwards. Here and in the operations above, a copy that fails
// part-way is deleted: a copy, once there, is never made again, so a
// partial one would pass for the saved original.
int BackupIfMissing(const std::string& backupPath, const std::string& sourcePath);

// The installation's data model for one run: the installed paths a payload
// entry addresses, where each of them builds its new content, and where
// each keeps its backup. The file pass, the final rename, backup
// verification, the revert and the patch record all ask here, so that they
// agree on every name.
//
// Every target has a temporary file and a backup of its own:
// - the temporary file "UPTMP%04d.TMP" lies in the target's own directory,
//   so that installing it is one rename on one file system, and two data
//   directories never share one;
// - a plain package (packageKind 0) keeps a backup beside its target
//   ("<target without extension>%04d.IIB");
// - a hotfix or fixpack keeps the first target's backup in the backup
//   directory of the program directory ("<backupDir>\<stem>%04d.IIB", the
//   name the patch record lists), and every further data directory's in
//   that data directory's own backup directory under the same relative name
//   ("<data directory>\<backup directory name>\<stem>%04d.IIB"), beside the
//   copy of its VELOR.INI. One data directory's file therefore never stands
//   in for another's, and a backup stays on its target's file system.
//
// Reads gState.packageKind, backupDir, gpVelorData, dataDirValid,
// systemDir.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct EntryTarget {
    std::string path;     // relative to the program directory, or absolute
    std::string dataDir;  // the data directory of a per-data-directory target, else ""
    bool valid = true;    // false for a data directory whose dataDirValid flag is 0
    bool last = false;    // the target with the highest index
    std::size_t index = 0;  // 0 for the first target (the first data directory)
};

// Targets in order: directory kind 2 gives "%s\%s" of every data directory of
// gState.gpVelorData (valid marks the dataDirValid flag), kind 3 gives
// systemDir's, any other kind the name itself.
std::vector<EntryTarget> EntryTargets(std::string_view name, std::uint32_t dirKind);

// The part of a path after its last separator ('\' or '/'); all of it
// without one.
std::string LastPathComponent(std::string_view path);

// The temporary file in which entry n builds target's new content:
// "UPTMP%04d.TMP" in the target's directory (the working directory for a
// name without one).
std::string TargetTempPath(const EntryTarget& target, std::uint32_t n);

// Where target's backup of entry n (named entryName in the package) lies;
// nothing is created. See the header comment for the rule.
std::string TargetBackupPath(std::string_view entryName, const EntryTarget& target, std::uint32_t n);

// The backup name a patch record lists for a file of a release:
// LabelToDirName(label) + "\" + stem of fileName's last component + "%04d"
// of id + ".IIB", relative to the program directory.
std::string MakeBackupName(std::string_view label, std::string_view fileName, std::uint32_t id);

// The backup of a further data directory for a recorded backup name: the
// same relative name inside the data directory.
std::string DataDirBackupPath(std::string_view dataDir, std::string_view recordedBackupName);

// True for a name that stays inside the directory it is relative to: not
// empty, no drive, no leading separator, no "." or ".." component, no
// control character. A package naming anything else is damaged or hostile.
bool IsNameInsideInstallation(std::string_view name);

// The directory whose file system holds a target of that kind: the program
// directory (the working directory, "."), the target's data directory, or
// the system directory.
std::string TargetRoot(const EntryTarget& target, std::uint32_t dirKind);

// Every file a run may rewrite besides the entries' targets: the patch
// record, the product ini files, the release-strings library, and the
// copies of them a run keeps in the backup directory dirName (a name
// relative to the program and data directories).
std::vector<std::string> RecordFiles(const std::string& dirName);

// Flushes each file system of roots to stable storage, one call per root.
// false after logging "<operation>: Failed to sync %s (%ld)" for a root that
// failed; the others are still flushed.
[[nodiscard]] bool SyncRoots(const std::set<std::string>& roots, const char* operation);

// The patch record file (PATCH.INI, or CWA.INI for a CWA package) in the
// program directory: the installed hotfixes and fixpacks, and for every
// release the installation has been at, the files that release touched,
// their checksums in it and where the copy of that version is kept.
//
// Format (private profile, read and written through platform/profile.h):
//   [HOTFIXES] / [FIXPACKS]   Label001="<trimmed label>", Label002=...
//   ["<trimmed label>"]       File001=<name>, Checksum001=0x1a2b (%#lx),
//                             BackupName001=<LabelToDirName>\<stem><id %04d>.IIB
// Lists are numbered from 1 without gaps and end at the first key that
// reads as "DEFAULT" (the default given to every read); a key present
// with an empty value is an error.
//
// Reads gState.programDir, patchRecordName, packageKind, mode, gpStrings
// (42, the package tag); writes gState.fixEntryCount.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "package/records.h"
#include "platform/files.h"
#include "store/entry_targets.h"

// A release's backup directory name (LabelToDirName of its label) that
// can be used as one: a single component right inside the program
// directory, never empty, ".", "..", or a path with separators.
bool IsBackupDirName(std::string_view dirName);

// The checks every path a release section lists goes through before it is
// used: the record may have been written by someone other than the
// installer. File is a name inside the installation
// (IsNameInsideInstallation); BackupName is "<dir>\<file>", dir the backup
// directory name of the section's own label or of a label listed under
// FIXPACKS or HOTFIXES, file one plain component. A refused value is
// logged once, naming the record, section, key and value ("PATCH.INI:
// section "<label>", File001=<value> names no file inside the
// installation; refused.").
class RecordedPaths {
public:
    explicit RecordedPaths(std::string_view label);
    [[nodiscard]] bool FileAccepted(const std::string& key, std::string_view value) const;
    [[nodiscard]] bool BackupAccepted(const std::string& key, std::string_view value) const;
    // The same checks without the log line.
    bool IsFile(std::string_view value) const;
    bool IsBackup(std::string_view value) const;

private:
    void LogRefused(const std::string& key, std::string_view value, const char* why) const;
    std::string section_;
    std::set<std::string> backupDirs_;
};

// A release section's name: the label in double quotes ("%c%s%c"), the
// form label list values are written in too.
std::string ReleaseSectionName(std::string_view label);

// A checksum as the record writes it, "%#lx" ("0x1a2b"; 0 gives "0").
std::string ChecksumText(std::uint32_t checksum);

// "%s\\%s" of programDir and patchRecordName.
std::string PatchRecordPath();

// After a successful hotfix or fixpack upgrade: lists newLabel under
// FIXPACKS (packageKind 2) or HOTFIXES (otherwise), once, then
// UpdatePatchInfo. fileTable is the release record's file table.
// The label and the release sections are changed in memory and the record
// replaced once at the end (platform::ProfileEditor): when a step stops
// (an empty label key, a section that cannot be written, no memory for the
// base section's names) or a key is refused, nothing is written and the
// record stays as it was, with the failure logged ("Writing profile
// section to  patch.ini error: %d", and the problem text when there is one).
// True when the record was written.
// baseBackupNames gives, by resource id, the backup name an upgrade chose
// instead of MakeBackupName's for the base release (relative to the
// program directory), when it chose another.
using BackupNames = std::map<std::uint32_t, std::string>;
[[nodiscard]] bool UpdatePatchLabels(const std::string& baseLabel, const std::string& newLabel,
                                     std::span<const package::FileTableEntry> fileTable,
                                     const BackupNames& baseBackupNames = {});

// Writes newLabel's release section afresh (new checksums) and appends to
// baseLabel's section the files it did not list before the call (base
// checksums; a name the table holds twice is appended twice, each with its
// own backup). Written whole or not at all, as UpdatePatchLabels. Running
// out of memory for the base section's names is logged ("Memory allocation
// for canPatchFilesn  %d failed: %d") and ends the update, not the process.
void UpdatePatchInfo(const std::string& baseLabel, const std::string& newLabel,
                     std::span<const package::FileTableEntry> fileTable, const BackupNames& baseBackupNames = {});

// The BackupName the release section of label lists for each File (the
// first entry with that File); empty when the section lists none or cannot
// be read. An entry whose paths RecordedPaths refuses is left out.
std::map<std::string, std::string> RecordedBackupNames(std::string_view label);

// The File the release section of label lists with backupName, "" when
// none does or the section cannot be read.
std::string RecordedFileOfBackup(std::string_view label, std::string_view backupName);

// Checks the backups a revert to label would restore: 1 all present and
// matching; -1 one missing, (packageKind 1 or 2) one not matching, the
// section unreadable, or a path in it refused (RecordedPaths); 0 one not
// matching with packageKind 0. Sets gState.fixEntryCount to the number of
// the first absent BackupName key.
int VerifyFixChecksums(std::string label);

// Checks the installed files against the checksums recorded for label and
// writes each matching one ("\t<path>\n"), and each differing one
// ("\t<path> overwritten.\n"), to report. 2 all that could be checked
// match; 0 one differs; 1 the section could not be read, lists a File
// RecordedPaths refuses, or the report could not be written (logged). A
// file whose path contains "vstrings" (the release-strings library, which
// the release stamp rewrites after every upgrade) is listed as present and
// never counted as differing; an entry without a Checksum key counts as
// matching, as in VerifyFixChecksums.
int CheckInstalledFiles(std::string label, platform::File& report);

// Walks the labels recorded under FIXPACKS, then HOTFIXES, in list order,
// handing each to visit until it returns true (true then). A label key
// present with an empty value is logged ("Getting profile string for %s,
// section %s in %s: error: %d") and passed over. A section without entries
// is passed over, and logged ("Getting profile string for section %s in
// %s: error: %d") when logEmptySections.
bool VisitRecordedFixLabels(const std::function<bool(const std::string&)>& visit, bool logEmptySections);

// Removes the backup directory of every recorded fix (FIXPACKS first);
// with packageKind 1 also the licence copy and the patch record file.
// Failures are logged and do not stop the purge; a file already gone is
// no failure. Only what a run makes there is deleted (backups
// "<stem>NNNN.IIB", the record copies, the release-strings copy): any
// other file is logged and left, and so is the directory then. A label
// whose directory name IsBackupDirName refuses is logged and passed over.
void RemoveFixBackups();

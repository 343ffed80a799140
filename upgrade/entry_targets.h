// The installed paths a payload entry addresses, shared by the file pass and
// the final rename, and the file systems those passes flush once at their end.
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
};

// Targets in order: directory kind 2 gives "%s\%s" of every data directory of
// gState.gpVelorData (valid marks the dataDirValid flag), kind 3 gives
// systemDir's, any other kind the name itself.
std::vector<EntryTarget> EntryTargets(std::string_view name, std::uint32_t dirKind);

// True for a name that stays inside the directory it is relative to: not
// empty, no drive, no leading separator, no "." or ".." component, no
// control character. A package naming anything else is damaged or hostile.
bool IsNameInsideInstallation(std::string_view name);

// The directory whose file system holds a target of that kind: the program
// directory (the working directory, "."), the target's data directory, or
// the system directory.
std::string TargetRoot(const EntryTarget& target, std::uint32_t dirKind);

// Flushes each file system of roots to stable storage, one call per root.
// false after logging "<operation>: Failed to sync %s (%ld)" for a root that
// failed; the others are still flushed.
[[nodiscard]] bool SyncRoots(const std::set<std::string>& roots, const char* operation);

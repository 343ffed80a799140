// Directory listings and whole-tree removal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct DirEntry {
    std::string name;
    bool isDirectory = false;
    std::uint64_t size = 0;
};

// The entries of a directory whose names match pattern ('*' any run, '?'
// one character, without regard to case), "." and ".." left out, sorted by
// name without regard to case so that runs are repeatable. False with the
// last error set when the directory cannot be read.
bool ListDirectory(std::string_view directory, std::string_view pattern, std::vector<DirEntry>* entries);

// True when name matches the pattern as ListDirectory matches.
bool MatchesPattern(std::string_view name, std::string_view pattern);

// Makes `to` (which must not exist) a copy of the tree at `from` that costs
// no data: every regular file linked (the same file under a second name),
// every directory made anew with its mode and times, every symbolic link copied as a
// link with its target and times, never followed. Both must lie on one file system. False (last
// error set) when any of it could not be made, or the tree holds anything
// else; what was made stays for the caller to remove.
bool LinkTree(std::string_view from, std::string_view to);

// Removes the directory and everything below it; links are removed, never
// followed. False (last error set) when something could not be removed.
bool RemoveTree(std::string_view directory);

}  // namespace platform

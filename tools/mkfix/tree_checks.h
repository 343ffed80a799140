// What mkfix checks in the trees it reads before it builds a package: names
// that differ only in case.
//
// The installer finds a name in the target as its platform layer does
// (platform/paths.h): the exact name, else the only name that matches
// without regard to case. So names that differ only in case ("case twins",
// nf/xt_mark.h and nf/xt_MARK.h) are distinct files, but an entry whose
// name has no exact match in the installed tree lands on its twin there.
// Trees are read with std::filesystem; nothing is followed out of a tree
// (links are not entered) and nothing is written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mkfix {

// The groups of names in `tree` that differ only in case, each a sorted list
// of paths relative to the tree ('\'-separated), the groups in path order.
// Unreadable parts of the tree are passed over (the build reads what it
// needs and reports its own errors).
std::vector<std::vector<std::string>> CaseTwinsIn(const std::filesystem::path& tree);

// One line for the builder naming the twins of `tree` (at most a few groups
// and how many more), or nothing when it has none. `what` names the tree
// ("the base tree").
std::optional<std::string> DescribeCaseTwins(const std::string& what, const std::filesystem::path& tree);

// The path in `tree` an entry named `name` ('\'-separated, relative to the
// tree) would be taken for by the installer although it is another name:
// the first component of the name that has no exact match in its directory
// while a name there differs from it only in case. That twin's path
// ('\'-separated), or nothing.
std::optional<std::string> ShadowedTwin(const std::filesystem::path& tree, const std::string& name);

}  // namespace mkfix

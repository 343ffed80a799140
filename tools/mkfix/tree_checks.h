// What mkfix checks in the trees it reads before it builds a package: names
// that differ only in case, and the paths each component's installer step
// needs.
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

#include "tools/mkfix/component_payload.h"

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

// What the component's installer step needs of its trees before it deletes
// the installed component, checked for an entry named `entryName`:
//   every kind  every name in `tree` is one the installer unpacks (no ':',
//               no component over 255 bytes, no path over 4096 bytes)
//   dojo        the entry name's version directory ("dojo-X\", at most 20
//               characters), and a "template" directory at the top of the
//               tree (moved to corvan\template\dojo-X after the old dojo
//               was deleted)
//   jvm         bin/java (or bin/java.exe), an executable regular file, in
//               the installed runtime `base` (it runs the patch) and in the
//               new runtime `tree` (it runs the next one)
// The reason, naming the component and the missing path, or nothing when
// all is there.
std::optional<std::string> MissingForComponent(ComponentKind kind, const std::string& entryName,
                                               const std::filesystem::path& tree, const std::filesystem::path& base);

}  // namespace mkfix

/*
 * Checks directory trees read from disk and returns, as text for the builder, what the installer
 * would trip over in them. Directory listings are grouped by an ASCII-lowercased name. CaseTwinsIn
 * uses that grouping in every directory. FindAsInstalled and ShadowedTwin descend one path
 * component at a time, preferring the exact name and falling back to the folded group.
 * MissingForComponent runs the name check shared by every kind first, then the kind's own check,
 * and returns the first problem. Links are never descended into.
 */
#include "tools/mkfix/tree_checks.h"

#include <algorithm>
#include <map>

#include "package/archive_names.h"

namespace fs = std::filesystem;

namespace mkfix {
namespace {

// Only the ASCII letters A to Z are lowered. Any byte of a multi-byte character stays as it is, so
// non-ASCII names that differ in case are never grouped.
std::string Folded(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string Backslashed(std::string s) {
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

// The names of one directory, by folded name. Empty when it cannot be read.
std::map<std::string, std::vector<std::string>> NamesByFolded(const fs::path& dir) {
    std::map<std::string, std::vector<std::string>> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        names[Folded(name)].push_back(name);
    }
    return names;
}

// Every directory of the tree, the tree itself first, relative to it; links
// are not entered.
std::vector<fs::path> DirectoriesOf(const fs::path& tree) {
    // The empty path stands for the tree itself and sorts before every other relative path, so
    // after the sort each directory precedes its subdirectories. is_symlink is tested before
    // is_directory, which would follow a link.
    std::vector<fs::path> dirs{fs::path()};
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(tree, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (!it->is_symlink(ec) && it->is_directory(ec))
            dirs.push_back(it->path().lexically_relative(tree));
    std::sort(dirs.begin(), dirs.end());
    return dirs;
}

// Example: dir "a/b" and name "X.h" give a\b\X.h. With the empty root dir the name comes back
// alone, with no leading separator.
std::string Joined(const fs::path& dir, const std::string& name) {
    return Backslashed((dir.empty() ? fs::path(name) : dir / name).generic_string());
}

// The tree's name for `rel` ('/'-separated) as the installer finds it: the
// exact name, else the only one that matches without regard to case.
std::optional<fs::path> FindAsInstalled(const fs::path& tree, const std::string& rel) {
    // Example: "bin/java" looks up "bin", then "java". A tree holding only "Bin" resolves through
    // the folded group. A tree holding both "BIN" and "Bin" is ambiguous and yields nothing.
    fs::path at = tree;
    std::size_t start = 0;
    while (start <= rel.size()) {
        const std::size_t end = std::min(rel.find('/', start), rel.size());
        const std::string part = rel.substr(start, end - start);
        std::error_code ec;
        // symlink_status makes an entry that is itself a link, even a dangling one, count as an
        // exact match without following it.
        if (fs::exists(fs::symlink_status(at / part, ec))) {
            at /= part;
        } else {
            auto names = NamesByFolded(at);
            auto it = names.find(Folded(part));
            if (it == names.end() || it->second.size() != 1)
                return std::nullopt;
            at /= it->second.front();
        }
        start = end + 1;
    }
    return at;
}

const char* KindName(ComponentKind kind) {
    switch (kind) {
    case ComponentKind::Hts: return "hts";
    case ComponentKind::Dojo: return "dojo";
    case ComponentKind::Osgi: return "osgi";
    case ComponentKind::CkEditor: return "ckeditor";
    case ComponentKind::Jvm: return "jvm";
    }
    return "";
}

std::optional<std::string> UnpackableNames(ComponentKind kind, const fs::path& tree) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(tree, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string rel = it->path().lexically_relative(tree).generic_string();
        package::EntryPath path;
        if (auto fault = package::SplitEntryName(rel, &path); fault != package::EntryNameFault::None)
            return std::string("the ") + KindName(kind) + " component tree " + tree.string() + " holds \"" + rel +
                   "\", which the installer refuses to unpack (" + package::DescribeEntryNameFault(fault) +
                   "): the component would be left emptied";
    }
    return std::nullopt;
}

std::optional<std::string> DojoNeeds(const std::string& entryName, const fs::path& tree) {
    constexpr std::size_t kMaxVersion = 20;  // what the dojo step parses
    // Example: "js\dojo-1.9.3\dojo.js" gives the version "dojo-1.9.3", 10 characters. A missing
    // "dojo-" sets end to npos directly, so the check below also refuses it, as it refuses a name
    // with no backslash after "dojo-".
    const std::size_t start = entryName.find("dojo-");
    const std::size_t end = start == std::string::npos ? start : entryName.find('\\', start);
    if (end == std::string::npos || end - start > kMaxVersion)
        return "the dojo component's name \"" + entryName +
               "\" must hold its version directory (dojo-X\\, at most 20 characters)";
    const std::string version = entryName.substr(start, end - start);
    const std::optional<fs::path> templates = FindAsInstalled(tree, "template");
    std::error_code ec;
    // A link to a directory fails here because symlink_status does not follow it.
    if (!templates || !fs::is_directory(fs::symlink_status(*templates, ec)))
        return "the dojo component tree " + tree.string() + " lacks the directory \"template\\\": the installer moves " +
               "js\\" + version + "\\template to template\\" + version + " after it has deleted the old dojo";
    return std::nullopt;
}

std::optional<std::string> JavaNeeds(const fs::path& runtime, const char* which) {
    std::error_code ec;
    // bin/java is tried first and the first name found decides. If bin/java exists but is
    // unusable, bin/java.exe is not consulted.
    for (const char* name : {"bin/java", "bin/java.exe"}) {
        const std::optional<fs::path> java = FindAsInstalled(runtime, name);
        if (!java)
            continue;
        const fs::file_status st = fs::symlink_status(*java, ec);
        if (!fs::is_regular_file(st))
            return std::string("the jvm component's ") + which + " " + runtime.string() + " holds bin/java, but it " +
                   "is no regular file";
        // Only the owner's execute bit is tested.
        if ((st.permissions() & fs::perms::owner_exec) == fs::perms::none)
            return std::string("the jvm component's ") + which + " " + runtime.string() +
                   " holds bin/java, but it is not executable";
        return std::nullopt;
    }
    return std::string("the jvm component's ") + which + " " + runtime.string() +
           " lacks \"bin/java\": the installer runs the runtime's bin\\java to apply the patch";
}

}  // namespace

// Groups come out ordered by directory, since DirectoriesOf sorts them, and within one directory
// by folded name, the map's key order.
std::vector<std::vector<std::string>> CaseTwinsIn(const fs::path& tree) {
    std::vector<std::vector<std::string>> groups;
    for (const fs::path& dir : DirectoriesOf(tree)) {
        for (auto& [folded, names] : NamesByFolded(tree / dir)) {
            if (names.size() < 2)
                continue;
            std::sort(names.begin(), names.end());
            std::vector<std::string> group;
            for (const std::string& name : names)
                group.push_back(Joined(dir, name));
            groups.push_back(std::move(group));
        }
    }
    return groups;
}

std::optional<std::string> DescribeCaseTwins(const std::string& what, const fs::path& tree) {
    constexpr std::size_t kShown = 4;
    const std::vector<std::vector<std::string>> groups = CaseTwinsIn(tree);
    if (groups.empty())
        return std::nullopt;
    std::string text = what + " " + tree.string() + " holds names that differ only in case, distinct files that a " +
                       "target whose names ignore case cannot hold side by side:";
    // Example: with six groups, the first four are listed, separated by "; ", and "; and 2 more"
    // follows.
    for (std::size_t g = 0; g < groups.size() && g < kShown; ++g) {
        text += g ? "; " : " ";
        for (std::size_t i = 0; i < groups[g].size(); ++i)
            text += (i ? ", \"" : "\"") + groups[g][i] + "\"";
    }
    if (groups.size() > kShown)
        text += "; and " + std::to_string(groups.size() - kShown) + " more";
    return text;
}

// Walks name while each component exists with its exact spelling. At the first one that does not,
// it returns that component's folded twin, the alphabetically first if there are several, joined
// to the path walked so far. Example: "nf\xt_MARK.h" in a tree holding only nf/xt_mark.h yields
// nf\xt_mark.h. A fully exact name, or a first missing component with no twin, gives nothing.
std::optional<std::string> ShadowedTwin(const fs::path& tree, const std::string& name) {
    fs::path at = tree;
    fs::path rel;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('\\', start), name.size());
        const std::string part = name.substr(start, end - start);
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(at / part, ec))) {
            auto names = NamesByFolded(at);
            auto it = names.find(Folded(part));
            if (it == names.end())
                return std::nullopt;  // a new name: nothing there to take for it
            std::sort(it->second.begin(), it->second.end());
            return Joined(rel, it->second.front());
        }
        at /= part;
        rel /= part;
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> MissingForComponent(ComponentKind kind, const std::string& entryName, const fs::path& tree,
                                               const fs::path& base) {
    // The name check runs for every kind before the kind's own checks, so it is the reason
    // reported when both would fail.
    if (auto bad = UnpackableNames(kind, tree))
        return bad;
    switch (kind) {
    case ComponentKind::Dojo: return DojoNeeds(entryName, tree);
    case ComponentKind::Jvm: {
        // The installed runtime is checked first, so its reason wins over one about the new
        // runtime.
        if (auto missing = JavaNeeds(base, "installed runtime"))
            return missing;
        return JavaNeeds(tree, "new runtime");
    }
    case ComponentKind::Hts:
    case ComponentKind::Osgi:
    case ComponentKind::CkEditor: break;
    }
    return std::nullopt;
}

}  // namespace mkfix

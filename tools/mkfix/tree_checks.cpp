#include "tools/mkfix/tree_checks.h"

#include <algorithm>
#include <map>


namespace fs = std::filesystem;

namespace mkfix {
namespace {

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
    std::vector<fs::path> dirs{fs::path()};
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(tree, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (!it->is_symlink(ec) && it->is_directory(ec))
            dirs.push_back(it->path().lexically_relative(tree));
    std::sort(dirs.begin(), dirs.end());
    return dirs;
}

std::string Joined(const fs::path& dir, const std::string& name) {
    return Backslashed((dir.empty() ? fs::path(name) : dir / name).generic_string());
}

}  // namespace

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
    for (std::size_t g = 0; g < groups.size() && g < kShown; ++g) {
        text += g ? "; " : " ";
        for (std::size_t i = 0; i < groups[g].size(); ++i)
            text += (i ? ", \"" : "\"") + groups[g][i] + "\"";
    }
    if (groups.size() > kShown)
        text += "; and " + std::to_string(groups.size() - kShown) + " more";
    return text;
}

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

}  // namespace mkfix

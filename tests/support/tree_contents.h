// What a directory tree holds, to compare trees for exactness: each file's
// bytes (an executable's marked "+x"), each directory as "<dir>", each
// link as "<link>" and its target.
#pragma once

#include <map>
#include <string>

#include "tests/support/test_support.h"

namespace testing_support {

using TreeContents = std::map<std::string, std::string>;

inline TreeContents ContentsOf(const fs::path& root) {
    TreeContents tree;
    std::error_code ec;
    if (!fs::is_directory(root, ec))
        return tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string key = entry.path().lexically_relative(root).generic_string();
        if (entry.is_symlink())
            tree[key] = "<link>" + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            tree[key] = "<dir>";
        else
            tree[key] = ReadFile(entry.path()) +
                        ((fs::status(entry.path()).permissions() & fs::perms::owner_exec) != fs::perms::none ? "+x" : "");
    }
    return tree;
}

// What differs from `expected`, one line per path ("" when the trees are
// the same), so that a failure names the paths instead of printing trees.
inline std::string TreeDifferences(const TreeContents& now, const TreeContents& expected) {
    std::string out;
    for (const auto& [key, content] : expected) {
        auto it = now.find(key);
        if (it == now.end())
            out += "missing: " + key + "\n";
        else if (it->second != content)
            out += "differs: " + key + "\n";
    }
    for (const auto& [key, content] : now)
        if (!expected.count(key))
            out += "extra: " + key + "\n";
    return out;
}

// Writes the tree (keys ending in '/' are directories; content ending in
// "+x" makes an executable; "<link>TARGET" a symbolic link).
inline void WriteContents(const fs::path& root, const TreeContents& tree) {
    fs::create_directories(root);
    for (const auto& [key, content] : tree) {
        if (content.starts_with("<link>")) {
            fs::create_directories((root / key).parent_path());
            fs::create_symlink(content.substr(6), root / key);
            continue;
        }
        if (content == "<dir>") {
            fs::create_directories(root / key);
            continue;
        }
        const bool exec = content.size() >= 2 && content.compare(content.size() - 2, 2, "+x") == 0;
        fs::create_directories((root / key).parent_path());
        WriteFile(root / key, exec ? content.substr(0, content.size() - 2) : content);
        if (exec)
            fs::permissions(root / key, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                            fs::perm_options::add);
    }
}

// A component's directory as tests make it: `count` small files over a
// few subdirectories, tagged, and an empty directory.
inline TreeContents ComponentFiles(const std::string& tag, int count) {
    TreeContents tree;
    for (int i = 0; i < count; ++i)
        tree["d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt"] = tag + " " + std::to_string(i) + "\n";
    tree["empty/"] = "<dir>";
    return tree;
}

// A Java runtime made for tests: bin/java runs the system's java, beside
// the security policy, a few hundred class files of varied sizes, and
// links as a packaged runtime has them: relative and absolute, to a file
// and to a directory, inside and outside, and one that leads nowhere.
inline TreeContents GoldRuntime() {
    TreeContents jvm;
    jvm["bin/java"] = "#!/bin/sh\nexec java \"$@\"\n+x";
    jvm["lib/security/java.pol"] = "grant { permission java.security.AllPermission; };\n";
    for (int i = 0; i < 300; ++i)
        jvm["lib/modules/m" + std::to_string(i % 10) + "/c" + std::to_string(i) + ".class"] =
            "class " + std::to_string(i) + std::string(static_cast<std::size_t>(200 + i * 7), static_cast<char>('a' + i % 26));
    jvm["legal/"] = "<dir>";
    jvm["lib/libjsig.so"] = "<link>modules/m1/c1.class";
    jvm["conf"] = "<link>lib/security";
    jvm["lib/security/cacerts"] = "<link>/etc/ssl/certs/java/cacerts";
    jvm["lib/host-ssl"] = "<link>/etc/ssl";
    jvm["docs"] = "<link>../../../share/doc/openjdk-17-jre-headless";
    return jvm;
}

}  // namespace testing_support

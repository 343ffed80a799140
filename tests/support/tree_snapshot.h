// What a directory tree looks like to someone asking whether a run wrote,
// changed or removed anything in it: each entry's kind, owner, mode, inode
// and link target, and for files also size and change time (every write,
// truncation, chmod, chown or link count change moves the change time).
#pragma once

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace testing_support {

struct EntryState {
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec ctime{}, mtime{};
    std::string target;  // of a symbolic link
};

using TreeSnapshot = std::map<std::string, EntryState>;  // by path relative to the root

inline TreeSnapshot SnapshotTree(const fs::path& root) {
    TreeSnapshot tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat st;
        if (lstat(entry.path().c_str(), &st) != 0)
            continue;
        EntryState& e = tree[entry.path().lexically_relative(root).string()];  // links not resolved
        e = {st.st_mode, st.st_uid, st.st_gid, st.st_ino, st.st_size, st.st_ctim, st.st_mtim, {}};
        if (S_ISLNK(st.st_mode))
            e.target = fs::read_symlink(entry.path()).string();
        if (S_ISDIR(st.st_mode))
            e.size = 0, e.ctime = e.mtime = {};  // entries added or removed show as entries
    }
    return tree;
}

// A path is allowed when it is one of `allowed` or lies below one.
inline bool IsAllowed(const std::string& path, const std::vector<std::string>& allowed) {
    for (const std::string& a : allowed)
        if (path == a || path.rfind(a + "/", 0) == 0)
            return true;
    return false;
}

inline bool SameEntry(const EntryState& a, const EntryState& b) {
    return a.mode == b.mode && a.uid == b.uid && a.gid == b.gid && a.ino == b.ino && a.size == b.size &&
           a.ctime.tv_sec == b.ctime.tv_sec && a.ctime.tv_nsec == b.ctime.tv_nsec &&
           a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec && a.target == b.target;
}

// One line for each entry outside `allowed` that appeared, went or changed.
inline std::vector<std::string> ChangesOutside(const TreeSnapshot& before, const TreeSnapshot& after,
                                               const std::vector<std::string>& allowed) {
    std::vector<std::string> changes;
    for (const auto& [path, was] : before) {
        if (IsAllowed(path, allowed))
            continue;
        auto now = after.find(path);
        if (now == after.end())
            changes.push_back("removed: " + path);
        else if (!SameEntry(was, now->second))
            changes.push_back("changed: " + path + " (size " + std::to_string(was.size) + " -> " +
                              std::to_string(now->second.size) + ")");
    }
    for (const auto& [path, now] : after)
        if (!IsAllowed(path, allowed) && !before.count(path))
            changes.push_back("new: " + path);
    return changes;
}

}  // namespace testing_support

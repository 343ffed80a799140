#include "platform/dirlist.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/syscalls.h"

namespace platform {
namespace {

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool Match(std::string_view name, std::string_view pattern) {
    // Iterative matcher with one backtrack point: linear enough for names,
    // and no recursion for a pattern of many stars.
    std::size_t n = 0, p = 0, starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || Fold(pattern[p]) == Fold(name[n]))) {
            ++n;
            ++p;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool RemoveTreeAt(int parentFd, const char* name) {
    struct stat st;
    if (Sys().fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (Sys().unlinkat(parentFd, name, 0) != 0) {
            SetLastError(ErrorFromErrno(errno));
            return false;
        }
        return true;
    }
    int fd = Sys().openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    DIR* d = Sys().fdopendir(fd);
    if (!d) {
        Sys().close(fd);
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    bool ok = true;
    std::vector<std::string> children;
    while (dirent* e = Sys().readdir(d)) {
        std::string_view child = e->d_name;
        if (child != "." && child != "..")
            children.emplace_back(child);
    }
    for (const std::string& child : children)
        ok = RemoveTreeAt(dirfd(d), child.c_str()) && ok;
    Sys().closedir(d);
    if (ok && Sys().unlinkat(parentFd, name, AT_REMOVEDIR) != 0) {
        SetLastError(ErrorFromErrno(errno));
        ok = false;
    }
    return ok;
}

}  // namespace

bool MatchesPattern(std::string_view name, std::string_view pattern) { return Match(name, pattern); }

bool ListDirectory(std::string_view directory, std::string_view pattern, std::vector<DirEntry>* entries) {
    entries->clear();
    std::string host = HostPath(directory);
    DIR* d = Sys().opendir(host.c_str());
    if (!d) {
        SetLastError(errno == ENOENT ? ERR_PATH_NOT_FOUND : ErrorFromErrno(errno));
        return false;
    }
    while (dirent* e = Sys().readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == ".." || !Match(name, pattern))
            continue;
        DirEntry entry;
        entry.name = std::string(name);
        struct stat st;
        if (Sys().fstatat(dirfd(d), e->d_name, &st, 0) == 0) {
            entry.isDirectory = S_ISDIR(st.st_mode);
            entry.size = static_cast<std::uint64_t>(st.st_size);
        }
        entries->push_back(std::move(entry));
    }
    Sys().closedir(d);
    std::sort(entries->begin(), entries->end(), [](const DirEntry& a, const DirEntry& b) {
        int c = CompareNoCase(a.name, b.name);
        return c != 0 ? c < 0 : a.name < b.name;
    });
    return true;
}

bool RemoveTree(std::string_view directory) {
    std::string host = HostPath(directory);
    return RemoveTreeAt(AT_FDCWD, host.c_str());
}

}  // namespace platform

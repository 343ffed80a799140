#include "platform/dirlist.h"

#include <algorithm>
#include <climits>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/file_internal.h"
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

// The names of an open directory, "." and ".." left out; false (last error
// set) when it cannot be read.
bool ChildNames(int fd, std::vector<std::string>* names) {
    DIR* d = Sys().fdopendir(fd);
    if (!d) {
        Sys().close(fd);
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    while (dirent* e = Sys().readdir(d)) {
        std::string_view child = e->d_name;
        if (child != "." && child != "..")
            names->emplace_back(child);
    }
    Sys().closedir(d);
    return true;
}

bool Fail() {
    SetLastError(ErrorFromErrno(errno));
    return false;
}

// Mirrors `name` in fromFd as `name` in toFd: directories made anew (with
// their mode), regular files linked, links copied as links. Anything else
// (a device, a FIFO, a socket) is refused.
bool LinkTreeAt(int fromFd, const char* from, int toFd, const char* to) {
    struct stat st;
    if (Sys().fstatat(fromFd, from, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail();
    if (S_ISREG(st.st_mode))
        return Sys().linkat(fromFd, from, toFd, to, 0) == 0 || Fail();
    if (S_ISLNK(st.st_mode)) {
        std::string target(PATH_MAX, '\0');
        const ssize_t n = Sys().readlinkat(fromFd, from, target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size())
            return Fail();
        target.resize(static_cast<std::size_t>(n));
        // With its own time: an archive of the copy is then the archive
        // of the original.
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        return (Sys().symlinkat(target.c_str(), toFd, to) == 0 &&
                Sys().utimensat(toFd, to, times, AT_SYMLINK_NOFOLLOW) == 0) ||
               Fail();
    }
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(ERR_ACCESS_DENIED);
        return false;
    }
    if (Sys().mkdirat(toFd, to, st.st_mode & 07777) != 0)
        return Fail();
    const int source = Sys().openat(fromFd, from, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (source < 0)
        return Fail();
    const int target = Sys().openat(toFd, to, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (target < 0) {
        Sys().close(source);
        return Fail();
    }
    const int listing = Sys().openat(source, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    std::vector<std::string> children;
    bool ok = listing >= 0 ? ChildNames(listing, &children) : Fail();
    for (const std::string& child : children)
        if (ok)
            ok = LinkTreeAt(source, child.c_str(), target, child.c_str());
    // Its times last, once nothing is added to it any more: an archive of
    // the copy keeps an empty directory's time.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (ok && Sys().futimens(target, times) != 0)
        ok = Fail();
    Sys().close(source);
    Sys().close(target);
    return ok;
}

}  // namespace

bool LinkTree(std::string_view from, std::string_view to) {
    // Both ends from their checked parents: a link another user planted on
    // the way leads neither the copy nor its source elsewhere.
    const Parent source(HostPath(from));
    const Parent target(HostPathForNewName(to));
    if (!source.IsOpen() || !target.IsOpen())
        return false;
    if (!source.IsName() || !target.IsName()) {
        SetLastError(ERR_ACCESS_DENIED);
        return false;
    }
    return LinkTreeAt(source.fd(), source.name(), target.fd(), target.name());
}

bool MatchesPattern(std::string_view name, std::string_view pattern) { return Match(name, pattern); }

bool ListDirectory(std::string_view directory, std::string_view pattern, std::vector<DirEntry>* entries) {
    entries->clear();
    // Reached as a file is: a link planted on the way, or at the directory's
    // own name in a directory another user may write, is refused.
    const int at = OpenDirectoryChecked(HostPath(directory));
    if (at < 0)
        return false;
    const int fd = Sys().openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    Sys().close(at);
    DIR* d = fd < 0 ? nullptr : Sys().fdopendir(fd);
    if (!d) {
        const int err = errno;
        if (fd >= 0)
            Sys().close(fd);
        SetLastError(err == ENOENT ? ERR_PATH_NOT_FOUND : ErrorFromErrno(err));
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
    // From the checked parent down, one name at a time: a link planted on
    // the way never turns the removal onto another tree.
    const Parent parent(HostPath(directory));
    if (!parent.IsOpen())
        return false;
    if (!parent.IsName()) {
        SetLastError(ERR_ACCESS_DENIED);
        return false;
    }
    return RemoveTreeAt(parent.fd(), parent.name());
}

}  // namespace platform

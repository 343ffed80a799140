#include "platform/paths.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/syscalls.h"

namespace platform {
namespace {

char FoldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string DriveRoot(char letter) {
    char name[] = "UPVELOR_DRIVE_X";
    name[sizeof(name) - 2] = static_cast<char>(letter >= 'a' ? letter - 'a' + 'A' : letter);
    const char* root = std::getenv(name);
    if (root && *root)
        return root;
    return "/";
}

std::string WorkingDirectory() {
    std::vector<char> buf(4096);
    while (!getcwd(buf.data(), buf.size())) {
        if (errno != ERANGE)
            return "/";
        buf.resize(buf.size() * 2);
    }
    return buf.data();
}

std::string Join(const std::string& dir, std::string_view name) {
    std::string out = dir;
    if (out.empty() || out.back() != '/')
        out += '/';
    out += name;
    return out;
}

// The entry of dir that matches name without regard to case: the first in
// byte order, so that runs are repeatable.
std::optional<std::string> FindNoCase(const std::string& dir, std::string_view name) {
    DIR* d = Sys().opendir(dir.c_str());
    if (!d)
        return std::nullopt;
    std::optional<std::string> best;
    while (dirent* e = readdir(d)) {
        std::string_view entry = e->d_name;
        if (EqualsNoCase(entry, name) && (!best || entry < *best))
            best = std::string(entry);
    }
    closedir(d);
    return best;
}

std::string ResolveComponent(const std::string& dir, std::string_view name) {
    std::string exact = Join(dir, name);
    struct stat st;
    if (Sys().lstat(exact.c_str(), &st) == 0)
        return exact;
    if (auto found = FindNoCase(dir, name))
        return Join(dir, *found);
    return exact;
}

std::string Parent(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Where a path starts: a drive's root, "/", or the working directory.
std::string StartDirectory(std::string_view path, std::size_t& pos) {
    if (path.size() >= 2 && path[1] == ':' && IsDriveLetter(path[0])) {
        pos = 2;
        return DriveRoot(path[0]);
    }
    if (!path.empty() && IsSeparator(path[0]))
        return std::string(1, '/');
    return WorkingDirectory();
}

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (FoldCase(a[i]) != FoldCase(b[i]))
            return false;
    return true;
}

int CompareNoCase(std::string_view a, std::string_view b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(FoldCase(a[i]));
        unsigned char y = static_cast<unsigned char>(FoldCase(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

std::string HostPath(std::string_view path) {
    std::size_t pos = 0;
    std::string current = StartDirectory(path, pos);
    while (pos < path.size()) {
        std::size_t end = pos;
        while (end < path.size() && !IsSeparator(path[end]))
            ++end;
        std::string_view name = path.substr(pos, end - pos);
        pos = end + 1;
        if (name.empty() || name == ".")
            continue;
        if (name == "..") {
            current = Parent(current);
            continue;
        }
        current = ResolveComponent(current, name);
    }
    return current;
}

}  // namespace platform

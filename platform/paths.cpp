#include "platform/paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <list>
#include <optional>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <unordered_map>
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

// The working directory as the process's last change made it: read from
// the kernel once, then kept by SetCurrentDirectory (every change goes
// through it), since every relative name is resolved against it and asking
// each time cost a system call per name.
std::string& KnownWorkingDirectory() {
    static std::string dir;
    return dir;
}

std::string WorkingDirectory() {
    std::string& known = KnownWorkingDirectory();
    if (!known.empty())
        return known;
    std::vector<char> buf(4096);
    while (!getcwd(buf.data(), buf.size())) {
        if (errno != ERANGE)
            return "/";
        buf.resize(buf.size() * 2);
    }
    known = buf.data();
    return known;
}

std::string Join(const std::string& dir, std::string_view name) {
    std::string out = dir;
    if (out.empty() || out.back() != '/')
        out += '/';
    out += name;
    return out;
}

std::uint64_t listingsRead = 0;

// File systems whose change notification reports every change made on this
// host: local disks and memory. Network file systems (changes made by other
// hosts go unreported), FUSE and the kernel's own (/proc, /sys) are not.
bool NotifiesEveryChange(int fd) {
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return false;
    switch (static_cast<std::uint32_t>(fs.f_type)) {
    case 0xEF53u:      // ext2, ext3, ext4
    case 0x58465342u:  // XFS
    case 0x9123683Eu:  // Btrfs
    case 0x01021994u:  // tmpfs
    case 0x858458F6u:  // ramfs
    case 0x794C7630u:  // overlayfs
    case 0xF2F52010u:  // F2FS
    case 0x2FC12FC1u:  // ZFS
        return true;
    default: return false;
    }
}

// Set in a child made by fork: the notification descriptor is shared with
// the parent, whose events the child must neither read nor unwatch.
bool forkedChild = false;

// The listings of directories, by device and inode, kept current by
// inotify. One thread; no locks.
class DirectoryCache {
public:
    enum class Result {
        Spelled,      // spelling: the name as the directory has it
        Absent,       // no such name, whatever the case
        NoDirectory,  // the directory is missing or no directory: nothing to find
        NotCached,    // the caller must look for itself
    };
    struct Lookup {
        Result result = Result::NotCached;
        std::string_view spelling;
    };

    DirectoryCache() { pthread_atfork(nullptr, nullptr, [] { forkedChild = true; }); }
    DirectoryCache(const DirectoryCache&) = delete;
    DirectoryCache& operator=(const DirectoryCache&) = delete;

    void SetLimits(std::size_t maxDirectories, std::size_t maxNames) {
        Clear(true);
        maxDirectories_ = maxDirectories;
        maxNames_ = maxNames;
    }

    // Applies the changes the kernel reported since the last call.
    void CatchUp() {
        if (forkedChild)
            LeaveToParent();
        if (notify_ < 0)
            return;
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            // Not through Sys(): a test's stand-in for read must not feed
            // the cache events that never happened.
            ssize_t n = read(notify_, buffer, sizeof(buffer));
            if (n <= 0)
                return;  // EAGAIN: all caught up (EINTR: the next call goes on)
            for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
                inotify_event event;
                std::memcpy(&event, buffer + at, sizeof(event));
                const char* name = buffer + at + sizeof(event);
                std::size_t room = std::min<std::size_t>(event.len, static_cast<std::size_t>(n) - at - sizeof(event));
                Apply(event, std::string_view(name, strnlen(name, room)));
                at += sizeof(event) + event.len;
            }
        }
    }

    Lookup Find(const std::string& dir, std::string_view name) {
        if (maxDirectories_ == 0 || !Notifier())
            return {};
        struct stat st;
        if (Sys().stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return {Result::NoDirectory, {}};
        Key key{st.st_dev, st.st_ino};
        auto it = listings_.find(key);
        Listing* listing = it != listings_.end() ? &it->second : Load(dir, key);
        if (!listing)
            return {};
        lru_.splice(lru_.begin(), lru_, listing->age);
        return listing->Spell(name);
    }

    std::size_t Directories() const { return listings_.size(); }
    std::size_t Names() const { return names_; }

private:
    struct Key {
        dev_t dev;
        ino_t ino;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(k.ino) * 0x9E3779B97F4A7C15ull ^ k.dev);
        }
    };

    struct Listing {
        int watch = -1;
        std::size_t names = 0;
        std::list<Key>::iterator age;
        // Folded name -> its spellings, in byte order.
        std::unordered_map<std::string, std::vector<std::string>> spellings;

        // An exact match wins; otherwise the only spelling there is. Names
        // that differ only in case are distinct files: with several and no
        // exact match, none of them is the name.
        Lookup Spell(std::string_view name) const {
            auto it = spellings.find(FoldedName(name));
            if (it == spellings.end())
                return {Result::Absent, {}};
            for (const std::string& s : it->second)
                if (s == name)
                    return {Result::Spelled, s};
            if (it->second.size() > 1)
                return {Result::Absent, {}};
            return {Result::Spelled, it->second.front()};
        }
        bool Add(std::string_view name) {
            std::vector<std::string>& list = spellings[FoldedName(name)];
            auto at = std::lower_bound(list.begin(), list.end(), name);
            if (at != list.end() && *at == name)
                return false;
            list.insert(at, std::string(name));
            ++names;
            return true;
        }
        bool Remove(std::string_view name) {
            auto it = spellings.find(FoldedName(name));
            if (it == spellings.end())
                return false;
            auto at = std::find(it->second.begin(), it->second.end(), name);
            if (at == it->second.end())
                return false;
            it->second.erase(at);
            if (it->second.empty())
                spellings.erase(it);
            --names;
            return true;
        }
    };

    static constexpr std::uint32_t kWatchMask =
        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR;

    bool Notifier() {
        if (notify_ == kUnavailable)
            return false;
        if (notify_ < 0)
            notify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (notify_ < 0)
            notify_ = kUnavailable;
        return notify_ >= 0;
    }

    // Reads the directory into a new listing; null when it cannot be
    // watched, read, or held.
    Listing* Load(const std::string& dir, const Key& key) {
        DIR* d = Sys().opendir(dir.c_str());
        if (!d)
            return nullptr;
        struct stat st;
        int fd = dirfd(d);
        if (Sys().fstat(fd, &st) != 0 || !(Key{st.st_dev, st.st_ino} == key) || !NotifiesEveryChange(fd)) {
            Sys().closedir(d);
            return nullptr;
        }
        // Watched through the open descriptor, so that it is this directory
        // whatever happens to the path meanwhile, and before the names are
        // read, so that no change falls between the two.
        int watch = inotify_add_watch(notify_, ("/proc/self/fd/" + std::to_string(fd)).c_str(), kWatchMask);
        if (watch < 0)
            watch = inotify_add_watch(notify_, dir.c_str(), kWatchMask);
        if (watch < 0 || byWatch_.count(watch)) {
            Sys().closedir(d);
            return nullptr;  // no watch, or another path's inode after all
        }
        Listing listing;
        listing.watch = watch;
        while (dirent* e = Sys().readdir(d)) {
            std::string_view name = e->d_name;
            if (name != "." && name != ".." && listing.Add(name) && listing.names > maxNames_)
                break;
        }
        Sys().closedir(d);
        if (listing.names > maxNames_) {
            inotify_rm_watch(notify_, watch);
            return nullptr;  // read in part only
        }
        ++listingsRead;
        lru_.push_front(key);
        listing.age = lru_.begin();
        names_ += listing.names;
        byWatch_.emplace(watch, key);
        Listing* added = &listings_.emplace(key, std::move(listing)).first->second;
        Trim(key);
        return added;
    }

    void Apply(const inotify_event& event, std::string_view name) {
        if (event.mask & IN_Q_OVERFLOW) {
            Clear(true);  // changes were lost
            return;
        }
        auto w = byWatch_.find(event.wd);
        if (w == byWatch_.end())
            return;
        Key key = w->second;
        if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) {
            Drop(key, false);  // the kernel has ended the watch
            return;
        }
        Listing& listing = listings_.at(key);
        if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
            if (listing.Add(name) && ++names_ > maxNames_)
                Trim(key);
        } else if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
            if (listing.Remove(name))
                --names_;
        }
    }

    // Drops the least recently used listings beyond the limits; `keep` goes
    // last, and only when it alone is beyond them.
    void Trim(const Key& keep) {
        while (!lru_.empty() && (listings_.size() > maxDirectories_ || names_ > maxNames_)) {
            Key oldest = lru_.back();
            if (oldest == keep && listings_.size() > 1) {
                lru_.splice(lru_.begin(), lru_, std::prev(lru_.end()));
                continue;
            }
            Drop(oldest, true);
        }
    }

    void Drop(const Key& key, bool unwatch) {
        auto it = listings_.find(key);
        if (it == listings_.end())
            return;
        if (unwatch)
            inotify_rm_watch(notify_, it->second.watch);
        names_ -= it->second.names;
        byWatch_.erase(it->second.watch);
        lru_.erase(it->second.age);
        listings_.erase(it);
    }

    void Clear(bool unwatch) {
        while (!lru_.empty())
            Drop(lru_.back(), unwatch);
    }

    void LeaveToParent() {
        forkedChild = false;
        Clear(false);
        if (notify_ >= 0)
            Sys().close(notify_);
        notify_ = -1;
    }

    static constexpr int kUnavailable = -2;
    int notify_ = -1;
    std::unordered_map<Key, Listing, KeyHash> listings_;
    std::unordered_map<int, Key> byWatch_;
    std::list<Key> lru_;  // most recently used first
    std::size_t names_ = 0;
    std::size_t maxDirectories_ = kMaxCachedDirectories;
    std::size_t maxNames_ = kMaxCachedNames;
};

DirectoryCache& Cache() {
    static DirectoryCache cache;
    return cache;
}

// The entry of dir that matches name without regard to case, when it is
// the only one: of twins that differ only in case, neither is the name.
std::optional<std::string> FindNoCase(const std::string& dir, std::string_view name) {
    DIR* d = Sys().opendir(dir.c_str());
    if (!d)
        return std::nullopt;
    ++listingsRead;
    std::optional<std::string> found;
    bool several = false;
    while (dirent* e = Sys().readdir(d)) {
        std::string_view entry = e->d_name;
        if (!EqualsNoCase(entry, name))
            continue;
        several = several || found.has_value();
        found = std::string(entry);
    }
    Sys().closedir(d);
    return several ? std::nullopt : found;
}

// Without a cached listing: the exact name when it exists, else a listing.
std::string ResolveUncached(const std::string& dir, std::string_view name) {
    std::string exact = Join(dir, name);
    struct stat st;
    if (Sys().lstat(exact.c_str(), &st) == 0)
        return exact;
    if (auto found = FindNoCase(dir, name))
        return Join(dir, *found);
    return exact;
}

std::string ResolveComponent(const std::string& dir, std::string_view name) {
    DirectoryCache::Lookup found = Cache().Find(dir, name);
    switch (found.result) {
    case DirectoryCache::Result::Spelled: return Join(dir, found.spelling);
    case DirectoryCache::Result::Absent:
    case DirectoryCache::Result::NoDirectory: return Join(dir, name);
    case DirectoryCache::Result::NotCached: break;
    }
    return ResolveUncached(dir, name);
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

std::string FoldedName(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        c = FoldCase(c);
    return out;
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

namespace {

// The components of a path after pos, without empty and "." ones.
std::vector<std::string_view> Components(std::string_view path, std::size_t pos) {
    std::vector<std::string_view> names;
    while (pos < path.size()) {
        std::size_t end = pos;
        while (end < path.size() && !IsSeparator(path[end]))
            ++end;
        std::string_view name = path.substr(pos, end - pos);
        pos = end + 1;
        if (!name.empty() && name != ".")
            names.push_back(name);
    }
    return names;
}

// When every component but the last is spelled exactly as it exists, the
// walk would pick exactly those spellings (an exact match wins), so one
// stat of the parent replaces a stat per component; only the last name
// is looked up. nullopt when the parent is not spelled exactly, or a ".."
// asks for the walk.
std::optional<std::string> ResolveExactParent(std::string current, const std::vector<std::string_view>& names) {
    if (names.empty() || std::find(names.begin(), names.end(), "..") != names.end())
        return std::nullopt;
    for (std::size_t i = 0; i + 1 < names.size(); ++i)
        current = Join(current, names[i]);
    DirectoryCache::Lookup found = Cache().Find(current, names.back());
    switch (found.result) {
    case DirectoryCache::Result::Spelled: return Join(current, found.spelling);
    case DirectoryCache::Result::Absent: return Join(current, names.back());
    case DirectoryCache::Result::NoDirectory: return std::nullopt;  // not spelled exactly
    case DirectoryCache::Result::NotCached: break;
    }
    struct stat st;
    if (Sys().stat(current.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    return ResolveUncached(current, names.back());
}

// A path spelled exactly as it exists resolves to itself (an exact match
// wins at every step): one lstat answers it, without the listings or
// their notifications. With lastAsGiven only the directories must exist.
std::optional<std::string> ExistingExactPath(const std::string& start, const std::vector<std::string_view>& names,
                                             bool lastAsGiven) {
    if (names.empty())
        return start;  // nothing to look up
    if (std::find(names.begin(), names.end(), "..") != names.end())
        return std::nullopt;
    std::string path = start;
    for (std::string_view name : names)
        path = Join(path, name);
    struct stat st;
    if (Sys().lstat(path.c_str(), &st) != 0 || (lastAsGiven && !S_ISDIR(st.st_mode)))
        return std::nullopt;
    return path;
}

// The host path; with lastAsGiven the last name is kept as written (its
// exact match, if there is one, is that name), only the directories on the
// way are looked up.
std::string Resolve(std::string_view path, bool lastAsGiven) {
    std::size_t pos = 0;
    std::string current = StartDirectory(path, pos);
    std::vector<std::string_view> names = Components(path, pos);
    std::optional<std::string_view> last;
    if (lastAsGiven && !names.empty() && names.back() != "..") {
        last = names.back();
        names.pop_back();
    }
    if (auto exact = ExistingExactPath(current, names, last.has_value()))
        return last ? Join(*exact, *last) : *exact;
    Cache().CatchUp();
    if (auto exact = ResolveExactParent(current, names))
        current = *exact;
    else
        for (std::string_view name : names)
            current = name == ".." ? Parent(current) : ResolveComponent(current, name);
    return last ? Join(current, *last) : current;
}

}  // namespace

std::string HostPath(std::string_view path) { return Resolve(path, false); }

void NoteWorkingDirectory(std::string host) { KnownWorkingDirectory() = std::move(host); }

std::string CurrentWorkingDirectory() { return WorkingDirectory(); }

std::string HostPathForNewName(std::string_view path) { return Resolve(path, true); }

DirectoryCacheStats GetDirectoryCacheStats() {
    return {listingsRead, Cache().Directories(), Cache().Names()};
}

void SetDirectoryCacheLimits(std::size_t maxDirectories, std::size_t maxNames) {
    Cache().SetLimits(maxDirectories, maxNames);
}

}  // namespace platform

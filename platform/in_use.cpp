// Whether another process holds a file open or mapped, found through /proc:
// the descriptors in /proc/<pid>/fd and the mapped files in /proc/<pid>/maps.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/file_internal.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/syscalls.h"

namespace platform {
namespace {

// The most of one process's maps a scan reads at once. A map of 4 MiB is
// some 40,000 mappings, far more than a server maps; reading one costs tens
// of milliseconds. A process past it is read to the end later, once, and
// only when it could be the product (see Snapshot), so that another local
// user cannot make every scan slow by mapping files by the ten thousand.
constexpr std::size_t kMapsBudget = 4u << 20;
constexpr std::size_t kNoBudget = static_cast<std::size_t>(-1);
constexpr std::size_t kChunk = 1u << 16;

struct FileKey {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileKey&) const = default;
};

struct FileKeyHash {
    std::size_t operator()(const FileKey& k) const {
        return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(k.ino) * 0x9E3779B97F4A7C15ull ^
                                          static_cast<std::uint64_t>(k.dev));
    }
};

bool IsAllDigits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// One line of /proc/<pid>/maps: "address perms offset major:minor inode path".
struct MapsLine {
    FileKey key{};
    std::string_view path;
};

// Reads digits of `base` (10 or 16) from the front of `rest`; false when
// there are none or too many for 64 bits.
bool TakeNumber(std::string_view& rest, unsigned base, unsigned long long* value) {
    const std::size_t maxDigits = base == 16 ? 16 : 19;
    std::size_t n = 0;
    unsigned long long v = 0;
    for (; n < rest.size(); ++n) {
        const char c = rest[n];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else
            break;
        if (n == maxDigits)
            return false;
        v = v * base + digit;
    }
    if (n == 0)
        return false;
    *value = v;
    rest.remove_prefix(n);
    return true;
}

// Skips one field and the blanks after it.
bool SkipField(std::string_view& rest) {
    std::size_t blank = rest.find(' ');
    if (blank == std::string_view::npos)
        return false;
    std::size_t next = rest.find_first_not_of(' ', blank);
    rest.remove_prefix(next == std::string_view::npos ? rest.size() : next);
    return true;
}

// False for an anonymous mapping or a line that does not parse. A scan
// parses every line of every process's maps, so this is done by hand.
bool ParseMapsLine(std::string_view line, MapsLine* out) {
    std::string_view rest = line;
    if (!SkipField(rest) || !SkipField(rest) || !SkipField(rest))  // address, perms, offset
        return false;
    unsigned long long devMajor = 0, devMinor = 0, inode = 0;
    if (!TakeNumber(rest, 16, &devMajor) || rest.empty() || rest.front() != ':')
        return false;
    rest.remove_prefix(1);
    if (!TakeNumber(rest, 16, &devMinor) || rest.empty() || rest.front() != ' ')
        return false;
    rest.remove_prefix(1);
    if (!TakeNumber(rest, 10, &inode) || inode == 0 || (!rest.empty() && rest.front() != ' '))
        return false;
    out->key = {makedev(static_cast<unsigned>(devMajor), static_cast<unsigned>(devMinor)), static_cast<ino_t>(inode)};
    std::size_t pathStart = rest.find_first_not_of(' ');
    out->path = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
    return true;
}

enum class ReadResult { Complete, Unreadable, OverBudget };

// Calls onLine for every line of a /proc file, reading at most `budget`
// bytes. A file we may not read (another user namespace's init, say) is
// Unreadable: its process does not count.
template <typename OnLine>
ReadResult ForEachLine(const std::string& path, std::size_t budget, OnLine onLine) {
    int fd = Sys().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return ReadResult::Unreadable;
    std::string pending;
    // One buffer for every read: a scan reads hundreds of these files.
    static thread_local std::vector<char> chunk(kChunk);
    std::size_t total = 0;
    bool complete = true;
    for (;;) {
        ssize_t n = Sys().read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        total += static_cast<std::size_t>(n);
        if (total > budget) {
            complete = false;
            break;
        }
        pending.append(chunk.data(), static_cast<std::size_t>(n));
        std::size_t begin = 0;
        for (std::size_t nl; (nl = pending.find('\n', begin)) != std::string::npos; begin = nl + 1)
            onLine(std::string_view(pending).substr(begin, nl - begin));
        pending.erase(0, begin);
    }
    Sys().close(fd);
    if (!complete)
        return ReadResult::OverBudget;
    if (!pending.empty())
        onLine(std::string_view(pending));
    return ReadResult::Complete;
}

// The regular files open in /proc/<pid>/fd, by device and inode.
template <typename OnFile>
void ForEachOpenFile(const std::string& procDir, OnFile onFile) {
    std::string fdDir = procDir + "/fd";
    DIR* fds = Sys().opendir(fdDir.c_str());
    if (!fds)
        return;
    // Each link is looked up from the open directory, not from /proc anew.
    const int dir = dirfd(fds);
    while (dirent* f = Sys().readdir(fds)) {
        if (!IsAllDigits(f->d_name))
            continue;
        struct stat st;
        if (Sys().fstatat(dir, f->d_name, &st, 0) == 0 && S_ISREG(st.st_mode) && !onFile(FileKey{st.st_dev, st.st_ino}))
            break;
    }
    Sys().closedir(fds);
}

// Calls onProcess("/proc/<pid>") for every process but ours, until it
// returns false.
template <typename OnProcess>
void ForEachOtherProcess(OnProcess onProcess) {
    DIR* proc = Sys().opendir("/proc");
    if (!proc)
        return;
    const std::string self = std::to_string(getpid());
    while (dirent* p = Sys().readdir(proc)) {
        std::string_view pid = p->d_name;
        if (IsAllDigits(pid) && pid != self && !onProcess("/proc/" + std::string(pid)))
            break;
    }
    Sys().closedir(proc);
}

// A file as the questions see it: its identity, and its real path, which
// is how a layered file system's file is found in maps (there the lower
// file's device and inode show). The path is resolved only when needed.
class Target {
public:
    Target(const struct stat& file, const std::string& host)
        : key{file.st_dev, file.st_ino}, owner(file.st_uid), host_(host) {}
    FileKey key;
    uid_t owner;
    const std::string& RealPath() const {
        if (!resolved_) {
            resolved_ = true;
            if (char* real = realpath(host_.c_str(), nullptr)) {
                realPath_ = real;
                std::free(real);
            }
        }
        return realPath_;
    }

private:
    const std::string& host_;
    mutable bool resolved_ = false;
    mutable std::string realPath_;
};

bool Matches(const MapsLine& line, const Target& t) {
    return line.key == t.key || (!line.path.empty() && line.path == t.RealPath());
}

bool HoldsOpen(const std::string& procDir, const Target& t) {
    bool held = false;
    ForEachOpenFile(procDir, [&](const FileKey& key) {
        held = key == t.key;
        return !held;
    });
    return held;
}

bool Maps(const std::string& procDir, const Target& t) {
    bool held = false;
    ForEachLine(procDir + "/maps", kNoBudget, [&](std::string_view text) {
        MapsLine line;
        held = held || (ParseMapsLine(text, &line) && Matches(line, t));
    });
    return held;
}

bool ProcessHolds(const std::string& procDir, const Target& t) { return HoldsOpen(procDir, t) || Maps(procDir, t); }

bool AnyOtherProcessHolds(const Target& t) {
    bool held = false;
    ForEachOtherProcess([&](const std::string& procDir) {
        held = ProcessHolds(procDir, t);
        return !held;
    });
    return held;
}

}  // namespace

// Every file other processes held when the scan was taken, with one
// process that held it (to check again, live).
struct InUseScan::Snapshot {
    bool taken = false;
    // The processes seen, named by their /proc directory; the maps below
    // refer to them by index, so that a file held costs no string copy.
    std::vector<std::string> processes;
    std::unordered_map<FileKey, std::uint32_t, FileKeyHash> holders;
    struct PathHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    };
    std::unordered_map<std::string, std::uint32_t, PathHash, std::equal_to<>> mappedPaths;
    // The devices maps shows. A file on another one may be on a layered
    // file system, whose files maps shows under the lower device: those are
    // looked up by path.
    std::unordered_set<dev_t> mapsDevices;
    // Processes whose maps ran past the budget, with their owners (their
    // descriptors are all in `holders`). One owned by root, by us or by the
    // file's owner could be the product: its maps are read to the end at the
    // first question that needs them. One of another user is not counted,
    // like the processes /proc does not show us: deleting a file under it
    // leaves its mapping intact and cannot harm the product.
    struct Unread {
        std::uint32_t process;  // index in `processes`
        uid_t owner;
    };
    std::vector<Unread> unread;

    void AddMapsLine(std::string_view text, std::uint32_t process) {
        MapsLine line;
        if (!ParseMapsLine(text, &line))
            return;
        holders.try_emplace(line.key, process);
        mapsDevices.insert(line.key.dev);
        // Most lines name a library already seen: no new string for those.
        if (!line.path.empty() && line.path.front() == '/' && mappedPaths.find(line.path) == mappedPaths.end())
            mappedPaths.emplace(std::string(line.path), process);
    }


    void Take() {
        taken = true;
        ForEachOtherProcess([&](const std::string& procDir) {
            const auto process = static_cast<std::uint32_t>(processes.size());
            processes.push_back(procDir);
            ForEachOpenFile(procDir, [&](const FileKey& key) {
                holders.try_emplace(key, process);
                return true;
            });
            ReadResult maps = ForEachLine(procDir + "/maps", kMapsBudget,
                                          [&](std::string_view text) { AddMapsLine(text, process); });
            struct stat st;
            if (maps == ReadResult::OverBudget && Sys().stat(procDir.c_str(), &st) == 0)
                unread.push_back({process, st.st_uid});
            return true;
        });
    }

    // Reads to the end the maps of the unread processes that could hold the
    // file for the product.
    void ReadMapsThatMatter(const Target& t) {
        std::erase_if(unread, [&](const Unread& u) {
            if (u.owner != 0 && u.owner != geteuid() && u.owner != t.owner)
                return false;
            ForEachLine(processes[u.process] + "/maps", kNoBudget,
                        [&](std::string_view text) { AddMapsLine(text, u.process); });
            return true;
        });
    }

    const std::string* Holder(const Target& t) const {
        if (auto it = holders.find(t.key); it != holders.end())
            return &processes[it->second];
        if (mapsDevices.count(t.key.dev))
            return nullptr;
        if (auto it = mappedPaths.find(t.RealPath()); !t.RealPath().empty() && it != mappedPaths.end())
            return &processes[it->second];
        return nullptr;
    }

    bool Holds(const Target& t) {
        if (!taken)
            Take();
        ReadMapsThatMatter(t);
        if (const std::string* holder = Holder(t))
            // It may have let go since; then someone else may hold it still.
            return ProcessHolds(*holder, t) || AnyOtherProcessHolds(t);
        return false;
    }
};

namespace {
InUseScan::Snapshot* innermost = nullptr;
}

InUseScan::InUseScan() : snapshot_(std::make_unique<Snapshot>()), outer_(innermost) { innermost = snapshot_.get(); }

InUseScan::~InUseScan() { innermost = outer_; }

bool OtherProcessHolds(const struct stat& file, const std::string& host) {
    if (!S_ISREG(file.st_mode))
        return false;
    Target target(file, host);
    return innermost ? innermost->Holds(target) : AnyOtherProcessHolds(target);
}

namespace {

// The kernel's name of the process in procDir, made safe to print.
std::string CommandName(const std::string& procDir) {
    std::string name;
    ForEachLine(procDir + "/comm", 64, [&](std::string_view line) {
        if (name.empty())
            name = line;
    });
    for (char& c : name)
        if (c < 0x20 || c > 0x7e)
            c = '?';
    return name.empty() ? "?" : name;
}

}  // namespace

std::vector<FileHolder> ProcessesHolding(std::string_view path, std::size_t limit) {
    std::vector<FileHolder> holders;
    std::string host = HostPath(path);
    struct stat st;
    if (Sys().stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return holders;
    Target target(st, host);
    ForEachOtherProcess([&](const std::string& procDir) {
        if (ProcessHolds(procDir, target))
            holders.push_back({std::atoi(procDir.c_str() + std::strlen("/proc/")), CommandName(procDir)});
        return true;
    });
    std::sort(holders.begin(), holders.end(), [](const FileHolder& a, const FileHolder& b) { return a.pid < b.pid; });
    if (holders.size() > limit)
        holders.resize(limit);
    return holders;
}

bool IsFileInUse(std::string_view path) {
    std::string host = HostPath(path);
    struct stat st;
    return Sys().stat(host.c_str(), &st) == 0 && OtherProcessHolds(st, host);
}

}  // namespace platform

// platform/ reaches the file system only through Sys(), so that a test, or
// the crash and disk-full harness, sees and can fail every call.
#include "platform/syscalls.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/dirlist.h"
#include "platform/extraction_root.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "tests/support/syscalls_restored.h"
#include "tests/support/test_support.h"

using namespace testing_support;

namespace {

// The calls of the C library and the kernel that reach the file system;
// none may be made in platform/ but through the table.
const std::vector<std::string>& FileSystemCalls() {
    static const std::vector<std::string> calls = {
        "open",     "openat",    "openat2",   "creat",     "close",      "read",      "write",     "pwrite",
        "writev",   "pwritev",   "lseek",     "fsync",     "fdatasync",  "sync",      "syncfs",    "ftruncate",
        "truncate", "fallocate", "posix_fallocate", "copy_file_range", "sendfile", "splice", "stat", "lstat",
        "fstat",    "fstatat",   "statvfs",   "fstatvfs",  "fcntl",      "chmod",     "fchmod",    "fchmodat",
        "chown",    "fchown",    "lchown",    "fchownat",  "utime",      "utimes",    "futimes",   "futimens",
        "utimensat", "flock",    "rename",    "renameat",  "renameat2",  "unlink",    "unlinkat",  "remove",
        "mkdir",    "mkdirat",   "mkdtemp",   "mkstemp",   "rmdir",      "chdir",     "fchdir",    "opendir",
        "fdopendir", "readdir",  "closedir",  "link",      "linkat",     "symlink",   "symlinkat", "mknod",
        "mkfifo",
    };
    return calls;
}

// Direct calls that stay direct, each with its reason.
const std::set<std::pair<std::string, std::string>>& Allowed() {
    static const std::set<std::pair<std::string, std::string>> allowed = {
        // The directory cache's change events: a test's stand-in for read
        // must not feed it events that never happened.
        {"paths.cpp", "read"},
        // Between fork and exec only async-signal-safe calls of the child
        // itself (the table's stand-ins are the parent's), and the pipe
        // that brings an exec error back.
        {"process.cpp", "fcntl"},
        {"process.cpp", "open"},
        {"process.cpp", "read"},
        {"process.cpp", "write"},
        // The handler that removes the run directory when a signal ends
        // the run: only the C library's async-signal-safe calls, never a
        // stand-in that a test or the fault harness put in the table.
        {"ending_signals.cpp", "close"},
        {"ending_signals.cpp", "lseek"},
        {"ending_signals.cpp", "open"},
        {"ending_signals.cpp", "openat"},
        {"ending_signals.cpp", "rmdir"},
        {"ending_signals.cpp", "unlinkat"},
    };
    return allowed;
}

bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The end of the comment, string or character literal that starts at i, or
// i when none does.
std::size_t SkipNonCode(const std::string& text, std::size_t i) {
    if (text.compare(i, 2, "//") == 0)
        return std::min(text.find('\n', i), text.size());
    if (text.compare(i, 2, "/*") == 0)
        return std::min(text.find("*/", i + 2), text.size() - 2) + 2;
    if (text[i] != '"' && text[i] != '\'')
        return i;
    std::size_t at = i + 1;
    while (at < text.size() && text[at] != text[i])
        at += text[at] == '\\' ? 2 : 1;
    return std::min(at + 1, text.size());
}

// "name(" outside comments and literals, not reached through a table or
// another object ("Sys().open(").
std::vector<std::string> DirectCalls(const std::string& file, const std::string& text) {
    const std::set<std::string> calls(FileSystemCalls().begin(), FileSystemCalls().end());
    std::set<std::string> found;
    for (std::size_t i = 0; i < text.size();) {
        if (std::size_t past = SkipNonCode(text, i); past != i) {
            i = past;
            continue;
        }
        if (!IsNameChar(text[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < text.size() && IsNameChar(text[i]))
            ++i;
        const std::string name = text.substr(start, i - start);
        const std::size_t next = text.find_first_not_of(" \t\n", i);
        const bool member = start > 0 && (text[start - 1] == '.' || text[start - 1] == '>');
        if (next != std::string::npos && text[next] == '(' && !member && calls.count(name) &&
            !Allowed().count({file, name}))
            found.insert(file + ": " + name);
    }
    return {found.begin(), found.end()};
}

TEST(Syscalls, PlatformCallsTheFileSystemOnlyThroughTheTable) {
    const fs::path platform = fs::path(UPVELOR_SOURCE_DIR) / "platform";
    std::vector<std::string> direct;
    std::size_t scanned = 0;
    for (const auto& entry : fs::directory_iterator(platform)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".cpp" || name == "syscalls.cpp")
            continue;
        ++scanned;
        for (const std::string& found : DirectCalls(name, ReadFile(entry.path())))
            direct.push_back(found);
    }
    EXPECT_GT(scanned, 10u);
    EXPECT_EQ(direct, std::vector<std::string>());
}

// The scan itself: it finds what it is meant to find, and nothing else.
TEST(Syscalls, TheScanTellsDirectCallsFromTableCalls) {
    struct Case {
        const char* text;
        std::vector<std::string> found;
    } cases[] = {
        {"int fd = openat(dir, name, O_RDONLY);", {"x.cpp: openat"}},
        {"if (::renameat(a, b, c, d) != 0)", {"x.cpp: renameat"}},
        {"DIR* d = fdopendir (fd);", {"x.cpp: fdopendir"}},
        {"int fd = Sys().openat(dir, name, O_RDONLY, 0);", {}},
        {"next.write(fd, buf, n); table->unlink(path);", {}},
        {"struct stat st; std::fwrite(p, 1, n, stderr); File::Open(path);", {}},
        {"// rename(a, b) in a comment\n/* unlink(p) */ s = \"cannot be read (\\\"x\\\")\"; c = '(';", {}},
        {"s = \"a\"; close(fd); rmdir(\"d\");", {"x.cpp: close", "x.cpp: rmdir"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DirectCalls("x.cpp", c.text), c.found);
    }
}

// Set by the stand-ins below when the operation reached them.
bool g_reached = false;

class SyscallsReachedTest : public ::testing::Test {
protected:
    TempDir dir_;
    SyscallsRestored restored_;
};

// A row per table entry routed here: the entry, swapped for a stand-in that
// notes the call and then makes it, is reached by the operation.
TEST_F(SyscallsReachedTest, EachOperationReachesItsEntry) {
    using platform::DefaultSyscalls;
    using platform::Sys;
    WriteFile(dir_ / "list" / "a.txt", "a");
    WriteFile(dir_ / "tree" / "sub" / "b.txt", "b");
    WriteFile(dir_ / "Case" / "Name.txt", "c");
    struct Case {
        const char* name;
        std::function<void()> swap;
        std::function<bool()> operation;
    } cases[] = {
        {"fdopendir, removing a tree",
         [] { Sys().fdopendir = [](int fd) { return g_reached = true, DefaultSyscalls().fdopendir(fd); }; },
         [&] { return platform::RemoveTree((dir_ / "tree").string()); }},
        {"openat, removing a tree",
         [] {
             Sys().openat = [](int d, const char* n, int f, mode_t m) {
                 return g_reached = true, DefaultSyscalls().openat(d, n, f, m);
             };
         },
         [&] { return platform::RemoveTree((dir_ / "tree").string()); }},
        {"unlinkat, removing a tree",
         [] { Sys().unlinkat = [](int d, const char* n, int f) { return g_reached = true, DefaultSyscalls().unlinkat(d, n, f); }; },
         [&] { return platform::RemoveTree((dir_ / "tree").string()); }},
        {"readdir, listing",
         [] { Sys().readdir = [](DIR* d) { return g_reached = true, DefaultSyscalls().readdir(d); }; },
         [&] {
             std::vector<platform::DirEntry> entries;
             return platform::ListDirectory((dir_ / "list").string(), "*", &entries) && entries.size() == 1;
         }},
        {"closedir, listing",
         [] { Sys().closedir = [](DIR* d) { return g_reached = true, DefaultSyscalls().closedir(d); }; },
         [&] {
             std::vector<platform::DirEntry> entries;
             return platform::ListDirectory((dir_ / "list").string(), "*", &entries);
         }},
        {"fstatat, listing",
         [] {
             Sys().fstatat = [](int d, const char* n, struct stat* st, int f) {
                 return g_reached = true, DefaultSyscalls().fstatat(d, n, st, f);
             };
         },
         [&] {
             std::vector<platform::DirEntry> entries;
             return platform::ListDirectory((dir_ / "list").string(), "*", &entries);
         }},
        {"readdir, a name spelled in another case",
         [] { Sys().readdir = [](DIR* d) { return g_reached = true, DefaultSyscalls().readdir(d); }; },
         [&] { return platform::HostPath((dir_ / "CASE" / "name.txt").string()) == (dir_ / "Case" / "Name.txt").string(); }},
        {"readdir, the in-use question",
         [] { Sys().readdir = [](DIR* d) { return g_reached = true, DefaultSyscalls().readdir(d); }; },
         [&] { return !platform::IsFileInUse((dir_ / "list" / "a.txt").string()); }},
        {"utimensat, an unpacked file's time",
         [] {
             Sys().utimensat = [](int d, const char* n, const struct timespec t[2], int f) {
                 return g_reached = true, DefaultSyscalls().utimensat(d, n, t, f);
             };
         },
         [&] {
             platform::ExtractionRoot root = platform::ExtractionRoot::Open((dir_ / "list").string());
             const std::string name[] = {"a.txt"};
             return root && root.SetTimes(name, 1000000000);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir_ / "tree" / "sub" / "b.txt", "b");
        g_reached = false;
        c.swap();
        EXPECT_TRUE(c.operation());
        Sys() = DefaultSyscalls();
        EXPECT_TRUE(g_reached);
    }
}

}  // namespace

/*
 * Checks how the platform layer treats a file that another process keeps open or mapped:
 * IsFileInUse reports it, opening it for writing and deleting it fail with set error codes,
 * renaming still works, and all of this ends once the holder is gone. Holder forks a child that
 * runs a hold function, reports over a pipe whether the hold worked, and then sleeps until Release
 * kills and reaps it. Each check runs both live and inside an InUseScan. Further tests cover
 * listing holders by PID and command name, the per-process maps budget of a scan, and files this
 * process opens itself.
 */
#include <csignal>
#include <optional>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/files.h"
#include "tests/support/hostile_user.h"
#include "tests/support/test_support.h"

using namespace testing_support;

namespace {

// Set as the last error just before a call, so that an expected error code afterwards proves the
// call wrote it rather than leaving an earlier value.
constexpr std::uint32_t kSentinel = 0xDEADBEEF;

// A child process that holds a file the way `hold` does until it is killed.
class Holder {
public:
    // The parent blocks on the pipe until the child answers, so when the constructor returns the
    // file is already held, or ready() is false; if pipe fails, pid_ stays -1 and ready_ stays
    // false.
    Holder(const std::string& path, bool (*hold)(const char*)) {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid_ = fork();
        // The child never returns into the test: it answers once and then pauses until SIGKILL
        // arrives.
        if (pid_ == 0) {
            close(fds[0]);
            char ok = hold(path.c_str()) ? 'y' : 'n';
            if (write(fds[1], &ok, 1) != 1)
                _exit(1);
            for (;;)
                pause();
        }
        // Closing the parent's write end is what lets the read below return 0 instead of blocking
        // forever if the child dies without writing.
        close(fds[1]);
        char ok = 'n';
        ready_ = read(fds[0], &ok, 1) == 1 && ok == 'y';
        close(fds[0]);
    }
    ~Holder() { Release(); }
    // Reaping with waitpid makes sure the process is gone before the next check; pid_ is reset, so
    // a later Release or the destructor does nothing.
    void Release() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

// The descriptor is left open for the life of the child, and that open descriptor is the hold.
bool HoldOpenForReading(const char* path) { return open(path, O_RDONLY) >= 0; }

// Mapped and the descriptor closed: only /proc/<pid>/maps shows it, as with
// a loaded library.
bool HoldMapped(const char* path) {
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return false;
    void* p = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    return p != MAP_FAILED;
}

// Many mappings of one file with a long name, so that its maps run past what
// a scan reads of one process, then the file itself, mapped first so that
// its line comes last (mappings are placed top-down).
std::string gFiller;
// The target is mapped first; then 20000 one-page mappings of gFiller follow, each on a maps line
// of more than 273 characters (a 200-character name plus its directory and the line's fields), so
// about 5.4 MB of lines come before the target, beyond the 4 MiB checked in the maps budget test.
bool HoldMappedBehindManyMappings(const char* path) {
    if (!HoldMapped(path))
        return false;
    // The filler descriptor stays open; if it cannot be opened, or any mapping fails, the hold
    // reports failure.
    int fd = open(gFiller.c_str(), O_RDONLY);
    for (int i = 0; i < 20000 && fd >= 0; ++i)
        if (mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED)
            return false;
    return fd >= 0;
}

// Where in /proc/<pid>/maps the line for `path` starts, or npos.
std::size_t MapsOffsetOf(pid_t pid, const std::string& path) {
    // Gives a plain substring offset, which the maps budget test compares with the budget.
    return ReadFile("/proc/" + std::to_string(pid) + "/maps").find(path);
}

struct HoldCase {
    const char* name;
    bool (*hold)(const char*);
    bool scan;  // questions asked inside an InUseScan
};

// The optional scan, if any, is taken after the holder is ready and lives until the end, so the
// questions asked after Release are still asked inside that same scan.
void ExpectInUseContract(const HoldCase& c) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(c.scan ? "in a scan" : "live");
    TempDir dir;
    std::string path = (dir / "vdgts.dll").string(), moved = (dir / "vdgts1.dll").string();
    WriteFile(dir / "vdgts.dll", "library");
    Holder holder(path, c.hold);
    ASSERT_TRUE(holder.ready());
    std::optional<platform::InUseScan> scan;
    if (c.scan)
        scan.emplace();
    EXPECT_TRUE(platform::IsFileInUse(path));
    // Only the lower-case name exists on disk, so this checks that case-insensitive path
    // resolution applies here too.
    EXPECT_TRUE(platform::IsFileInUse((dir / "VDGTS.DLL").string()));  // found as any path is

    platform::SetLastError(kSentinel);
    EXPECT_FALSE(platform::File::Open(path, platform::OpenMode::ReadWrite));
    EXPECT_EQ(platform::GetLastError(), platform::ERR_SHARING_VIOLATION);
    // Reading is still allowed; only writing and deleting are refused.
    EXPECT_TRUE(platform::File::Open(path, platform::OpenMode::Read));
    platform::SetLastError(kSentinel);
    EXPECT_FALSE(platform::DeleteFile(path));
    EXPECT_EQ(platform::GetLastError(), platform::ERR_ACCESS_DENIED);
    // Unchanged contents show that the refused open and the refused delete did not touch the file.
    EXPECT_EQ(ReadFile(path), "library");

    // Renaming works, and the file stays in use under its new name.
    ASSERT_TRUE(platform::MoveFile(path, moved));
    EXPECT_TRUE(platform::IsFileInUse(moved));
    EXPECT_FALSE(platform::IsFileInUse(path));
    ASSERT_TRUE(platform::MoveFile(moved, path));

    // Let go of: a scan taken while it was held asks again before refusing.
    holder.Release();
    // Even within a scan taken while the file was held, the answer must now be false.
    EXPECT_FALSE(platform::IsFileInUse(path));
    EXPECT_TRUE(platform::File::Open(path, platform::OpenMode::ReadWrite));
    EXPECT_TRUE(platform::DeleteFile(path));
}

TEST(InUseTest, AFileHeldByAnotherProcessCanBeRenamedButNotWrittenOrDeleted) {
    TempDir fillerDir;
    // The child of HoldMappedBehindManyMappings reads gFiller after fork, so it must be set before
    // any case runs.
    gFiller = (fillerDir / std::string(200, 'f')).string();
    WriteFile(gFiller, std::string(4096, 'x'));
    const HoldCase cases[] = {
        {"open for reading", HoldOpenForReading, false},
        {"open for reading", HoldOpenForReading, true},
        {"mapped", HoldMapped, false},
        {"mapped", HoldMapped, true},
        {"mapped past the maps a scan reads", HoldMappedBehindManyMappings, true},
    };
    // Each case makes its own directory and Holder, so no two holders are ever alive at once.
    for (const HoldCase& c : cases)
        ExpectInUseContract(c);
}

// Groups are dropped first, then the gid, then the uid, because once the uid is no longer root the
// other two calls would be refused.
bool HoldMappedBehindManyMappingsAsNobody(const char* path) {
    return setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
           setresuid(kNobody, kNobody, kNobody) == 0 && HoldMappedBehindManyMappings(path);
}

// What the holder calls itself, set in the child before it holds the file.
const char* gCommandName = "";
// gCommandName is read in the child after fork, so setting it in the parent before building a
// Holder passes the name through.
bool HoldOpenNamed(const char* path) {
    return prctl(PR_SET_NAME, gCommandName) == 0 && HoldOpenForReading(path);
}
bool HoldMappedNamed(const char* path) { return prctl(PR_SET_NAME, gCommandName) == 0 && HoldMapped(path); }

// Two holders of one file check that results are sorted by ascending PID, that the limit argument
// caps the count, and that a released file or a missing path yields an empty list.
TEST(InUseTest, TheHoldersAreNamedByCommandAndPid) {
    struct Case {
        const char* name;
        bool (*hold)(const char*);
        const char* commandName;
        const char* shown;  // a name may hold what a terminal would act on
    } cases[] = {
        {"open", HoldOpenNamed, "velord", "velord"},
        {"mapped", HoldMappedNamed, "velord", "velord"},
        {"control characters", HoldOpenNamed, "ev\x1b[2J\til", "ev?[2J?il"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = (dir / "vdgts.dll").string();
        WriteFile(path, "library");
        gCommandName = c.commandName;
        // Both children hold the same file, so ProcessesHolding must report two distinct PIDs.
        Holder first(path, c.hold), second(path, c.hold);
        ASSERT_TRUE(first.ready() && second.ready());
        std::vector<platform::FileHolder> holders = platform::ProcessesHolding((dir / "VDGTS.DLL").string());
        ASSERT_EQ(holders.size(), 2u);
        EXPECT_EQ(holders[0].pid, std::min(first.pid(), second.pid()));
        EXPECT_EQ(holders[1].pid, std::max(first.pid(), second.pid()));
        EXPECT_EQ(holders[0].command, c.shown);
        EXPECT_EQ(platform::ProcessesHolding(path, 1).size(), 1u) << "at most the limit";
        second.Release();
        first.Release();
        EXPECT_TRUE(platform::ProcessesHolding(path).empty());
    }
    EXPECT_TRUE(platform::ProcessesHolding("/nonexistent/vdgts.dll").empty());
}

// Needs root so that the second holder can switch to nobody; the file is made 0644 so that nobody
// can still open it.
TEST(InUseTest, AnotherUsersProcessPastTheMapsBudgetIsNotCountedInAScan) {
    SKIP_UNLESS_ROOT();
    SharedTempDir dir;
    gFiller = (dir / std::string(200, 'f')).string();
    WriteFile(gFiller, std::string(4096, 'x'));
    struct Case {
        const char* name;
        bool (*hold)(const char*);
        bool inUseInAScan;
    };
    const Case cases[] = {
        {"ours", HoldMappedBehindManyMappings, true},
        {"another user's", HoldMappedBehindManyMappingsAsNobody, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = (dir / "vdgts.dll").string();
        WriteFile(path, "library");
        chmod(path.c_str(), 0644);
        Holder holder(path, c.hold);
        ASSERT_TRUE(holder.ready());
        // This precondition proves that the target's line really lies beyond what a scan reads of
        // one process.
        ASSERT_GT(MapsOffsetOf(holder.pid(), path), 4u << 20) << "the line must lie past the budget";
        EXPECT_TRUE(platform::IsFileInUse(path)) << "a live walk reads every map";
        platform::InUseScan scan;
        // Within a scan, this process's own child is still found past the budget, while another
        // user's process is not counted.
        EXPECT_EQ(platform::IsFileInUse(path), c.inUseInAScan);
    }
}

// A staged file is held by another process and reported in use, yet appending, truncating and
// DeleteOwnFile still succeed on it.
TEST(InUseTest, CreatingAndOwnFilesAreNotAsked) {
    TempDir dir;
    std::string path = (dir / "UPTMP0001.TMP").string();
    WriteFile(path, "staged");
    Holder holder(path, HoldOpenForReading);
    ASSERT_TRUE(holder.ready());
    platform::InUseScan scan;
    ASSERT_TRUE(platform::IsFileInUse(path));
    struct Case {
        const char* name;
        platform::OpenMode mode;
    };
    const Case cases[] = {{"append", platform::OpenMode::Append}, {"create truncate", platform::OpenMode::CreateTruncate}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(platform::File::Open(path, c.mode));
    }
    // DeleteOwnFile succeeds where DeleteFile is refused for a held file.
    EXPECT_TRUE(platform::DeleteOwnFile(path));
    EXPECT_FALSE(fs::exists(path));
    // Created after the scan was taken: not in it, and not in use.
    platform::File created = platform::File::Open(path, platform::OpenMode::CreateNew);
    ASSERT_TRUE(created);
    created.Close();
    // The holder keeps only the unlinked old file; the new file at the same path is a different
    // file, so the read-write open succeeds.
    EXPECT_TRUE(platform::File::Open(path, platform::OpenMode::ReadWrite));
}

// Open handles of this process never make a file count as in use, and a path that does not exist
// is not in use either.
TEST(InUseTest, OurOwnOpensAndMissingFilesAreNotInUse) {
    TempDir dir;
    std::string path = (dir / "PATCH.INI").string();
    EXPECT_FALSE(platform::IsFileInUse(path));
    platform::File created = platform::File::Open(path, platform::OpenMode::CreateTruncate);
    ASSERT_TRUE(created);
    EXPECT_FALSE(platform::IsFileInUse(path));
    platform::File again = platform::File::Open(path, platform::OpenMode::Append);
    EXPECT_TRUE(again);
    created.Close();
    again.Close();
    EXPECT_TRUE(platform::DeleteFile(path));
}

}  // namespace

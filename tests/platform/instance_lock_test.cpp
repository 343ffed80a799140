/*
 * Tests AcquireInstanceLock, which takes a lock file named after a window class. Each attempt runs
 * in a forked child, AcquireInChild, because a lock once taken is kept for the life of the
 * process; the child sends a fixed-size LockResult back through a pipe. The cases cover where the
 * lock may be placed (UPVELOR_LOCK_DIR, XDG_RUNTIME_DIR, /run/upvelor for root), refusal while
 * another descriptor holds an exclusive flock, what a refused run learns about the holder, and
 * rejected class names. An unfit place never stops the run: acquired is true and only the last
 * error shows the problem.
 */
#include <fcntl.h>
#include <iterator>
#include <grp.h>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "platform/errors.h"
#include "platform/system.h"
#include "tests/support/file_holder.h"
#include "tests/support/hostile_user.h"

using namespace testing_support;

namespace {

constexpr std::uint32_t kSentinel = 0xDEADBEEF;

// A plain struct with a char array instead of a std::string, so that it can be written raw through
// the pipe; its defaults make a missing report read as not acquired.
struct LockResult {
    bool acquired = false;
    std::uint32_t error = 0;
    int holderPid = -1;
    char holderPath[512] = "";
};

// AcquireInstanceLock in a child of its own (the lock, once taken, is kept
// for the life of the process), optionally as nobody.
LockResult AcquireInChild(const std::string& windowClass, bool asNobody = false) {
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // If privileges cannot be dropped the child exits with 2 without writing, and the parent's
        // check on the read fails.
        if (asNobody && (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
                         setresuid(kNobody, kNobody, kNobody) != 0))
            _exit(2);
        // A success that leaves the error untouched keeps kSentinel, which is what the
        // private-directory case expects.
        platform::SetLastError(kSentinel);
        LockResult r;
        platform::InstanceLockHolder holder;
        // Set to -1 so that a field left untouched can be told apart from the 0 that reports an
        // unknown holder.
        holder.pid = -1;
        r.acquired = platform::AcquireInstanceLock(windowClass, &holder);
        r.error = platform::GetLastError();
        r.holderPid = holder.pid;
        // snprintf truncates a longer path to 511 characters and always terminates it.
        snprintf(r.holderPath, sizeof r.holderPath, "%s", holder.lockPath.c_str());
        // _exit skips destructors and atexit handlers in the forked copy of the test process; a
        // short write gives exit status 1.
        _exit(write(fds[1], &r, sizeof r) == sizeof r ? 0 : 1);
    }
    close(fds[1]);
    LockResult r;
    bool got = read(fds[0], &r, sizeof r) == sizeof r;
    close(fds[0]);
    // The child is reaped before returning, so its lock is released before the next attempt.
    waitpid(pid, nullptr, 0);
    EXPECT_TRUE(got) << "the child did not report";
    return r;
}

// Each case prepares lockDir in its own way and records whether a lock file should appear and
// which last error the run should leave.
TEST(InstanceLockTest, TheLockIsTakenOnlyInAPrivateDirectory) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& dir, const fs::path& lockDir)> prepare;
        bool needsRoot;
        bool createsLock;          // a lock file is made in lockDir
        std::uint32_t error;       // last error when it is not
    };
    const Case cases[] = {
        {"private directory", [](const fs::path&, const fs::path& lock) { fs::create_directory(lock); }, false, true,
         kSentinel},
        {"directory is a link",
         [](const fs::path& dir, const fs::path& lock) {
             fs::create_directory(dir / "real");
             fs::create_directory_symlink(dir / "real", lock);
         },
         false, false, platform::ERR_ACCESS_DENIED},
        {"directory others may write",
         [](const fs::path&, const fs::path& lock) {
             fs::create_directory(lock);
             fs::permissions(lock, fs::perms::all);
         },
         false, false, platform::ERR_ACCESS_DENIED},
        {"directory of another user",
         [](const fs::path&, const fs::path& lock) {
             fs::create_directory(lock);
             // Changing the owner needs root, which is why this case is marked needsRoot.
             ASSERT_EQ(chown(lock.c_str(), kNobody, kNobody), 0);
             chmod(lock.c_str(), 0700);
         },
         true, false, platform::ERR_ACCESS_DENIED},
        {"directory missing", [](const fs::path&, const fs::path&) {}, false, false, platform::ERR_PATH_NOT_FOUND},
        {"lock file is a link to another file",
         [](const fs::path& dir, const fs::path& lock) {
             fs::create_directory(lock);
             WriteFile(dir / "victim", "keep");
             fs::create_symlink(dir / "victim", lock / "UPVELOR.lock");
         },
         false, false, platform::ERR_ACCESS_DENIED},
        {"lock file is a FIFO",
         [](const fs::path&, const fs::path& lock) {
             fs::create_directory(lock);
             ASSERT_EQ(mkfifo((lock / "UPVELOR.lock").c_str(), 0600), 0);
         },
         false, false, platform::ERR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases that need root are skipped when the tests do not run as root; they are not counted
        // as failures.
        if (c.needsRoot && !IsRoot())
            continue;
        TempDir dir;
        fs::path lockDir = dir / "lock";
        c.prepare(dir.path(), lockDir);
        ScopedEnv env("UPVELOR_LOCK_DIR", lockDir.string());
        LockResult r = AcquireInChild("UPVELOR");
        EXPECT_TRUE(r.acquired) << "a place unfit for the lock must not stop the run";
        EXPECT_EQ(r.error, c.error);
        fs::path lockFile = lockDir / "UPVELOR.lock";
        // symlink_status keeps a symlink at the lock path from counting as a regular file, so only
        // the private directory case yields true.
        EXPECT_EQ(fs::is_regular_file(fs::symlink_status(lockFile)), c.createsLock);
        // The victim must keep its contents: the lock must not be written through the symlink.
        if (fs::exists(dir / "victim")) {
            EXPECT_EQ(ReadFile(dir / "victim"), "keep");
        }
        // Nothing may be created through the linked directory.
        if (fs::exists(dir / "real")) {
            EXPECT_TRUE(fs::is_empty(dir / "real"));
        }
    }
}

// The parent holds the flock itself, so a child is refused for the same class but not for another
// class, and succeeds again once the descriptor is closed.
TEST(InstanceLockTest, ASecondHolderIsRefused) {
    TempDir dir;
    ScopedEnv env("UPVELOR_LOCK_DIR", dir.str());
    int fd = open((dir / "UPVELOR.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(AcquireInChild("UPVELOR").acquired);
    EXPECT_TRUE(AcquireInChild("OTHERCLASS").acquired) << "the window class is the key";
    close(fd);
    EXPECT_TRUE(AcquireInChild("UPVELOR").acquired);
}

// A PID that names no process: a child that has been reaped.
pid_t EndedPid() {
    // Once reaped, the child's PID names no process until the system hands it out again.
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

TEST(InstanceLockTest, ARefusedRunIsToldWhoHoldsTheLock) {
    TempDir dir;
    ScopedEnv env("UPVELOR_LOCK_DIR", dir.str());
    const fs::path lockFile = dir / "UPVELOR.lock";
    {
        // A process that takes the lock as a run does and keeps it.
        Holder run([] { return platform::AcquireInstanceLock("UPVELOR"); });
        ASSERT_TRUE(run.holding());
        // A run writes its PID followed by a newline into the lock file.
        EXPECT_EQ(ReadFile(lockFile), std::to_string(run.pid()) + "\n");
        LockResult r = AcquireInChild("UPVELOR");
        EXPECT_FALSE(r.acquired);
        EXPECT_EQ(r.holderPid, run.pid());
        EXPECT_EQ(fs::path(r.holderPath), lockFile);
    }
    // A lock held by a process that wrote no PID, or a PID that is stale or
    // not one: the holder is unknown.
    const std::string contents[] = {"", std::to_string(EndedPid()) + "\n", "12ab\n", "-1\n", "0\n",
                                     "99999999999999999999\n", std::string(4096, '7')};
    for (const std::string& content : contents) {
        // Cut to 30 characters so the 4096-character content does not flood the trace.
        SCOPED_TRACE(content.substr(0, 30));
        WriteFile(lockFile, content);
        int fd = open(lockFile.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        // The parent's flock is what refuses the child; the file contents decide only which holder
        // is reported.
        ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        LockResult r = AcquireInChild("UPVELOR");
        close(fd);
        EXPECT_FALSE(r.acquired);
        EXPECT_EQ(r.holderPid, 0);
        EXPECT_EQ(fs::path(r.holderPath), lockFile);
    }
}

// Empty names, dot-dot, and names with either separator are rejected: the run proceeds, but with
// ERR_INVALID_PARAMETER, and nothing is created in or beside the lock directory.
TEST(InstanceLockTest, AClassThatIsNoPlainNameTakesNoLock) {
    TempDir dir;
    ScopedEnv env("UPVELOR_LOCK_DIR", (dir / "lock").string());
    fs::create_directory(dir / "lock");
    for (const char* name : {"", "..", "../UPVELOR", "a/b", "a\\b"}) {
        SCOPED_TRACE(name);
        LockResult r = AcquireInChild(name);
        EXPECT_TRUE(r.acquired);
        EXPECT_EQ(r.error, platform::ERR_INVALID_PARAMETER);
    }
    EXPECT_TRUE(fs::is_empty(dir / "lock"));
    // The only entry left in dir must be the lock directory itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << "nothing written beside it";
}

// The child runs as nobody. A runtime directory that nobody owns receives a 0600 lock file owned
// by nobody; one owned by root is passed over for the /tmp fallback.
TEST(InstanceLockTest, AnotherUserLocksInTheirOwnRuntimeDirectory) {
    SKIP_UNLESS_ROOT();
    SharedTempDir dir;
    // Unique: the /tmp fallback is shared with other runs of this test.
    const std::string windowClass = "UPVELOR-TEST-" + std::to_string(getpid());
    struct Case {
        const char* name;
        uid_t owner;
        bool lockedThere;
    };
    const Case cases[] = {
        {"runtime directory of their own", kNobody, true},
        // Not theirs: the lock goes to /tmp/upvelor-65534 instead.
        {"runtime directory owned by root", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path runtime = dir / (std::string("run-") + std::to_string(c.owner));
        fs::create_directory(runtime);
        chmod(runtime.c_str(), 0700);
        ASSERT_EQ(chown(runtime.c_str(), c.owner, c.owner), 0);
        // With the override unset, only XDG_RUNTIME_DIR and the defaults decide where the lock
        // goes.
        ScopedEnv unset("UPVELOR_LOCK_DIR", std::nullopt);
        ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.string());
        EXPECT_TRUE(AcquireInChild(windowClass, true).acquired);
        fs::path lock = runtime / (windowClass + ".lock");
        EXPECT_EQ(fs::exists(lock), c.lockedThere);
        EXPECT_EQ(fs::exists(fs::path("/tmp/upvelor-65534") / (windowClass + ".lock")), !c.lockedThere);
        if (c.lockedThere) {
            struct stat st;
            ASSERT_EQ(lstat(lock.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, kNobody);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
    }
    // The error_code overload keeps a missing fallback file from throwing.
    std::error_code ec;
    fs::remove(fs::path("/tmp/upvelor-65534") / (windowClass + ".lock"), ec);
}

// With no override, root's lock must lie in /run/upvelor, a directory owned by uid 0 that neither
// group nor others may write (the 022 mask), and must be a regular file, not a link.
TEST(InstanceLockTest, RootHasOneLockPerMachineInARootOnlyDirectory) {
    SKIP_UNLESS_ROOT();
    const std::string windowClass = "UPVELOR-TEST-" + std::to_string(getpid());
    ScopedEnv unset("UPVELOR_LOCK_DIR", std::nullopt);
    EXPECT_TRUE(AcquireInChild(windowClass).acquired);
    struct stat st;
    ASSERT_EQ(lstat("/run/upvelor", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 022, 0u);
    fs::path lock = fs::path("/run/upvelor") / (windowClass + ".lock");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
    std::error_code ec;
    fs::remove(lock, ec);
}

}  // namespace

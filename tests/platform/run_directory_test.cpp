/*
 * Checks a run directory's life: CreateRunDirectory makes an owner-only directory holding a lock
 * file, ReleaseRunDirectory lets the lock go, and RemoveDeadRunDirectories sweeps a parent for
 * directories whose runs no longer hold their lock. SignalARun forks a child that creates a run
 * directory, reports its path through a pipe and then raises a signal. The parent then sees
 * whether the directory survived, how the child ended and whether an earlier handler still ran.
 * The sweep tests build live, dead and look-alike directories side by side and expect exactly one
 * removal.
 */
#include "platform/run_directory.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "base/format.h"
#include "tests/support/dead_run.h"
#include "tests/support/hostile_user.h"
#include "tests/support/test_support.h"

using namespace testing_support;

namespace {

// Every creation and sweep here passes this prefix; a directory named with another prefix is
// expected to be left alone.
constexpr const char* kPrefix = "upvelor-";

// What the process that made a run directory did when a signal came.
struct SignalOutcome {
    std::string dir;
    int endedBy = 0;          // the signal that ended it; 0 when it exited
    bool handlerRan = false;  // the handler that was there before ours
};

// Write end of the pipe in the child, so the handler can report with write alone, a call that may
// be made from a signal handler.
int g_marker = -1;
void MarkerHandler(int) { (void)!write(g_marker, "h", 1); }

// How the signal is met: default action, caught by MarkerHandler, ignored, caught by a handler
// installed after the directory exists, or raised in a grandchild forked after creation.
enum class Before { Default, Handler, Ignored, HandlerInstalledAfter, SentToAForkedChild };

// In a child: arranges `before`, makes a run directory with a file and a
// subdirectory in it, and is sent sig. The directory is reported through a
// pipe before the signal, the handler's mark after it.
SignalOutcome SignalARun(const fs::path& parent, int sig, Before before) {
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        g_marker = fds[1];
        // The disposition is set before the directory is made, so the run directory code meets it
        // as the handler that was already there.
        signal(sig, before == Before::Ignored ? SIG_IGN : before == Before::Handler ? MarkerHandler : SIG_DFL);
        std::string dir = platform::CreateRunDirectory(parent.string(), kPrefix);
        WriteFile(fs::path(dir) / "cabarc.exe", "a carried tool");
        WriteFile(fs::path(dir) / "sub" / "deeper.txt", "x");
        // Here the handler is installed after creation, through BeneathRunDirectoryRemoval; the
        // matching case expects both the removal and the handler to happen.
        if (before == Before::HandlerInstalledAfter)
            platform::BeneathRunDirectoryRemoval([sig] { signal(sig, MarkerHandler); });
        // The newline ends the path on the pipe; the parent reads every byte after it as a handler
        // mark.
        dir += '\n';
        if (write(fds[1], dir.data(), dir.size()) != static_cast<ssize_t>(dir.size()))
            _exit(1);
        // The grandchild raises the signal and the child then exits with 3, so this case sees a
        // normal exit and expects the directory kept.
        if (before == Before::SentToAForkedChild) {
            pid_t child = fork();
            if (child == 0) {
                raise(sig);
                _exit(0);
            }
            waitpid(child, nullptr, 0);
            _exit(3);
        }
        // If the signal does not end the process (ignored or handled), _exit(3) ends it normally
        // and endedBy stays 0.
        raise(sig);
        _exit(3);
    }
    // The parent drops its write end so that read reaches end of file once the child, its
    // grandchild and any handler are done writing.
    close(fds[1]);
    SignalOutcome r;
    char c;
    // Until a newline has been stored, bytes build the path; after it, any 'h' marks that the
    // handler ran. For the bytes "d\nh" dir becomes "d\n" and handlerRan true.
    while (read(fds[0], &c, 1) == 1) {
        if (r.dir.empty() || r.dir.back() != '\n')
            r.dir += c;
        else
            r.handlerRan = r.handlerRan || c == 'h';
    }
    close(fds[0]);
    // Drops the stored newline.
    if (!r.dir.empty())
        r.dir.pop_back();
    int status = 0;
    waitpid(pid, &status, 0);
    // Only a death by signal records a signal number; any exit code, 1 or 3 included, gives 0.
    r.endedBy = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return r;
}

TEST(RunDirectoryTest, ASignalThatEndsTheRunTakesItsDirectoryFirst) {
    struct Case {
        int sig;
        Before before;
        bool removed;
        int endedBy;
        bool handlerRan;
    } cases[] = {
        {SIGHUP, Before::Default, true, SIGHUP, false},
        {SIGTERM, Before::Default, true, SIGTERM, false},
        {SIGINT, Before::Default, true, SIGINT, false},
        // The handler that was there runs after the removal, and the run
        // still ends by the signal.
        {SIGTERM, Before::Handler, true, SIGTERM, true},
        {SIGINT, Before::HandlerInstalledAfter, true, SIGINT, true},
        // nohup: the run is meant to outlive its terminal.
        {SIGHUP, Before::Ignored, false, 0, false},
        // A child between fork and exec leaves its parent's directory.
        {SIGTERM, Before::SentToAForkedChild, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Format("%s, case %d", strsignal(c.sig), static_cast<int>(c.before)));
        TempDir parent;
        SignalOutcome r = SignalARun(parent.path(), c.sig, c.before);
        ASSERT_FALSE(r.dir.empty());
        // removed is the expected absence of the directory, so true means the signal took it.
        EXPECT_EQ(!fs::exists(r.dir), c.removed);
        EXPECT_EQ(r.endedBy, c.endedBy);
        EXPECT_EQ(r.handlerRan, c.handlerRan);
    }
}

TEST(RunDirectoryTest, ARunHoldsItsLockUntilItLetsGo) {
    TempDir parent;
    const std::string dir = platform::CreateRunDirectory(parent.str(), kPrefix);
    ASSERT_FALSE(dir.empty());
    // Only the owner may read, write or enter it; the sweep test expects a directory with group
    // bits to be kept.
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
    EXPECT_TRUE(fs::is_regular_file(fs::path(dir) / platform::kRunLockName));
    EXPECT_FALSE(fs::exists(fs::path(dir) / "run.lock.new"));
    // Our own directory is a live run's to every sweep, ours included.
    EXPECT_TRUE(platform::RemoveDeadRunDirectories(parent.str(), kPrefix).empty());
    EXPECT_TRUE(fs::exists(dir));

    // Once released, the same sweep reports it once, with its path and removed set.
    platform::ReleaseRunDirectory(dir);
    std::vector<platform::RemovedRunDirectory> removed = platform::RemoveDeadRunDirectories(parent.str(), kPrefix);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].path, dir);
    EXPECT_TRUE(removed[0].removed);
    EXPECT_FALSE(fs::exists(dir));
}

TEST(RunDirectoryTest, OnlyTheDirectoriesOfEndedRunsAreRemoved) {
    TempDir parent, elsewhere;
    WriteFile(elsewhere / "victim", "keep");
    const fs::path dead = DeadRunDirectory(parent.path());
    ASSERT_FALSE(dead.empty());
    // The links inside the dead directory must be removed as links; the victim file is checked
    // afterwards to still hold its text.
    fs::create_symlink(elsewhere / "victim", dead / "link-to-a-file");
    fs::create_directory_symlink(elsewhere.path(), dead / "link-to-a-directory");

    const fs::path live = platform::CreateRunDirectory(parent.str(), kPrefix);
    const fs::path noLock = parent / "upvelor-NoLock";
    fs::create_directory(noLock);
    fs::permissions(noLock, fs::perms::owner_all);
    WriteFile(noLock / "cabarc.exe", "being set up, or an older build's");
    const fs::path wrongMode = DeadRunDirectory(parent.path());
    fs::permissions(wrongMode, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // Seven characters follow the prefix here, where the other names this test makes use six.
    const fs::path longName = parent / "upvelor-1234567";
    fs::rename(DeadRunDirectory(parent.path()), longName);
    const fs::path otherPrefix = parent / "another-123456";
    fs::rename(DeadRunDirectory(parent.path()), otherPrefix);
    const fs::path target = DeadRunDirectory(elsewhere.path());
    const fs::path link = parent / "upvelor-Linked";
    fs::create_directory_symlink(target, link);
    const fs::path lockIsALink = DeadRunDirectory(parent.path());
    // The lock file is replaced by a link to a file outside the parent.
    fs::remove(lockIsALink / platform::kRunLockName);
    fs::create_symlink(elsewhere / "victim", lockIsALink / platform::kRunLockName);
    fs::path foreign;
    // Only root can give a directory to another user, so that case exists only then and is skipped
    // below otherwise.
    if (IsRoot()) {
        foreign = DeadRunDirectory(parent.path());
        ASSERT_TRUE(GiveToNobody(foreign.string()));
    }

    std::vector<platform::RemovedRunDirectory> removed = platform::RemoveDeadRunDirectories(parent.str(), kPrefix);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].path, dead.string());
    EXPECT_TRUE(removed[0].removed);

    struct Case {
        const char* name;
        fs::path path;
        bool kept;
    } cases[] = {
        {"a dead run's", dead, false},
        {"what its links pointed to", elsewhere / "victim", true},
        {"a live run's", live, true},
        {"one without a lock file", noLock, true},
        {"one others may enter", wrongMode, true},
        {"a name longer than the pattern", longName, true},
        {"another prefix", otherPrefix, true},
        {"a link to a dead run's", link, true},
        {"the dead run a link points to", target, true},
        {"one whose lock file is a link", lockIsALink, true},
        {"another user's", foreign, true},
    };
    for (const Case& c : cases) {
        if (c.path.empty())
            continue;  // not root: there is no other user to own it
        SCOPED_TRACE(c.name);
        // symlink_status tests the entry itself, so a kept link counts even if what it points to
        // were gone.
        EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), c.kept);
    }
    EXPECT_EQ(ReadFile(elsewhere / "victim"), "keep");
    EXPECT_TRUE(fs::exists(target / "cabarc.exe"));
    // Lets go of the live run's lock, held until now.
    platform::ReleaseRunDirectory(live.string());
}

TEST(RunDirectoryTest, AParentThatCannotBeReadGivesNothing) {
    TempDir parent;
    // A missing parent and a parent that is a file both give an empty list instead of an error.
    EXPECT_TRUE(platform::RemoveDeadRunDirectories((parent / "missing").string(), kPrefix).empty());
    WriteFile(parent / "a-file", "");
    EXPECT_TRUE(platform::RemoveDeadRunDirectories((parent / "a-file").string(), kPrefix).empty());
}

}  // namespace

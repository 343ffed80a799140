/*
 * Tests for reading a whole file under a byte limit and for replacing a file atomically through a
 * temporary in the same directory. Each test runs in its own temporary directory, and a
 * SyscallsRestored member lives alongside it while tests swap entries of platform::Sys() to inject
 * failures. Table-driven cases store a sentinel as the last error first, so a success must leave
 * it untouched and a failure must set the listed code. The replacement checks cover the resulting
 * mode and owner, links in the way, an already taken temporary name, and failures that must leave
 * the old file and no stray temporary.
 */
#include "platform/whole_file.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/syscalls.h"
#include "tests/support/hostile_user.h"
#include "tests/support/syscalls_restored.h"
#include "tests/support/test_support.h"

using namespace testing_support;

namespace {

// Stored as the last error before each call; finding it unchanged afterwards shows that a
// successful call did not write the error.
constexpr std::uint32_t kSentinel = 0xDEADBEEF;

class WholeFileTest : public ::testing::Test {
protected:
    // Full path string of a name inside this test's temporary directory.
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    // Counts the directory's entries, so a test can catch a temporary left behind by a failed
    // replacement.
    std::size_t Entries() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()));
    }
    TempDir dir_;
    SyscallsRestored restored_;
};

TEST_F(WholeFileTest, ReadsRegularFilesWithinTheLimit) {
    WriteFile(dir_ / "ten", "0123456789");
    WriteFile(dir_ / "empty", "");
    // A FIFO with no writer; the case below expects it refused as access denied, with the read
    // returning instead of waiting for a writer.
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    fs::create_directory(dir_ / "dir");
    struct Case {
        const char* name;
        std::string path;
        std::uint64_t limit;
        std::optional<std::string> bytes;
        std::uint32_t error;  // when bytes is nullopt
    };
    // The limit is inclusive: ten bytes with limit 10 are read, and with limit 9 they are rejected
    // as too large. A directory and a FIFO are both refused as access denied rather than read.
    const Case cases[] = {
        {"fits", Path("ten"), 100, "0123456789", 0},
        {"fits exactly", Path("ten"), 10, "0123456789", 0},
        {"one byte over", Path("ten"), 9, std::nullopt, platform::ERR_FILE_TOO_LARGE},
        {"empty", Path("empty"), 0, "", 0},
        {"missing", Path("none"), 100, std::nullopt, platform::ERR_FILE_NOT_FOUND},
        {"a directory", Path("dir"), 100, std::nullopt, platform::ERR_ACCESS_DENIED},
        {"a FIFO, not waited on", Path("fifo"), 100, std::nullopt, platform::ERR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::SetLastError(kSentinel);
        EXPECT_EQ(platform::ReadWholeFile(c.path, c.limit), c.bytes);
        // On success the sentinel must survive; on failure the case's error must replace it.
        EXPECT_EQ(platform::GetLastError(), c.bytes ? kSentinel : c.error);
    }
}

TEST_F(WholeFileTest, AFileThatGrowsWhileReadIsStillBounded) {
    WriteFile(dir_ / "small", "x");
    // A read that always fills the whole buffer never reports end of file, so the one-byte file
    // seems to grow without end; the read must stop at the limit of 1 << 20 bytes with
    // ERR_FILE_TOO_LARGE instead of looping.
    platform::Sys().read = [](int, void* buf, size_t n) -> ssize_t {
        std::memset(buf, 'y', n);  // never at the end
        return static_cast<ssize_t>(n);
    };
    EXPECT_EQ(platform::ReadWholeFile(Path("small"), 1 << 20), std::nullopt);
    EXPECT_EQ(platform::GetLastError(), platform::ERR_FILE_TOO_LARGE);
    // A read failing with EIO maps to the generic failure code.
    platform::Sys().read = [](int, void*, size_t) -> ssize_t {
        errno = EIO;
        return -1;
    };
    EXPECT_EQ(platform::ReadWholeFile(Path("small"), 100), std::nullopt);
    EXPECT_EQ(platform::GetLastError(), platform::ERR_GEN_FAILURE);
}

TEST_F(WholeFileTest, ReplacementKeepsTheModeAndReplacesALink) {
    // A umask of 077 would strip group and other bits from a newly created file, so the expected
    // 0644 shows the replacement sets its mode itself.
    const mode_t oldMask = umask(077);
    ASSERT_TRUE(platform::ReplaceFileAtomically(Path("new"), "fresh"));
    umask(oldMask);
    struct stat st;
    ASSERT_EQ(stat(Path("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "0644 whatever the umask";

    // An existing file's permission bits carry over to its replacement, so 0600 stays 0600.
    WriteFile(dir_ / "private", "old");
    ASSERT_EQ(chmod(Path("private").c_str(), 0600), 0);
    ASSERT_TRUE(platform::ReplaceFileAtomically(Path("private"), "new"));
    ASSERT_EQ(stat(Path("private").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFile(dir_ / "private"), "new");

    // A link in the way is replaced, its target left alone.
    WriteFile(dir_ / "target", "target");
    fs::create_symlink(dir_ / "target", dir_ / "link");
    ASSERT_TRUE(platform::ReplaceFileAtomically(Path("link"), "replaced"));
    // The entry where the link was is now a regular file holding the new text, and the old target
    // keeps its own text.
    EXPECT_FALSE(fs::is_symlink(dir_ / "link"));
    EXPECT_EQ(ReadFile(dir_ / "link"), "replaced");
    EXPECT_EQ(ReadFile(dir_ / "target"), "target");

    // A temporary name already taken (a planted link) is passed over.
    const std::string planted = Path(".taken." + std::to_string(getpid()) + ".0.tmp");
    // The planted name follows the pattern .<name>.<pid>.<n>.tmp with n = 0; a link sitting there
    // and pointing at target must be skipped rather than written through, so target keeps its
    // text.
    fs::create_symlink(dir_ / "target", planted);
    ASSERT_TRUE(platform::ReplaceFileAtomically(Path("taken"), "mine"));
    EXPECT_EQ(ReadFile(dir_ / "taken"), "mine");
    EXPECT_EQ(ReadFile(dir_ / "target"), "target");
}

// A rewrite hands nobody a privileged program: whoever could write the old
// file (its owner, or the owner of its directory) gets back a file of their
// own with at most its 0777 bits, never set-user-ID root.
TEST_F(WholeFileTest, ARewriteKeepsTheOwnerAndDropsTheSetIdAndStickyBits) {
    struct Case {
        const char* name;
        bool nobodys;  // the file and its directory nobody's (needs root)
        mode_t before;
        mode_t after;
    };
    // The 07000 bits are cleared and the 0777 bits kept: 04755 becomes 0755, 01640 becomes 0640
    // and 07777 becomes 0777.
    const Case cases[] = {
        {"set-user-ID", false, 04755, 0755},
        {"set-group-ID", false, 02750, 0750},
        {"sticky", false, 01640, 0640},
        {"all of them", false, 07777, 0777},
        {"nobody's set-user-ID file in nobody's directory", true, 04755, 0755},
        {"nobody's private file", true, 0600, 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Handing a file to nobody needs root, so those cases are skipped otherwise.
        if (c.nobodys && !IsRoot())
            continue;
        // A fresh subdirectory per case, removed at the end, so no case sees what an earlier one
        // left.
        const fs::path dir = dir_ / "d";
        fs::create_directory(dir);
        const std::string ini = (dir / "VELOR.INI").string();
        WriteFile(ini, "[a]\nk=1\n");
        ASSERT_EQ(chmod(ini.c_str(), c.before), 0);
        if (c.nobodys) {
            ASSERT_TRUE(GiveToNobody(dir.string()));
            ASSERT_TRUE(GiveToNobody(ini));
            ASSERT_EQ(chmod(ini.c_str(), c.before), 0);  // a change of owner cleared the set-id bits
        }
        struct stat old;
        // The owner and group recorded here are what the replacement must keep.
        ASSERT_EQ(stat(ini.c_str(), &old), 0);

        ASSERT_TRUE(platform::ReplaceFileAtomically(ini, "[a]\nk=2\n")) << platform::GetLastError();
        struct stat st;
        // lstat does not follow links, so this checks the directory entry itself rather than
        // anything it might point to.
        ASSERT_EQ(lstat(ini.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.after);
        EXPECT_EQ(st.st_uid, old.st_uid);
        EXPECT_EQ(st.st_gid, old.st_gid);
        EXPECT_EQ(ReadFile(ini), "[a]\nk=2\n");
        fs::remove_all(dir);
    }
}

TEST_F(WholeFileTest, AFailedReplacementLeavesTheFileAndNoTemporary) {
    using platform::Sys;
    struct Case {
        const char* name;
        std::function<void()> inject;
        std::string path;
        std::uint32_t error;
    };
    // Each case injects one failing system call; a write that returns 0 counts as a full disk just
    // as ENOSPC does. A path naming the directory itself is refused as access denied, and a
    // missing parent gives path not found.
    const Case cases[] = {
        {"disk full", [] { Sys().write = [](int, const void*, size_t) -> ssize_t { errno = ENOSPC; return -1; }; },
         Path("f"), platform::ERR_DISK_FULL},
        {"nothing written", [] { Sys().write = [](int, const void*, size_t) -> ssize_t { return 0; }; }, Path("f"),
         platform::ERR_DISK_FULL},
        {"chmod refused", [] { Sys().fchmod = [](int, mode_t) { errno = EPERM; return -1; }; }, Path("f"),
         platform::ERR_ACCESS_DENIED},
        {"fsync fails", [] { Sys().fsync = [](int) { errno = EIO; return -1; }; }, Path("f"), platform::ERR_GEN_FAILURE},
        {"rename refused", [] { Sys().renameat = [](int, const char*, int, const char*) { errno = EACCES; return -1; }; },
         Path("f"), platform::ERR_ACCESS_DENIED},
        {"a directory in the way", [] {}, dir_.str(), platform::ERR_ACCESS_DENIED},
        {"no such directory", [] {}, Path("no/f"), platform::ERR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir_ / "f", "old");
        // The injection comes after the old file is written, so WriteFile runs on the real calls.
        c.inject();
        platform::SetLastError(kSentinel);
        EXPECT_FALSE(platform::ReplaceFileAtomically(c.path, "new"));
        // The real calls are put back before the checks and before the next case writes its file.
        platform::Sys() = platform::DefaultSyscalls();
        EXPECT_EQ(platform::GetLastError(), c.error);
        EXPECT_EQ(ReadFile(dir_ / "f"), "old");
        // Only f may remain, so any temporary created before the failure must have been removed.
        EXPECT_EQ(Entries(), 1u) << "temporary file left";
    }
}

}  // namespace

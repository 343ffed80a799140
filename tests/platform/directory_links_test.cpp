// A link to a directory on the way to a file is followed only where no other
// user could have planted it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "platform/dirlist.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "tests/support/hostile_user.h"
#include "tests/support/test_support.h"

using namespace testing_support;

namespace {

// Stored as the last error before each operation, so that an equal expected code afterwards proves
// the operation itself set it rather than an earlier call.
constexpr std::uint32_t kSentinel = 0xDEADBEEF;

// `holder` holds the link `holder/sub` to `elsewhere`, where `file` is.
struct Case {
    const char* name;
    // Rows that hand the holder to another user or run a command as that user, which the test can
    // only do as root; the loop skips them otherwise.
    bool needsRoot;
    // Called after holder exists and elsewhere/file holds "keep"; it must leave holder/sub in
    // place for the open that follows.
    std::function<void(const fs::path& holder, const fs::path& elsewhere)> make;
    platform::OpenMode mode;
    std::uint32_t error;  // 0: opened through the link
};

void LinkAsNobody(const fs::path& holder, const fs::path& elsewhere) {
    // The link is made by the other user, so its owner is not the test's user. A failed ASSERT
    // here only leaves this helper, so callers check HasFatalFailure afterwards.
    ASSERT_TRUE(RunAsNobody("ln -s " + elsewhere.string() + " " + (holder / "sub").string()));
}

TEST(DirectoryLinksTest, ALinkOnTheWayIsRefusedWhereAnotherUserMayWrite) {
    using M = platform::OpenMode;
    const std::uint32_t denied = platform::ERR_ACCESS_DENIED;
    // The link sits in a directory the test made, at default permissions; both rows using it
    // expect the open through the link to succeed.
    auto ours = [](const fs::path& holder, const fs::path& elsewhere) { fs::create_symlink(elsewhere, holder / "sub"); };
    // The link is still ours, but the directory is opened to every user first, so anyone could
    // have replaced it; both rows expect refusal.
    auto shared = [ours](const fs::path& holder, const fs::path& elsewhere) {
        fs::permissions(holder, fs::perms::all);
        ours(holder, elsewhere);
    };
    auto nobodys = [](const fs::path& holder, const fs::path& elsewhere) {
        ASSERT_TRUE(GiveToNobody(holder.string()));
        LinkAsNobody(holder, elsewhere);
    };
    // A world-writable directory with the sticky bit, holding a link that another user made.
    auto stickyTemp = [](const fs::path& holder, const fs::path& elsewhere) {
        fs::permissions(holder, fs::perms::all | fs::perms::sticky_bit);
        LinkAsNobody(holder, elsewhere);
    };
    // holder/sub is a regular file, so the path cannot be walked at all; the expected error is
    // path-not-found, not access-denied, which keeps a refusal apart from a missing directory.
    auto aFileOnTheWay = [](const fs::path& holder, const fs::path&) { WriteFile(holder / "sub", "a file"); };
    const Case cases[] = {
        {"our own directory, read", false, ours, M::Read, 0},
        {"our own directory, create truncate", false, ours, M::CreateTruncate, 0},
        {"a directory all may write, read", false, shared, M::Read, denied},
        {"a directory all may write, create truncate", false, shared, M::CreateTruncate, denied},
        {"nobody's directory, read", true, nobodys, M::Read, denied},
        {"nobody's directory, update", true, nobodys, M::ReadWrite, denied},
        {"nobody's directory, create truncate", true, nobodys, M::CreateTruncate, denied},
        {"nobody's directory, append", true, nobodys, M::Append, denied},
        {"a sticky shared directory, create truncate", true, stickyTemp, M::CreateTruncate, denied},
        {"a file where a directory should be", false, aFileOnTheWay, M::Read, platform::ERR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !IsRoot())
            continue;
        SharedTempDir top;
        const fs::path holder = top / "holder", elsewhere = top / "elsewhere";
        fs::create_directories(holder);
        WriteFile(elsewhere / "file", "keep");
        c.make(holder, elsewhere);
        // A fatal failure inside make ended only the lambda, so the test stops here rather than
        // open through a half-built case.
        if (HasFatalFailure())
            return;

        platform::SetLastError(kSentinel);
        platform::File f = platform::File::Open((holder / "sub" / "file").string(), c.mode);
        EXPECT_EQ(bool(f), c.error == 0);
        if (c.error != 0) {
            EXPECT_EQ(platform::GetLastError(), c.error);
            // For CreateTruncate, an open that had followed the link would have emptied this file;
            // an unchanged "keep" shows nothing was written through it.
            EXPECT_EQ(ReadFile(elsewhere / "file"), "keep");
        }
    }
}

// The operations on names (delete, rename, make and remove a directory,
// remove, list and link a tree) walk the same way: through a link another user planted they act nowhere.
TEST(DirectoryLinksTest, OperationsOnNamesDoNotActThroughAPlantedLink) {
    // Every row needs a directory and a link owned by another user.
    SKIP_UNLESS_ROOT();
    struct NameCase {
        const char* name;
        std::function<bool(const fs::path& through)> act;  // through = holder/sub
    } cases[] = {
        {"delete", [](const fs::path& t) { return platform::DeleteFile((t / "file").string()); }},
        {"delete our own file", [](const fs::path& t) { return platform::DeleteOwnFile((t / "file").string()); }},
        {"rename away", [](const fs::path& t) { return platform::MoveFile((t / "file").string(), (t / "moved").string()); }},
        {"make a directory", [](const fs::path& t) { return platform::CreateDirectory((t / "made").string()); }},
        {"remove a directory", [](const fs::path& t) { return platform::RemoveDirectory((t / "empty").string()); }},
        {"remove a tree", [](const fs::path& t) { return platform::RemoveTree((t / "empty").string()); }},
        {"list a directory",
         [](const fs::path& t) {
             std::vector<platform::DirEntry> entries;
             // Listing through the link must fail too, even though it changes nothing.
             return platform::ListDirectory(t.string(), "*", &entries);
         }},
        {"link a tree from there",
         [](const fs::path& t) { return platform::LinkTree((t / "empty").string(), (t.parent_path() / "made").string()); }},
        {"link a tree into there",
         [](const fs::path& t) { return platform::LinkTree((t.parent_path() / "own").string(), (t / "made").string()); }},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        SharedTempDir top;
        const fs::path holder = top / "holder", elsewhere = top / "elsewhere";
        fs::create_directories(holder);
        // empty serves the rows that remove a directory or a tree and the row that links a tree
        // from there; holder/own is the source for linking into there.
        fs::create_directories(elsewhere / "empty");
        fs::create_directories(holder / "own");
        WriteFile(elsewhere / "file", "keep");
        ASSERT_TRUE(GiveToNobody(holder.string()));
        LinkAsNobody(holder, elsewhere);
        if (HasFatalFailure())
            return;

        platform::SetLastError(kSentinel);
        EXPECT_FALSE(c.act(holder / "sub"));
        EXPECT_EQ(platform::GetLastError(), platform::ERR_ACCESS_DENIED);
        EXPECT_EQ(ReadFile(elsewhere / "file"), "keep");
        EXPECT_TRUE(fs::is_directory(elsewhere / "empty"));
        // Each check after the call covers the rows whose effect would land there, so one list of
        // checks serves every row.
        EXPECT_FALSE(fs::exists(elsewhere / "moved"));
        EXPECT_FALSE(fs::exists(elsewhere / "made"));
        EXPECT_FALSE(fs::exists(holder / "made"));
    }
}

// A linked copy (a run's journal keeps a component directory so) holds
// every link as the link it was: its target verbatim, whatever it leads to,
// and its own time, so that a backup packed from the copy put back is the
// one packed from the original.
TEST(DirectoryLinksTest, ALinkedCopyKeepsEachLinkWithItsTargetAndTime) {
    TempDir top;
    const fs::path from = top / "jvm", to = top / "jvm.copy";
    WriteFile(from / "lib" / "rt.jar", "classes");
    const std::pair<const char*, const char*> links[] = {
        {"lib/librt.so", "rt.jar"}, {"conf", "lib"}, {"docs", "../../share/doc/none-such"}, {"etc", "/etc"}};
    for (const auto& [name, target] : links) {
        fs::create_symlink(target, from / name);
        const struct timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
        // AT_SYMLINK_NOFOLLOW sets the time on each link itself; without it the call would follow
        // the link, and it would fail on the dangling one.
        ASSERT_EQ(utimensat(AT_FDCWD, (from / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    ASSERT_TRUE(platform::LinkTree(from.string(), to.string())) << platform::GetLastError();
    for (const auto& [name, target] : links) {
        SCOPED_TRACE(name);
        struct stat st;
        // lstat, unlike stat, does not follow the link, so the mode and time read are those of the
        // link in the copy.
        ASSERT_EQ(lstat((to / name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(fs::read_symlink(to / name), target);
        EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
    }
    EXPECT_EQ(ReadFile(to / "lib" / "rt.jar"), "classes");
}

}  // namespace

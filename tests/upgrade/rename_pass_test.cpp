/*
 * Tests RenameTempFiles, the pass that moves each UPTMPnnnn.TMP into its target, in the fixture's
 * temporary installation. SetUp points the unlinkat, renameat, openat and syncfs entries of
 * platform::Sys() at the functions below, which read the global gFaults to fail a call on a chosen
 * name and to count syncs. Each test writes temporary files, calls OpenPackage (which enters
 * prog/), fills a RenameList whose slot n names the target of UPTMPn, and checks contents, times,
 * modes, log lines, progress calls, view lines and message boxes. Table tests call
 * ResetInstallation per row, which reruns this class's SetUp through the virtual call.
 */
#include "upgrade/rename_pass.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "package/records.h"
#include "platform/syscalls.h"
#include "tests/support/syscalls_restored.h"
#include "tests/support/file_holder.h"
#include "tests/support/hostile_user.h"
#include "tests/upgrade/installation_fixture.h"

using namespace testing_support;
using ::testing::HasSubstr;
using std::nullopt;

namespace {

// Faults the system-call table injects, by the name a call acts on.
struct Faults {
    std::string unlinkName;  // unlinkat fails with EACCES
    std::string renameFrom;  // renameat fails with renameErrno
    // The errno FaultyRenameat sets when renameFrom matches; the tests use EACCES (the file cannot
    // be moved) and EXDEV (another file system).
    int renameErrno = 0;
    std::string createName;  // a creating openat fails with ENOSPC
    // When set, every syncfs call fails with EIO; syncs counts every call either way.
    bool failSync = false;
    int syncs = 0;
};
// A global because the hooks are plain function pointers and carry no state of their own.
Faults gFaults;

// Matches on the name argument only, not on dirFd, so a faulted name fails in every directory; all
// other calls go to the default table.
int FaultyUnlinkat(int dirFd, const char* name, int flags) {
    if (gFaults.unlinkName == name) {
        errno = EACCES;
        return -1;
    }
    return platform::DefaultSyscalls().unlinkat(dirFd, name, flags);
}

// Matches on the source name only, so renameFrom "X.DLL" faults moving the installed file aside,
// while "UPTMP0001.TMP" faults installing the temporary file.
int FaultyRenameat(int fromFd, const char* from, int toFd, const char* to) {
    if (gFaults.renameFrom == from) {
        errno = gFaults.renameErrno;
        return -1;
    }
    return platform::DefaultSyscalls().renameat(fromFd, from, toFd, to);
}

// Only opens with O_CREAT fail, so reading a file of the same name still works; the tests use this
// to make a copy's creation of the target fail with ENOSPC.
int FaultyOpenat(int dirFd, const char* name, int flags, mode_t mode) {
    if ((flags & O_CREAT) && gFaults.createName == name) {
        errno = ENOSPC;
        return -1;
    }
    return platform::DefaultSyscalls().openat(dirFd, name, flags, mode);
}

// The call is counted before the fault check, so a failing sync still adds to syncs.
int CountedSyncfs(int fd) {
    ++gFaults.syncs;
    if (gFaults.failSync) {
        errno = EIO;
        return -1;
    }
    return platform::DefaultSyscalls().syncfs(fd);
}

class RenamePassTest : public InstallationFixture {
protected:
    // The base SetUp runs first so gState and the directories exist; gFaults is cleared before the
    // hooks are installed, so no fault carries over from an earlier test.
    void SetUp() override {
        InstallationFixture::SetUp();
        gFaults = Faults();
        platform::Sys().unlinkat = FaultyUnlinkat;
        platform::Sys().renameat = FaultyRenameat;
        platform::Sys().openat = FaultyOpenat;
        platform::Sys().syncfs = CountedSyncfs;
    }

    // A temporary file as the file pass leaves it, beside its target:
    // content and entry time.
    void WriteTemp(std::uint32_t n, const std::string& content) { WriteTempIn(Prog(), n, content); }
    // n = 1 gives UPTMP0001.TMP. Access and modification times are both set to 1'000'000'000 s,
    // the value the tests later expect on the installed target.
    void WriteTempIn(const fs::path& dir, std::uint32_t n, const std::string& content) {
        const fs::path path = dir / Format("UPTMP%04u.TMP", n);
        WriteFile(path, content);
        struct timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    SyscallsRestored restored_;
};

// A DIR_DATA entry goes to each of the two data directories, each with its own temporary file
// under the same relative path. The expected count of 4 syncs is one per directory root: data1,
// data2, prog and sys.
TEST_F(RenamePassTest, InstallsEveryTargetAndSyncsEachDirectoryRootOnce) {
    WriteTempIn(dir_ / "data1/conf", 1, "a");
    WriteTempIn(dir_ / "data2/conf", 1, "a2");
    WriteTemp(2, "tool");
    // The temporary file gets mode 0750, and the test expects it on TOOL.EXE in place of that
    // file's 0600.
    fs::permissions(Prog("UPTMP0002.TMP"), static_cast<fs::perms>(0750));
    WriteTempIn(dir_ / "sys", 3, "driver");
    WriteFile(Prog("TOOL.EXE"), "old tool");
    fs::permissions(Prog("TOOL.EXE"), fs::perms::owner_read | fs::perms::owner_write);
    OpenPackage();
    // Slot 0 stays unused; slots 1 to 3 match UPTMP0001 to UPTMP0003, and the count passed below
    // is 3.
    RenameList list(4);
    list[1] = {"conf\\A.DLL", package::DIR_DATA};
    list[2] = {"TOOL.EXE", package::DIR_PROGRAM};
    list[3] = {"DRV.SYS", package::DIR_SYSTEM};

    // A return of 1 means the whole pass succeeded; the failure tables expect 0.
    ASSERT_EQ(RenameTempFiles(list, 3), 1);

    for (const fs::path& installed : {dir_ / "data1/conf/A.DLL", dir_ / "data2/conf/A.DLL", Prog("TOOL.EXE"),
                                      dir_ / "sys/DRV.SYS"}) {
        SCOPED_TRACE(installed.string());
        EXPECT_EQ(ModificationTime(installed), 1'000'000'000) << "the entry's time is kept";
    }
    EXPECT_EQ(Content(dir_ / "data1/conf/A.DLL"), "a");
    EXPECT_EQ(Content(dir_ / "data2/conf/A.DLL"), "a2") << "each target installs its own temporary file";
    EXPECT_EQ(Content(Prog("TOOL.EXE")), "tool");
    EXPECT_EQ(Content(dir_ / "sys/DRV.SYS"), "driver");
    EXPECT_EQ(Permissions(Prog("TOOL.EXE")), 0750u) << "the mode the file pass gave its temporary file";
    for (const fs::path& temp : {dir_ / "data1/conf/UPTMP0001.TMP", dir_ / "data2/conf/UPTMP0001.TMP",
                                 Prog("UPTMP0002.TMP"), dir_ / "sys/UPTMP0003.TMP"})
        EXPECT_FALSE(fs::exists(temp)) << temp;
    EXPECT_EQ(gFaults.syncs, 4) << "data1, data2, the program and the system directory";
    const std::string log = Log();
    EXPECT_THAT(log, HasSubstr("\tRename: canFileName: TOOL.EXE, dw = 2\n"));
    const std::string data2 = (dir_ / "data2").string();
    // A data directory target is logged with its full path and backslash separators, while a
    // program directory target, relative to the working directory, is logged by its bare name.
    EXPECT_THAT(log, HasSubstr("\tRenamed " + data2 + "\\conf\\UPTMP0001.TMP to " + data2 + "\\conf\\A.DLL.\n"));
    EXPECT_THAT(log, HasSubstr("\tRenamed UPTMP0002.TMP to TOOL.EXE.\n"));
    using Call = std::pair<char, std::uint32_t>;
    // For three entries the expected calls are SetRange(3), then SetPos(0) before the first entry
    // and one SetPos after each.
    EXPECT_EQ(fileProgress_.calls, (std::vector<Call>{{'r', 3}, {'p', 0}, {'p', 1}, {'p', 2}, {'p', 3}}));
    EXPECT_EQ(view_.shown, (std::vector<std::string>{"status Renaming temporary files", "gauge file on",
                                                     "label file off", "label total off", "gauge total off",
                                                     "gauge file off"}))
        << "the pass shows itself through the run's view";
}

TEST_F(RenamePassTest, TargetsThatKeepWhatIsInstalled) {
    struct Case {
        const char* name;
        int packageKind;
        std::string path;                      // under prog/, host form
        std::string entryName;
        std::optional<std::string> installed;  // before
        std::optional<std::string> temp;
        std::optional<std::string> after;
        bool tempStays;
        std::string log;
    };
    // The rows cover four cases. An empty temporary file is left in place and the installed file
    // is kept. A missing one under packageKind 0 logs the target's name too. The notices file is
    // skipped. A target in a new subdirectory is installed.
    const Case cases[] = {
        {"an empty temporary file leaves the installed file", 1, "X.DLL", "X.DLL", "old", "", "old", true,
         "\tTemp file size was 0: UPTMP0001.TMP\n"},
        {"a missing temporary file, plain package", 0, "X.DLL", "X.DLL", "old", nullopt, "old", false,
         "\tTemp file size was 0: UPTMP0001.TMP (X.DLL)\n"},
        {"the licence notices are kept", 1, "license/notices.txt", "license\\notices.txt", "old", "new", "old", true,
         "\tSkip rename license\\notices.txt\n"},
        {"a file in a directory the release adds", 1, "sub/new/X.DLL", "sub\\new\\X.DLL", nullopt, "new", "new",
         false, "\tRenamed sub\\new\\UPTMP0001.TMP to sub\\new\\X.DLL.\n"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        ResetInstallation();
        // One data directory, with gpVelorData cut to match; under this setting the pass shows no
        // gauges and makes no progress calls.
        gState.giPartitions = 1;
        gState.gpVelorData.resize(1);
        gState.packageKind = row.packageKind;
        if (row.installed)
            WriteFile(Prog(row.path), *row.installed);
        // The temporary file is written beside its target, so for "sub/new/X.DLL" it lands in
        // prog/sub/new.
        const fs::path tempDir = Prog(row.path).parent_path();
        if (row.temp)
            WriteTempIn(tempDir, 1, *row.temp);
        OpenPackage();
        RenameList list(2);
        list[1] = {row.entryName, package::DIR_PROGRAM};
        EXPECT_EQ(RenameTempFiles(list, 1), 1);
        EXPECT_EQ(Content(Prog(row.path)), row.after);
        EXPECT_EQ(fs::exists(tempDir / "UPTMP0001.TMP"), row.tempStays);
        EXPECT_THAT(Log(), HasSubstr(row.log));
        EXPECT_TRUE(fileProgress_.calls.empty()) << "one data directory: the gauges are left alone";
        EXPECT_TRUE(view_.shown.empty());
    }
}

// A temporary link is a link entry's, made by this run: it goes in place
// as the link. One another user left under the name is never installed.
TEST_F(RenamePassTest, ALinkIsInstalledOnlyWhenThisRunMadeIt) {
    // The false row needs root, since giving the link to another owner needs it; without root that
    // row fails its assertion.
    for (const bool ours : {true, false}) {
        SCOPED_TRACE(ours ? "made by the run" : "left by another user");
        ResetInstallation();
        WriteFile(Prog("lib.so"), "installed");
        fs::create_symlink("lib.so.1", Prog("UPTMP0001.TMP"));
        if (!ours) {
            ASSERT_TRUE(IsRoot()) << "giving a link away needs root";
            ASSERT_TRUE(GiveToNobody(Prog("UPTMP0001.TMP").string()));
        }
        OpenPackage();
        RenameList list(2);
        list[1] = {"lib.so", package::DIR_PROGRAM};
        EXPECT_EQ(RenameTempFiles(list, 1), 1);
        // A link this run made replaces lib.so as a link to lib.so.1; otherwise the regular
        // installed file stays.
        EXPECT_EQ(fs::is_symlink(Prog("lib.so")), ours);
        if (ours) {
            EXPECT_EQ(fs::read_symlink(Prog("lib.so")), "lib.so.1");
        } else {
            EXPECT_EQ(Content(Prog("lib.so")), "installed");
        }
    }
}

// Holder keeps X.DLL in use; the pass sets it aside as X.DLL.hf and installs the new file without
// asking. A set-aside file from an earlier run is removed first and logged.
TEST_F(RenamePassTest, InUseFileIsSetAsideWithoutABox) {
    struct Case {
        const char* name;
        std::optional<std::string> earlierSetAside;
    };
    const Case cases[] = {{"first time", nullopt}, {"over a set-aside file of an earlier run", "older"}};
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        ResetInstallation();
        // The fault reset is repeated per row, as ResetInstallation already does through SetUp.
        gFaults = Faults();
        WriteFile(Prog("X.DLL"), "old");
        if (row.earlierSetAside)
            WriteFile(Prog("X.DLL.hf"), *row.earlierSetAside);
        WriteTemp(1, "new");
        OpenPackage();
        Holder holder(Prog("X.DLL"));
        ASSERT_TRUE(holder.holding());
        RenameList list(2);
        list[1] = {"X.DLL", package::DIR_PROGRAM};

        EXPECT_EQ(RenameTempFiles(list, 1), 1);
        EXPECT_EQ(Content(Prog("X.DLL")), "new");
        EXPECT_EQ(Content(Prog("X.DLL.hf")), "old");
        EXPECT_TRUE(boxes_.empty());
        if (row.earlierSetAside) {
            EXPECT_THAT(Log(), HasSubstr("\tRename: removed X.DLL.hf left by an earlier run\n"));
        }
    }
}

TEST_F(RenamePassTest, FileThatCanNeitherBeDeletedNorRenamedIsAskedAbout) {
    struct Case {
        const char* name;
        int answer;
        int result;
        std::string after;
        std::string log;
    };
    const Case cases[] = {
        {"OK once the file is free", platform::IDOK, 1, "new", "\tRenamed UPTMP0001.TMP to X.DLL.\n"},
        {"Cancel", platform::IDCANCEL, 0, "old", "\tFailed to remove src file X.DLL.\n"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        ResetInstallation();
        gFaults = Faults();
        // With renameFrom set to "X.DLL" and EACCES, the installed file cannot be set aside, and
        // while held it cannot be deleted either, so the pass asks the user.
        gFaults.renameFrom = "X.DLL";
        gFaults.renameErrno = EACCES;
        WriteFile(Prog("X.DLL"), "old");
        WriteTemp(1, "new");
        WriteTemp(2, "y");
        OpenPackage();
        // In use, so neither replaced nor deleted, and it cannot be set aside.
        auto holder = std::make_unique<Holder>(Prog("X.DLL"));
        ASSERT_TRUE(holder->holding());
        // The renderer records the box and then drops the holder, standing for another process
        // that releases the file. An OK answer lets the retry succeed; Cancel returns 0 and leaves
        // Y.DLL (slot 2) uninstalled.
        platform::SetMessageBoxRenderer([&](std::string_view text, std::string_view caption, unsigned type) {
            boxes_.push_back({std::string(text), std::string(caption), type});
            holder.reset();  // the other process lets go
            return row.answer;
        });
        RenameList list(3);
        list[1] = {"X.DLL", package::DIR_PROGRAM};
        list[2] = {"Y.DLL", package::DIR_PROGRAM};

        EXPECT_EQ(RenameTempFiles(list, 2), row.result);
        EXPECT_EQ(Content(Prog("X.DLL")), row.after);
        EXPECT_EQ(Content(Prog("Y.DLL")), row.result ? std::optional<std::string>("y") : nullopt)
            << "Cancel ends the pass";
        ASSERT_EQ(boxes_.size(), 1u);
        EXPECT_EQ(boxes_[0].text, "Can't rename old X.DLL: access problem");
        EXPECT_EQ(boxes_[0].caption, "Error");
        // Only the button bits are compared, via MB_TYPEMASK, so any icon flags in type do not
        // matter.
        EXPECT_EQ(boxes_[0].type & platform::MB_TYPEMASK, platform::MB_OKCANCEL);
        EXPECT_THAT(Log(), HasSubstr("\tCan't rename old X.DLL: access problem\n"));
        EXPECT_THAT(Log(), HasSubstr(row.log));
    }
}

TEST_F(RenamePassTest, InstallFallbacksAndFailures) {
    struct Case {
        const char* name;
        int renameErrno;  // renaming the temporary file fails with it
        bool createFails;
        bool syncFails;
        int result;
        std::optional<std::string> after, second;
        std::string log;
    };
    // Row 1: EXDEV makes the pass copy the temporary file, keeping its time. Row 2: the copy's
    // create of X.DLL also fails, which ends the pass before Y.DLL. Row 3: syncfs fails with the
    // files already installed, and the pass still returns 0.
    const Case cases[] = {
        {"another file system: copied with the entry's time", EXDEV, false, false, 1, "new", "y",
         "\tRenamed UPTMP0001.TMP to X.DLL.\n"},
        {"a copy that fails ends the pass and leaves the installed file", EXDEV, true, false, 0, "old", nullopt,
         "\tCopyFiles:\n\tFailed to rename temp file UPTMP0001.TMP to X.DLL.\n"},
        {"a sync that fails fails the pass", 0, false, true, 0, "new", "y", "\tRename: Failed to sync . ("},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        ResetInstallation();
        gFaults = Faults();
        if (row.renameErrno) {
            gFaults.renameFrom = "UPTMP0001.TMP";
            gFaults.renameErrno = row.renameErrno;
        }
        if (row.createFails)
            gFaults.createName = "X.DLL";
        gFaults.failSync = row.syncFails;
        WriteFile(Prog("X.DLL"), "old");
        WriteTemp(1, "new");
        WriteTemp(2, "y");
        OpenPackage();
        RenameList list(3);
        list[1] = {"X.DLL", package::DIR_PROGRAM};
        list[2] = {"Y.DLL", package::DIR_PROGRAM};

        EXPECT_EQ(RenameTempFiles(list, 2), row.result);
        EXPECT_EQ(Content(Prog("X.DLL")), row.after);
        EXPECT_EQ(Content(Prog("Y.DLL")), row.second);
        if (row.result) {
            EXPECT_EQ(ModificationTime(Prog("X.DLL")), 1'000'000'000);
        }
        // The temporary file remains only when the copy could not create the target; a rename or a
        // finished copy removes it.
        EXPECT_EQ(fs::exists(Prog("UPTMP0001.TMP")), row.createFails);
        EXPECT_THAT(Log(), HasSubstr(row.log));
    }
}

}  // namespace

/*
 * Tests the checks made before installing: whether the release strings file exists, and whether
 * the product still holds its diagnostics library vdgts.dll. Tests replace entries of
 * platform::Sys() to fail or count renameat, openat or opendir calls, and TearDown restores the
 * defaults so no hook reaches the next test. CheckProductRunning is seen renaming vdgts.dll to
 * vdgts1.dll and back. ProductRunningAdvice returns the sentence from the latest check, which is
 * empty once a check passes.
 */
#include "startup/startup_checks.h"

#include <cerrno>

#include "platform/errors.h"
#include "platform/syscalls.h"
#include "tests/support/file_holder.h"
#include "tests/support/package_fixture.h"
#include "tests/support/syscalls_restored.h"

using namespace testing_support;

namespace {

class StartupChecksTest : public PackageFixture {
protected:
    // programDir and the strings file name point into a fresh PROGRAM directory; Logged joins with
    // a backslash, the form the checks write to the log.
    void SetUp() override {
        PackageFixture::SetUp();
        AddStrings();
        Open();
        gState.gpStrings[STRR_STRINGS_FILE] = "vstrings.dll";
        gState.programDir = (dir_ / "PROGRAM").string();
        fs::create_directories(dir_ / "PROGRAM");
    }
    void TearDown() override {
        platform::Sys() = platform::DefaultSyscalls();
        PackageFixture::TearDown();
    }
    fs::path Program(const std::string& name) const { return dir_ / "PROGRAM" / name; }
    // As the installer spells it in the log.
    std::string Logged(const std::string& name) const { return gState.programDir + "\\" + name; }
};

TEST_F(StartupChecksTest, ReleaseStringsFileMustBeThereUnlessACustomFix) {
    // No strings file exists yet, so the check returns 0 and logs the joined path followed by the
    // missing-file line.
    EXPECT_EQ(CheckReleaseStringsFile(), 0);
    EXPECT_NE(Log().find(Logged("vstrings.dll") + "\nChecksum file above doesn't exist\n"),
              std::string::npos);
    // With the Custom Fix tag the check passes though the file is still absent.
    gState.gpStrings[STRR_HOTFIX] = "Custom Fix";
    EXPECT_EQ(CheckReleaseStringsFile(), 1);
    gState.gpStrings[STRR_HOTFIX] = "VSD";
    // The file is written upper-case while the configured name is vstrings.dll.
    WriteFile(Program("VSTRINGS.DLL"), "x");
    EXPECT_EQ(CheckReleaseStringsFile(), 1);
    gState.programDir.clear();
    fs::remove(Program("VSTRINGS.DLL"));
    // With the tag still VSD, an empty programDir and no file also pass.
    EXPECT_EQ(CheckReleaseStringsFile(), 1);
}

TEST_F(StartupChecksTest, FreeFilesPassAndTheRenameLeavesNoTrace) {
    EXPECT_EQ(CheckProductRunning(), 0);  // no vdgts.dll: nothing probed
    WriteFile(Program("vdgts.dll"), "diag");
    WriteFile(Program("vstrings.dll"), "strings");
    // The hook counts each walk of /proc; count is reset because it is static and outlives earlier
    // tests.
    platform::Sys().opendir = ProcWalks::Opendir;
    ProcWalks::count = 0;
    EXPECT_EQ(CheckProductRunning(), 0);
    EXPECT_EQ(ProcWalks::count, 1) << "both files are asked about in one walk of /proc";
    // Unchanged content and no vdgts1.dll show that the probe's rename was undone.
    EXPECT_EQ(ReadFile(Program("vdgts.dll")), "diag");
    EXPECT_FALSE(fs::exists(Program("vdgts1.dll")));
}

TEST_F(StartupChecksTest, ARenameBackThatFailsIsRetried) {
    WriteFile(Program("vdgts.dll"), "diag");
    // Static so the lambda below can use it without a capture.
    static int renames;
    renames = 0;
    platform::Sys().renameat = [](int fromDir, const char* from, int toDir, const char* to) {
        // Call 1 is the rename away and call 2 the rename back, which fails with EIO; the expected
        // total of 3 shows the rename back is tried again and succeeds.
        if (++renames == 2) {
            errno = EIO;
            return -1;
        }
        return platform::DefaultSyscalls().renameat(fromDir, from, toDir, to);
    };
    EXPECT_EQ(CheckProductRunning(), 0);
    EXPECT_EQ(renames, 3);
    EXPECT_EQ(ReadFile(Program("vdgts.dll")), "diag");
    EXPECT_FALSE(fs::exists(Program("vdgts1.dll")));
    EXPECT_NE(Log().find("can't rename " + Logged("vdgts1.dll") + " back to"), std::string::npos);
}

TEST_F(StartupChecksTest, ADeniedRenameIsALock) {
    WriteFile(Program("vdgts.dll"), "diag");
    platform::Sys().renameat = [](int, const char*, int, const char*) {
        // Every rename is denied, so the probe cannot move the file and it counts as locked, with
        // the access-problem advice logged.
        errno = EACCES;
        return -1;
    };
    EXPECT_EQ(CheckProductRunning(), STRR_STILL_RUNNING);
    std::string path = Logged("vdgts.dll");
    EXPECT_NE(Log().find("\tCan't rename old " + path + ": access problem\n\tPlease find the processes using file " +
                         path + " by task manager or process explorer and close them.\n"),
              std::string::npos);
    // LOCKUNCHECK skips the diagnostics library altogether.
    ScopedEnv unchecked("LOCKUNCHECK", "");
    // LOCKUNCHECK is set to an empty value; the check is skipped all the same.
    EXPECT_EQ(CheckProductRunning(), 0);
}

// After the line that speaks of another system's tools comes what is true
// here, in the log and for the box: who holds the file, or that the
// installer needs root.
TEST_F(StartupChecksTest, AFileTheProductHoldsIsSaidTheLinuxWay) {
    WriteFile(Program("vdgts.dll"), "diag");
    const std::string path = Logged("vdgts.dll");
    const std::string findThem = "\tPlease find the processes using file " + path +
                                 " by task manager or process explorer and close them.\n\t";
    const std::string asRoot = "This user may not change " + path +
                               ": run the installer as root (or as the installation's owner).";
    {
        // Holder keeps vdgts.dll open from a process named velord, so the advice names that
        // process and its PID instead of asking for root.
        Holder server(Program("vdgts.dll"), "velord");
        ASSERT_TRUE(server.holding());
        EXPECT_EQ(CheckProductRunning(), STRR_STILL_RUNNING);
        const std::string held = path + " is held open by velord (PID " + std::to_string(server.pid()) +
                                 "): stop the product (kill " + std::to_string(server.pid()) +
                                 "), then run the installer again.";
        EXPECT_EQ(ProductRunningAdvice(), held);
        EXPECT_NE(Log().find(findThem + held + "\n"), std::string::npos) << Log();
    }
    struct Case {
        const char* name;
        int openError, renameError;
    } cases[] = {
        {"the file may not be opened for writing", EACCES, 0},
        {"the file may not be renamed", 0, EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Static for the same reason as renames: the hooks read the case's errors without
        // captures.
        static int openError, renameError;
        openError = c.openError;
        renameError = c.renameError;
        platform::Sys().openat = [](int dirFd, const char* name, int flags, mode_t mode) {
            // Only read-write opens of vdgts.dll fail; every other open the check makes goes to
            // the default call.
            if (openError && std::string_view(name).ends_with("vdgts.dll") && (flags & O_ACCMODE) == O_RDWR) {
                errno = openError;
                return -1;
            }
            return platform::DefaultSyscalls().openat(dirFd, name, flags, mode);
        };
        platform::Sys().renameat = [](int fromDir, const char* from, int toDir, const char* to) {
            if (renameError) {
                errno = renameError;
                return -1;
            }
            return platform::DefaultSyscalls().renameat(fromDir, from, toDir, to);
        };
        EXPECT_EQ(CheckProductRunning(), STRR_STILL_RUNNING);
        EXPECT_EQ(ProductRunningAdvice(), asRoot);
        // rfind searches from the end, since the log already holds the same line from the earlier
        // case.
        EXPECT_NE(Log().rfind(findThem + asRoot + "\n"), std::string::npos) << Log();
        // Restored inside the loop so the next case hooks fresh defaults and the final check below
        // runs unhooked.
        platform::Sys() = platform::DefaultSyscalls();
    }
    EXPECT_EQ(CheckProductRunning(), 0);
    // A passing check must clear the advice the last failing case left.
    EXPECT_EQ(ProductRunningAdvice(), "") << "nothing left from an earlier check";
}

}  // namespace

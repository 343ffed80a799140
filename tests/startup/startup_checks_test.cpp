#include "startup/startup_checks.h"

#include <cerrno>

#include "platform/syscalls.h"
#include "tests/support/package_fixture.h"
#include "tests/support/syscalls_restored.h"

using namespace testing_support;

namespace {

class StartupChecksTest : public PackageFixture {
protected:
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
    EXPECT_EQ(CheckReleaseStringsFile(), 0);
    EXPECT_NE(Log().find(Logged("vstrings.dll") + "\nChecksum file above doesn't exist\n"),
              std::string::npos);
    gState.gpStrings[STRR_HOTFIX] = "Custom Fix";
    EXPECT_EQ(CheckReleaseStringsFile(), 1);
    gState.gpStrings[STRR_HOTFIX] = "VSD";
    WriteFile(Program("VSTRINGS.DLL"), "x");
    EXPECT_EQ(CheckReleaseStringsFile(), 1);
    gState.programDir.clear();
    fs::remove(Program("VSTRINGS.DLL"));
    EXPECT_EQ(CheckReleaseStringsFile(), 1);
}

TEST_F(StartupChecksTest, FreeFilesPassAndTheRenameLeavesNoTrace) {
    EXPECT_EQ(CheckProductRunning(), 0);  // no vdgts.dll: nothing probed
    WriteFile(Program("vdgts.dll"), "diag");
    WriteFile(Program("vstrings.dll"), "strings");
    platform::Sys().opendir = ProcWalks::Opendir;
    ProcWalks::count = 0;
    EXPECT_EQ(CheckProductRunning(), 0);
    EXPECT_EQ(ProcWalks::count, 1) << "both files are asked about in one walk of /proc";
    EXPECT_EQ(ReadFile(Program("vdgts.dll")), "diag");
    EXPECT_FALSE(fs::exists(Program("vdgts1.dll")));
}

TEST_F(StartupChecksTest, ARenameBackThatFailsIsRetried) {
    WriteFile(Program("vdgts.dll"), "diag");
    static int renames;
    renames = 0;
    platform::Sys().renameat = [](int fromDir, const char* from, int toDir, const char* to) {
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
    EXPECT_EQ(CheckProductRunning(), 0);
}

}  // namespace

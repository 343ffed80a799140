// The installed release as the carried tool reads it from a stamped
// release-strings library, and the verification of installed files.
#include "identify/release_identification.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "package/checksum.h"
#include "tests/support/sample_installation.h"
#include "tests/support/syscalls_restored.h"
#include "tests/support/file_holder.h"
#include "tests/upgrade/installation_fixture.h"

using namespace testing_support;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Checksum of the whole string, the same function the file tables are checked with.
std::uint32_t Crc(const std::string& s) { return ChecksumBytes(s.data(), s.size()); }

// Formats like the checksum log lines: 0x1234 prints as "0x1234". The # flag adds the 0x prefix to
// any non-zero value.
std::string Hex(std::uint32_t crc) {
    char text[16];
    std::snprintf(text, sizeof text, "%#lx", static_cast<unsigned long>(crc));
    return text;
}

// SetUp opens the upgrade log, installs the base release and prepares a run. It also makes every
// package string empty except the hotfix label, so each test starts identifying an ordinary
// hotfix.
class ReleaseIdentificationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetInstallerState();
        gState.gpStrings.assign(STRR_COUNT, "");
        gState.gpStrings[STRR_HOTFIX] = kHotfixLabel;
        // Must return 1; with ASSERT the test stops here if the log cannot be opened, since every
        // check reads it.
        ASSERT_EQ(OpenUpgradeLog(), 1);
        inst_.Install(BaseRelease());
        inst_.PrepareRun(1, 1, "", "");
        // Per-file progress goes to progress_, a member, so the pointer stays valid for the whole
        // test.
        gState.fileProgress = &progress_;
    }
    void TearDown() override { ResetInstallerState(); }

    // A stand-in for the carried tool: a script run through the shell.
    void UseScriptAsTool(const std::string& body) {
        // The script writes the answer file itself, so a test controls the answer's bytes exactly,
        // including NULs and emptiness.
        const fs::path script = inst_.Root() / "tools" / "answer.bat";
        WriteFile(script, body);
        gState.updateVersionPath = script.string();
    }

    std::string Log() const { return inst_.LogText(); }

    SampleInstallation inst_;
    ScopedCwd cwd_{fs::current_path()};
    RecordedProgress progress_;
};

// For each stamped label, the tool's answer becomes installedRelease. The log shows the strings
// library and answer file paths, the process launch, and the label on a line of its own.
TEST_F(ReleaseIdentificationTest, TheToolReadsTheStampedRelease) {
    struct Case {
        const char* name;
        std::string stamped;
    } cases[] = {
        {"base release", kBaseLabel},
        {"hotfix", kHotfixLabel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(inst_.Program() / "vstrings.dll", StringsDll(c.stamped));
        // Cleared so the previous case's value cannot satisfy the check.
        gState.installedRelease.clear();
        ASSERT_TRUE(LoadCurrentVelorVersion64());
        EXPECT_EQ(gState.installedRelease, c.stamped);
        EXPECT_THAT(Log(), HasSubstr("C:\\MIRAL\\CORVAN\\vstrings.dll\nC:\\MIRAL\\CORVAN\\currver.txt\n"));
        EXPECT_THAT(Log(), HasSubstr("LoadCurrentVelorVersion64: Calling CreateProcess with "));
        EXPECT_THAT(Log(), HasSubstr("\n" + c.stamped + "\n"));
        // The answer file is left in place.
        EXPECT_EQ(ReadFile(inst_.Program() / "currver.txt"), c.stamped);
    }
}

// The answer is cut at 260 bytes or at its first NUL, whichever comes first. 300 x's give 260,
// exactly 260 y's stay whole, and the 19-byte "Release 9|Date\0junk" gives its first 14
// characters.
TEST_F(ReleaseIdentificationTest, TheAnswerIsTakenAsFarAsItsFirst260Bytes) {
    const fs::path answer = inst_.Program() / "currver.txt";
    struct Case {
        const char* name;
        std::string written, expected;
    } cases[] = {
        {"long answer", std::string(300, 'x'), std::string(260, 'x')},
        {"exactly 260", std::string(260, 'y'), std::string(260, 'y')},
        {"a NUL ends it", std::string("Release 9|Date\0junk", 19), "Release 9|Date"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The answer is written outside the program directory and copied into currver.txt by the
        // script, so its bytes reach the answer file unchanged.
        WriteFile(inst_.Root() / "answer", c.written);
        UseScriptAsTool("cp '" + (inst_.Root() / "answer").string() + "' '" + answer.string() + "'\n");
        ASSERT_TRUE(LoadCurrentVelorVersion64()) << Log();
        EXPECT_EQ(gState.installedRelease, c.expected);
    }
}

// Each failure returns false, leaves installedRelease empty and writes its own log line. An empty
// answer and one beginning with NUL are both unreadable.
TEST_F(ReleaseIdentificationTest, FailuresReturnFalseWithTheirLogLines) {
    const fs::path answer = inst_.Program() / "currver.txt";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string logged;
    } cases[] = {
        {"tool missing", [&] { gState.updateVersionPath = (inst_.Root() / "tools" / "gone.exe").string(); },
         "Failed to read version from  vstrings.dll version: 2\n"},
        {"no release-strings library, so no answer",
         [&] { fs::remove(inst_.Program() / "vstrings.dll"); },
         "Can't open C:\\MIRAL\\CORVAN\\currver.txt\n"},
        {"empty answer", [&] { UseScriptAsTool(": > '" + answer.string() + "'\n"); },
         "Can't read from  C:\\MIRAL\\CORVAN\\currver.txt\n"},
        {"answer starting with NUL", [&] { UseScriptAsTool("printf '\\000abc' > '" + answer.string() + "'\n"); },
         "Can't read from  C:\\MIRAL\\CORVAN\\currver.txt\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case reinstalls the base release and removes any answer file before preparing its
        // run. A removed strings library or a leftover answer from the previous case therefore
        // cannot affect this one.
        inst_.Install(BaseRelease());
        fs::remove(answer);
        inst_.PrepareRun(1, 1, "", "");
        c.arrange();
        EXPECT_FALSE(LoadCurrentVelorVersion64());
        EXPECT_THAT(Log(), HasSubstr(c.logged));
        EXPECT_EQ(gState.installedRelease, "");
    }
}

// For a VSD fix the function returns true without launching anything, even though the tool path
// names a missing file. installedRelease stays empty and nothing from the loader is logged.
TEST_F(ReleaseIdentificationTest, ADiagnosticsToolFixRunsNoTool) {
    gState.gpStrings[STRR_HOTFIX] = "VSD";
    gState.updateVersionPath = (inst_.Root() / "tools" / "gone.exe").string();
    EXPECT_TRUE(LoadCurrentVelorVersion64());
    EXPECT_EQ(gState.installedRelease, "");
    EXPECT_THAT(Log(), Not(HasSubstr("LoadCurrentVelorVersion64")));
}

package::FileTableEntry Entry(std::uint32_t action, std::uint32_t dirKind, std::string name, std::uint32_t base,
                              std::uint32_t next = 0) {
    package::FileTableEntry e;
    // The new checksum defaults to 0 for cases that only check the base version.
    e.action = action;
    e.dirKind = dirKind;
    e.name = std::move(name);
    e.baseChecksum = base;
    e.newChecksum = next;
    return e;
}

// Each case sets the run mode (1 in most, 2 for the revert cases), the number of data directories
// and the entries. It then expects a result (2 passes, 0 fails), lines that must or must not be
// logged, and how far the gauge goes. In "a mismatching program file fails" the first of two
// entries mismatches, yet lastPos is 2: the second entry is still stepped.
TEST_F(ReleaseIdentificationTest, VerificationOfInstalledFiles) {
    using package::ACTION_PATCH;
    using package::ACTION_REPLACE;
    using package::DIR_DATA;
    using package::DIR_PROGRAM;
    using package::DIR_SYSTEM;
    const Release base = BaseRelease();
    const std::uint32_t dll = Crc(base.at("program/vvelor.dll"));
    const std::uint32_t web = Crc(base.at("program/vweb.exe"));
    const std::uint32_t form = Crc(base.at("data/forms\\mail.ntf"));
    // The cases use this as a checksum that the installed file is expected not to match; its log
    // text is "0x1234".
    const std::uint32_t wrong = 0x1234;
    // Expected in the one-directory case, where the mismatch is reported with the DATA1 path.
    const std::string formMismatch = "File C:\\MIRAL\\DATA1\\forms\\mail.ntf failed checksum. (Found " + Hex(form) +
                                     ", Expected 0x1234)";
    struct Case {
        const char* name;
        int mode;
        int partitions;
        std::vector<package::FileTableEntry> entries;
        int result;
        std::vector<std::string> logged;
        std::vector<std::string> notLogged;
        std::uint32_t lastPos;  // the gauge's last step
        bool force = false;
    } cases[] = {
        {"no patch entries: nothing is opened, every entry is stepped",
         1, 2,
         {Entry(ACTION_REPLACE, DIR_PROGRAM, "vvelor.dll", wrong), Entry(3, DIR_PROGRAM, "vweb.exe", wrong),
          Entry(ACTION_REPLACE, DIR_DATA, "forms\\mail.ntf", wrong)},
         2, {}, {"failed checksum", "not installed"}, 3},
        {"matching patch entries", 1, 2,
         {Entry(ACTION_PATCH, DIR_PROGRAM, "vvelor.dll", dll), Entry(ACTION_PATCH, DIR_DATA, "forms\\mail.ntf", form)},
         2, {}, {"failed checksum"}, 2},
        {"a mismatching program file fails", 1, 2,
         {Entry(ACTION_PATCH, DIR_PROGRAM, "vvelor.dll", wrong), Entry(ACTION_PATCH, DIR_PROGRAM, "vweb.exe", web)},
         0, {"File vvelor.dll failed checksum. (Found " + Hex(dll) + ", Expected 0x1234)\n"}, {}, 2},
        {"a mismatching release-strings library is only logged", 1, 2,
         {Entry(ACTION_PATCH, DIR_PROGRAM, "vstrings.dll", wrong)},
         2, {"File vstrings.dll failed checksum."}, {}, 1},
        {"a file not installed is passed over", 1, 2,
         {Entry(ACTION_PATCH, DIR_PROGRAM, "absent.dll", wrong)},
         2, {"The file absent.dll is not installed. Intentionally skipping (This is OK) \n"}, {}, 1},
        {"system files are not verified", 1, 2,
         {Entry(ACTION_PATCH, DIR_SYSTEM, "vsys.dll", wrong)}, 2, {}, {"failed checksum"}, 1},
        {"mismatches in one of two data directories fail, each logged", 1, 2,
         {Entry(ACTION_PATCH, DIR_DATA, "forms\\mail.ntf", form), Entry(ACTION_PATCH, DIR_DATA, "one.ntf", wrong),
          Entry(ACTION_PATCH, DIR_DATA, "two.ntf", wrong)},
         0, {"File C:\\MIRAL\\DATA1\\one.ntf failed checksum.", "File C:\\MIRAL\\DATA1\\two.ntf failed checksum."},
         {"No valid partitions found"}, 3},
        {"one mismatch in one of three data directories fails: the patch would leave it", 1, 3,
         {Entry(ACTION_PATCH, DIR_DATA, "one.ntf", wrong), Entry(ACTION_PATCH, DIR_PROGRAM, "vweb.exe", web)},
         0, {"File C:\\MIRAL\\DATA1\\one.ntf failed checksum."}, {"No valid partitions found"}, 2},
        {"with force a mismatch is left as it is", 1, 3,
         {Entry(ACTION_PATCH, DIR_DATA, "one.ntf", wrong), Entry(ACTION_PATCH, DIR_PROGRAM, "vweb.exe", web)},
         2, {"VerifyInstalledFiles: force: C:\\MIRAL\\DATA1\\one.ntf differs from both versions"}, {}, 2, true},
        {"a file already at the new version passes", 1, 2,
         {Entry(ACTION_PATCH, DIR_PROGRAM, "vvelor.dll", wrong, dll), Entry(ACTION_PATCH, DIR_DATA, "forms\\mail.ntf", wrong, form)},
         2, {"File vvelor.dll already is the version this run installs", "File C:\\MIRAL\\DATA2\\forms\\mail.ntf already is"},
         {"failed checksum"}, 2},
        {"one data directory: a data file is a single file", 1, 1,
         {Entry(ACTION_PATCH, DIR_DATA, "forms\\mail.ntf", wrong)}, 0, {formMismatch}, {}, 1},
        {"revert compares the new checksum", 2, 2,
         {Entry(ACTION_PATCH, DIR_PROGRAM, "vvelor.dll", wrong, dll),
          Entry(ACTION_PATCH, DIR_DATA, "forms\\mail.ntf", wrong, form)},
         2, {}, {"failed checksum"}, 2},
        {"revert with the base version already in place passes (a revert cut short)", 2, 2,
         {Entry(ACTION_PATCH, DIR_PROGRAM, "vvelor.dll", dll, wrong)},
         2, {"File vvelor.dll already is the version this run installs"}, {"failed checksum"}, 1},
        {"revert with neither version installed fails", 2, 2,
         {Entry(ACTION_PATCH, DIR_PROGRAM, "vvelor.dll", wrong, wrong + 1)},
         0, {"File vvelor.dll failed checksum. (Found " + Hex(dll) + ", Expected 0x1235)"}, {}, 1},
    };
    // Until this object goes out of scope, opendir is routed through ProcWalks::Opendir, which
    // counts the walks checked below.
    SyscallsRestored restored;
    platform::Sys().opendir = ProcWalks::Opendir;
    // DATA3 exists only so the three-partition cases have a third directory to look at.
    fs::create_directories(inst_.Root() / "C" / "MIRAL" / "DATA3");
    // one.ntf and two.ntf exist only in DATA1, so cases with those entries fail in DATA1 and find
    // nothing in the other directories.
    WriteFile(inst_.Data(1) / "one.ntf", "one");
    WriteFile(inst_.Data(1) / "two.ntf", "two");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inst_.PrepareRun(c.mode, 1, kBaseLabel, "");
        // The list is truncated to the case's partition count, and every remaining directory
        // starts out valid.
        gState.gpVelorData = {"C:\\MIRAL\\DATA1", "C:\\MIRAL\\DATA2", "C:\\MIRAL\\DATA3"};
        gState.gpVelorData.resize(static_cast<std::size_t>(c.partitions));
        gState.giPartitions = c.partitions;
        gState.dataDirValid.assign(static_cast<std::size_t>(c.partitions), 1);
        // Only log text written after this point is searched, so lines from earlier cases cannot
        // match.
        const std::size_t logBefore = Log().size();
        progress_.calls.clear();
        gState.options = c.force ? OPT_FORCE : 0;

        std::vector<std::string> differing;
        ProcWalks::count = 0;
        // Every file that differs is collected in differing.
        EXPECT_EQ(VerifyInstalledFiles(c.entries, &differing), c.result);
        // Every question of one call is answered from one walk of /proc.
        EXPECT_LE(ProcWalks::count, 1);
        // A list of differing files is expected exactly when the result is 0.
        EXPECT_EQ(differing.empty(), c.result != 0) << "a file that stops the run is named";
        const std::string log = Log().substr(logBefore);
        for (const std::string& line : c.logged)
            EXPECT_THAT(log, HasSubstr(line));
        for (const std::string& line : c.notLogged)
            EXPECT_THAT(log, Not(HasSubstr(line)));
        // The gauge expects one range call with the entry count, then a step for each position
        // from 1 to lastPos. For example, two entries with lastPos 2 give {r,2},{p,1},{p,2}.
        std::vector<std::pair<char, std::uint32_t>> steps = {{'r', static_cast<std::uint32_t>(c.entries.size())}};
        for (std::uint32_t j = 1; j <= c.lastPos; ++j)
            steps.push_back({'p', j});
        EXPECT_EQ(progress_.calls, steps);
    }
}

// A file that cannot be opened fails differently by directory. In the program directory
// verification ends at once. In a data directory only that directory is marked invalid, and
// verification goes on in the others.
TEST_F(ReleaseIdentificationTest, AFileInUseStopsOrClosesItsDataDirectory) {
    const std::uint32_t wrong = 0x1234;
    // Written only in DATA2 with content whose checksum the entry expects, so being held open is
    // the only way it can fail there.
    WriteFile(inst_.Data(2) / "held.ntf", "held");

    // In the program directory the verification stops at once.
    {
        // The holder keeps the file open for this block's scope, so the check runs while it is in
        // use.
        Holder holder(inst_.Program() / "vweb.exe");
        ASSERT_TRUE(holder.holding());
        std::vector<package::FileTableEntry> entries = {
            Entry(package::ACTION_PATCH, package::DIR_PROGRAM, "vweb.exe", wrong),
            Entry(package::ACTION_PATCH, package::DIR_PROGRAM, "vvelor.dll", wrong)};
        EXPECT_EQ(VerifyInstalledFiles(entries), 0);
        EXPECT_THAT(Log(), HasSubstr("The file vweb.exe is missing or in use by another process. Skipping\n"));
        // vvelor.dll is never checked because verification ended at vweb.exe.
        EXPECT_THAT(Log(), Not(HasSubstr("vvelor.dll failed checksum")));
    }
    // In one of several data directories it is a failure of that
    // directory, which is not looked at again.
    {
        Holder holder(inst_.Data(2) / "held.ntf");
        ASSERT_TRUE(holder.holding());
        std::vector<package::FileTableEntry> entries = {
            Entry(package::ACTION_PATCH, package::DIR_DATA, "held.ntf", Crc("held")),
            Entry(package::ACTION_PATCH, package::DIR_DATA, "forms\\mail.ntf", wrong)};
        EXPECT_EQ(VerifyInstalledFiles(entries), 0);
        // DATA2 is marked invalid, so its mail.ntf is skipped, while DATA1 goes on and reports its
        // own mismatch.
        EXPECT_EQ(gState.dataDirValid, (std::vector<std::uint8_t>{1, 0}));
        EXPECT_THAT(Log(), HasSubstr("The file C:\\MIRAL\\DATA2\\held.ntf is missing or in use by another process."));
        EXPECT_THAT(Log(), HasSubstr("C:\\MIRAL\\DATA1\\forms\\mail.ntf failed checksum"));
        EXPECT_THAT(Log(), Not(HasSubstr("C:\\MIRAL\\DATA2\\forms\\mail.ntf")));
        EXPECT_THAT(Log(), Not(HasSubstr("No valid partitions found"))) << "DATA1 is still in the run";
    }
}

}  // namespace

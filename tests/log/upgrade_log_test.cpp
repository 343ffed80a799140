/*
 * Tests the upgrade log from start to end. It is opened in TEMP with a banner and owner-only
 * permissions, and whatever sits under its name is replaced. A killed run's log is kept aside. At
 * the end the temporary log is merged into the program folder's log. Each test resets installer
 * state, fills the title and caption strings that the banner and LogString use, and points TEMP at
 * dir_/tmp, which OpenUpgradeLog has to create itself. OpenUpgradeLog comes before any LogLine,
 * and a merge closes the log, so later lines go nowhere.
 */
#include "log/upgrade_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <regex>

#include "state/installer_state.h"
#include "tests/support/test_support.h"

using namespace testing_support;

namespace {

class UpgradeLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetInstallerState();
        gState.gpStrings.assign(STRR_COUNT, "");
        // The banner's "for ..." line repeats this title, so the regex below spells it out with
        // escaped dots.
        gState.gpStrings[STRR_TITLE] = "Release 11.0.1FP9 -> Release 11.0.1FP9 HF17";
        gState.gpStrings[STRR_CAPTION] = "Incremental Installer";
        fs::create_directories(dir_ / "work");
        fs::create_directories(dir_ / "PROGRAM");
    }
    void TearDown() override { ResetInstallerState(); }
    std::string TempLog() const { return ReadFile(dir_ / "tmp" / "UPGRADE.LOG"); }

    TempDir dir_;
    ScopedEnv temp_{"TEMP", (dir_ / "tmp").string()};
};

TEST_F(UpgradeLogTest, BannerThenLinesWithTheirIndent) {
    ScopedCwd cwd(dir_ / "work");
    // The old log ends with its exit status line, so it counts as finished and is replaced rather
    // than kept.
    WriteFile(dir_ / "tmp" / "UPGRADE.LOG", "an old run\nExit status 0: done.\n");
    ASSERT_EQ(OpenUpgradeLog(), 1);
    // Level n puts n tabs before the text. The empty line at level 2 writes nothing at all, as the
    // expected text shows.
    LogLine("first", 0);
    LogLine("", 2);
    LogLine("detail", 1);
    LogString(STRR_CAPTION, 2);
    // A text that already ends in a newline still gets one more, hence the closing "\n\n" in the
    // regex.
    LogLine("own newline\n", 0);
    // Times are matched by pattern only. The last group captures the working directory the banner
    // names.
    const std::regex banner(
        "Kelda Hotfix Installer FI1\\.01 for W32Intel\n"
        "Executable created \\d\\d:\\d\\d:\\d\\d [A-Z][a-z]{2} [ 123]\\d \\d{4} for "
        "Release 11\\.0\\.1FP9 -> Release 11\\.0\\.1FP9 HF17\\.\n"
        "Upgrade started at \\d\\d:\\d\\d:\\d\\d [A-Z][a-z]{2} [ 123]\\d \\d{4} in (.*)\\.\n"
        "\n\n"
        "first\n\tdetail\n\t\tIncremental Installer\nown newline\n\n");
    std::smatch m;
    std::string log = TempLog();
    ASSERT_TRUE(std::regex_match(log, m, banner)) << log;
    EXPECT_EQ(m[1].str(), fs::current_path().string());
    // Only its owner reads it, whoever owns TEMP.
    EXPECT_EQ(fs::status(dir_ / "tmp" / "UPGRADE.LOG").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(UpgradeLogTest, WhateverIsUnderTheLogsNameIsReplacedByANewFile) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
    } cases[] = {
        {"a link to a file elsewhere", [&](const fs::path& at) { fs::create_symlink(dir_ / "victim", at); }},
        {"a FIFO", [](const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); }},
        {"a finished run's log",
         [](const fs::path& at) { WriteFile(at, "an earlier run\nExit status 1: stopped before anything in the installation changed.\n"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir_ / "victim", "keep");
        fs::create_directories(dir_ / "tmp");
        fs::remove(dir_ / "tmp" / "UPGRADE.LOG");
        // Each case plants its object fresh, after the old name has been removed.
        c.plant(dir_ / "tmp" / "UPGRADE.LOG");
        ASSERT_EQ(OpenUpgradeLog(), 1);
        LogLine("this run", 0);
        // symlink_status looks at the name itself, so a link left in place fails this even if it
        // points at a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "tmp" / "UPGRADE.LOG")));
        EXPECT_NE(TempLog().find("this run\n"), std::string::npos);
        EXPECT_EQ(TempLog().find("an earlier run"), std::string::npos);
        // The link's target keeps its bytes, so opening did not write through the link.
        EXPECT_EQ(ReadFile(dir_ / "victim"), "keep");
        // Closed so the next case can remove and replant the name.
        gState.logFile.Close();
    }
    // A directory under the name cannot be replaced: no log.
    fs::remove(dir_ / "tmp" / "UPGRADE.LOG");
    fs::create_directories(dir_ / "tmp" / "UPGRADE.LOG");
    EXPECT_EQ(OpenUpgradeLog(), 0);
}

// A log without its exit status line is all that is left of a killed run:
// it is moved aside under the time of its last change, never over another
// kept log, and the new log says where. A finished run's log is replaced.
TEST_F(UpgradeLogTest, AKilledRunsLogIsKeptAndNamedInTheNewOne) {
    constexpr std::int64_t kLastChange = 1716042153;  // 2024-05-18 14:22:33 UTC
    // The kept name comes from the last-change time that utimensat sets below. Every case gets the
    // same time, so later kept logs take -2, -3 and -4 suffixes.
    const std::string stamp = "UPGRADE-20240518T142233Z";
    // 5000 bytes come before the exit status line, so a finished log is recognised however much
    // precedes its last line.
    const std::string longFinished = std::string(5000, 'x') + "\nExit status 0: done.\n";
    struct Case {
        const char* name;
        std::string leftover;
        std::string keptAs;  // "" when replaced
    } cases[] = {
        {"a killed run's", "Kelda Hotfix Installer\nApplying patch...\n", stamp + ".LOG"},
        {"another at the same second", "the second one\n", stamp + "-2.LOG"},
        {"one killed before its first line", "", stamp + "-3.LOG"},
        {"a finished run's", "Applying patch...\nExit status 2: failed.\n", ""},
        {"a long finished run's", longFinished, ""},
        {"one whose exit status is not its last line", "Exit status 0: done.\nlater\n", stamp + "-4.LOG"},
    };
    const fs::path tmp = dir_ / "tmp";
    fs::create_directories(tmp);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(tmp / "UPGRADE.LOG", c.leftover);
        // Both access and change times are set, so the kept name does not depend on when the test
        // runs.
        const timespec times[2] = {{kLastChange, 0}, {kLastChange, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (tmp / "UPGRADE.LOG").c_str(), times, 0), 0);
        // Counting entries shows that a replaced log adds no file to tmp.
        const auto before = std::distance(fs::directory_iterator(tmp), fs::directory_iterator());
        ASSERT_EQ(OpenUpgradeLog(), 1);
        const std::string said = "\n\nThe log of an earlier run that did not reach its end is kept as " + tmp.string() +
                                 "\\" + c.keptAs + ".\n";
        if (c.keptAs.empty()) {
            EXPECT_EQ(std::distance(fs::directory_iterator(tmp), fs::directory_iterator()), before);
            EXPECT_EQ(TempLog().find("did not reach its end"), std::string::npos) << TempLog();
        } else {
            EXPECT_EQ(ReadFile(tmp / c.keptAs), c.leftover);
            EXPECT_TRUE(TempLog().ends_with(said)) << TempLog();
        }
        // No leftover reaches the new log. find("") would always succeed at 0, so the empty case
        // searches for \x01 instead.
        EXPECT_EQ(TempLog().find(c.leftover.empty() ? "\x01" : c.leftover), std::string::npos);
        gState.logFile.Close();
    }
    EXPECT_EQ(ReadFile(tmp / (stamp + ".LOG")), cases[0].leftover);  // never overwritten
}

TEST_F(UpgradeLogTest, WithoutTempTheLogGoesToBackslashTemp) {
    ScopedEnv noTemp("TEMP", std::nullopt);
    EXPECT_EQ(TempDirectoryName(), "\\TEMP");
}

TEST_F(UpgradeLogTest, TwoRunsMergeIntoOneProgramLog) {
    // A 700-character line checks that the merge copies long lines whole.
    std::string longLine(700, 'x');
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(OpenUpgradeLog(), 1);
        LogLine("run " + std::to_string(run), 0);
        LogLine(longLine, 1);
        // MergeUpgradeLog reads programDir at merge time. It is cleared afterwards so the second
        // run opens the same way the first did.
        gState.programDir = (dir_ / "PROGRAM").string();
        MergeUpgradeLog();
        // A merge removes the TEMP copy and closes the log.
        EXPECT_FALSE(fs::exists(dir_ / "tmp" / "UPGRADE.LOG"));
        EXPECT_FALSE(gState.logFile);
        gState.programDir.clear();
    }
    std::string merged = ReadFile(dir_ / "PROGRAM" / "UPGRADE.LOG");
    std::size_t first = merged.find("Kelda Hotfix Installer");
    std::size_t second = merged.find("Kelda Hotfix Installer", first + 1);
    ASSERT_EQ(first, 0u);
    ASSERT_NE(second, std::string::npos);
    // substr starts 704 bytes before the second banner and takes 704 bytes: one tab, 700 x's and
    // three newlines. So runs are separated by two empty lines.
    EXPECT_EQ(merged.substr(second - 2 - (longLine.size() + 2), longLine.size() + 4), "\t" + longLine + "\n\n\n");
    EXPECT_NE(merged.find("run 0\n\t" + longLine + "\n"), std::string::npos);
    EXPECT_NE(merged.find("run 1\n\t" + longLine + "\n\n\n"), std::string::npos);
    // Nothing is written once the log is merged and closed.
    LogLine("after", 0);
    EXPECT_EQ(ReadFile(dir_ / "PROGRAM" / "UPGRADE.LOG"), merged);
}

TEST_F(UpgradeLogTest, NoProgramDirectoryKeepsTheTemporaryLog) {
    ASSERT_EQ(OpenUpgradeLog(), 1);
    LogLine("kept", 0);
    MergeUpgradeLog();
    // Without programDir the merge does nothing and the log stays open.
    EXPECT_TRUE(gState.logFile);
    EXPECT_NE(TempLog().find("kept\n"), std::string::npos);
    // "NULL" is a directory name like any other: absent, the merge is skipped.
    gState.programDir = "NULL";
    // A relative programDir resolves against the working directory, here dir_/work.
    ScopedCwd cwd(dir_ / "work");
    MergeUpgradeLog();
    // The NULL folder does not exist yet, so the log stays open in TEMP.
    EXPECT_TRUE(gState.logFile);
    fs::create_directories(dir_ / "work" / "NULL");
    MergeUpgradeLog();
    EXPECT_NE(ReadFile(dir_ / "work" / "NULL" / "UPGRADE.LOG").find("kept\n"), std::string::npos);
}

// A program log with a second name (a hard link to a file elsewhere) or
// that is a link is never appended to: the run's log stays in TEMP and
// says so.
TEST_F(UpgradeLogTest, AProgramLogWithAnotherNameIsNotAppendedTo) {
    // The target file's contents must come through both cases unchanged.
    WriteFile(dir_ / "elsewhere" / "passwd", "root:x:0:0\n");
    for (const bool hardLink : {true, false}) {
        SCOPED_TRACE(hardLink ? "hard link" : "symbolic link");
        fs::remove(dir_ / "PROGRAM" / "UPGRADE.LOG");
        if (hardLink)
            fs::create_hard_link(dir_ / "elsewhere" / "passwd", dir_ / "PROGRAM" / "UPGRADE.LOG");
        else
            fs::create_symlink(dir_ / "elsewhere" / "passwd", dir_ / "PROGRAM" / "UPGRADE.LOG");
        ASSERT_EQ(OpenUpgradeLog(), 1);
        LogLine("this run", 0);
        gState.programDir = (dir_ / "PROGRAM").string();
        MergeUpgradeLog();
        EXPECT_EQ(ReadFile(dir_ / "elsewhere" / "passwd"), "root:x:0:0\n");
        EXPECT_NE(TempLog().find("this run\n"), std::string::npos);
        // The run's log records why the merge was refused; the whole line is matched as written.
        EXPECT_NE(TempLog().find("UPGRADE.LOG cannot be added to (5); this log stays at "), std::string::npos)
            << TempLog();
        // Closed by hand, since the log is still in TEMP after the refused merge.
        gState.logFile.Close();
        gState.programDir.clear();
    }
}

TEST_F(UpgradeLogTest, UncreatableLogReportsFailure) {
    WriteFile(dir_ / "blocker", "a file where the directory should be");
    // TEMP names a regular file, so no folder can be made for the log and opening returns 0.
    ScopedEnv temp("TEMP", (dir_ / "blocker").string());
    EXPECT_EQ(OpenUpgradeLog(), 0);
}

}  // namespace

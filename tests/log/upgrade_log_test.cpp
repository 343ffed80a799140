#include "log/upgrade_log.h"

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
    WriteFile(dir_ / "tmp" / "UPGRADE.LOG", "an old run\n");
    ASSERT_EQ(OpenUpgradeLog(), 1);
    LogLine("first", 0);
    LogLine("", 2);
    LogLine("detail", 1);
    LogString(STRR_CAPTION, 2);
    LogLine("own newline\n", 0);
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
        {"an earlier run's log", [](const fs::path& at) { WriteFile(at, "an earlier run\n"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir_ / "victim", "keep");
        fs::create_directories(dir_ / "tmp");
        fs::remove(dir_ / "tmp" / "UPGRADE.LOG");
        c.plant(dir_ / "tmp" / "UPGRADE.LOG");
        ASSERT_EQ(OpenUpgradeLog(), 1);
        LogLine("this run", 0);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "tmp" / "UPGRADE.LOG")));
        EXPECT_NE(TempLog().find("this run\n"), std::string::npos);
        EXPECT_EQ(TempLog().find("an earlier run"), std::string::npos);
        EXPECT_EQ(ReadFile(dir_ / "victim"), "keep");
        gState.logFile.Close();
    }
    // A directory under the name cannot be replaced: no log.
    fs::remove(dir_ / "tmp" / "UPGRADE.LOG");
    fs::create_directories(dir_ / "tmp" / "UPGRADE.LOG");
    EXPECT_EQ(OpenUpgradeLog(), 0);
}

TEST_F(UpgradeLogTest, WithoutTempTheLogGoesToBackslashTemp) {
    ScopedEnv noTemp("TEMP", std::nullopt);
    EXPECT_EQ(TempDirectoryName(), "\\TEMP");
}

TEST_F(UpgradeLogTest, TwoRunsMergeIntoOneProgramLog) {
    std::string longLine(700, 'x');
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(OpenUpgradeLog(), 1);
        LogLine("run " + std::to_string(run), 0);
        LogLine(longLine, 1);
        gState.programDir = (dir_ / "PROGRAM").string();
        MergeUpgradeLog();
        EXPECT_FALSE(fs::exists(dir_ / "tmp" / "UPGRADE.LOG"));
        EXPECT_FALSE(gState.logFile);
        gState.programDir.clear();
    }
    std::string merged = ReadFile(dir_ / "PROGRAM" / "UPGRADE.LOG");
    std::size_t first = merged.find("Kelda Hotfix Installer");
    std::size_t second = merged.find("Kelda Hotfix Installer", first + 1);
    ASSERT_EQ(first, 0u);
    ASSERT_NE(second, std::string::npos);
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
    EXPECT_TRUE(gState.logFile);
    EXPECT_NE(TempLog().find("kept\n"), std::string::npos);
    // "NULL" is a directory name like any other: absent, the merge is skipped.
    gState.programDir = "NULL";
    ScopedCwd cwd(dir_ / "work");
    MergeUpgradeLog();
    EXPECT_TRUE(gState.logFile);
    fs::create_directories(dir_ / "work" / "NULL");
    MergeUpgradeLog();
    EXPECT_NE(ReadFile(dir_ / "work" / "NULL" / "UPGRADE.LOG").find("kept\n"), std::string::npos);
}

TEST_F(UpgradeLogTest, UncreatableLogReportsFailure) {
    WriteFile(dir_ / "blocker", "a file where the directory should be");
    ScopedEnv temp("TEMP", (dir_ / "blocker").string());
    EXPECT_EQ(OpenUpgradeLog(), 0);
}

}  // namespace

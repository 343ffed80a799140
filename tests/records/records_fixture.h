// An installation for the record tests: a program directory and two data
// directories under a temporary directory, the string table set directly,
// the log open in the temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "log/upgrade_log.h"
#include "state/installer_state.h"
#include "tests/support/syscalls_restored.h"
#include "tests/support/test_support.h"

namespace testing_support {

inline const std::string kBaseLabel = "Release 11.0.1FP9|June 03, 2024";
inline const std::string kHf16 = "Release 11.0.1FP9 HF16|November 05, 2024";
inline const std::string kHf17 = "Release 11.0.1FP9 HF17|December 18, 2024";
inline const std::string kHf18 = "Release 11.0.1FP9 HF18|January 10, 2025";

class RecordsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetInstallerState();
        for (const char* d : {"tmp", "PROG", "DATA1", "DATA2"})
            fs::create_directories(dir_ / d);
        gState.programDir = Prog().string();
        gState.gpVelorData = {(dir_ / "DATA1").string(), (dir_ / "DATA2").string()};
        gState.giPartitions = 1;
        gState.patchRecordName = "PATCH.INI";
        gState.gpStrings.assign(STRR_COUNT, "");
        gState.gpStrings[STRR_HOTFIX] = kHf17;
        gState.gpStrings[STRR_NEW_LABEL] = kHf17;
        gState.mode = 1;
        gState.packageKind = 1;
        ASSERT_EQ(OpenUpgradeLog(), 1);
    }
    void TearDown() override { ResetInstallerState(); }

    fs::path Prog() const { return dir_ / "PROG"; }
    // A path as the engine builds it: the directory, a backslash, the name.
    std::string EnginePath(const fs::path& dir, const std::string& name) const { return dir.string() + "\\" + name; }
    std::string Log() const { return ReadFile(dir_ / "tmp" / "UPGRADE.LOG"); }
    void ExpectLogged(const std::string& line) const {
        EXPECT_NE(Log().find(line), std::string::npos) << "missing: " << line << "\nlog:\n" << Log();
    }

    TempDir dir_;
    ScopedEnv temp_{"TEMP", (dir_ / "tmp").string()};
    ScopedCwd cwd_{dir_.path()};
    SyscallsRestored syscalls_;
};

}  // namespace testing_support

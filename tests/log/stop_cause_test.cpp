/*
 * Tests how the stop summary is built from the first noted cause, the status and where the log is.
 * Installer state is reset before and after each test, and TEMP points into dir_ so the log lands
 * in dir_/tmp. A cause gives its text and next step. Without a cause, the status line is told only
 * when a log is open and no step has already told the user.
 */
#include "log/stop_cause.h"

#include <gtest/gtest.h>

#include "log/upgrade_log.h"
#include "state/installer_state.h"
#include "tests/support/test_support.h"

using namespace testing_support;

namespace {

class StopCauseTest : public ::testing::Test {
protected:
    void SetUp() override { ResetInstallerState(); }
    void TearDown() override { ResetInstallerState(); }
    void OpenLog() {
        gState.gpStrings.assign(STRR_COUNT, "");
        ASSERT_EQ(OpenUpgradeLog(), 1);
    }
    std::string TempLog() const { return (dir_ / "tmp" / "UPGRADE.LOG").string(); }

    TempDir dir_;
    // Declared after dir_, so the directory exists before TEMP is set to a path inside it.
    ScopedEnv temp_{"TEMP", (dir_ / "tmp").string()};
};

TEST_F(StopCauseTest, TheFirstCauseIsToldWithTheNextStepAndTheLog) {
    OpenLog();
    NoteStopCause("The file X is missing.", "Put it back.");
    // Only the first cause counts; this later one never reaches the summary.
    NoteStopCause("A later consequence.", "Ignore it.");
    EXPECT_EQ(StopSummary(1, "stopped"), "The file X is missing.\nPut it back. The log is " + TempLog() + ".\n");
    // A status of 0 gives an empty summary even with a cause noted.
    EXPECT_EQ(StopSummary(0, "done"), "");
}

TEST_F(StopCauseTest, WithoutACauseTheStatusAndTheLogAreTold) {
    struct Case {
        const char* name;
        bool logOpened;
        bool told;
        std::string summary;
    } cases[] = {
        {"log, no cause", true, false, "The run ended with status 2 (failed). The log is " + TempLog() + ".\n"},
        {"told by the step itself", true, true, ""},
        {"neither a log nor a cause", false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetInstallerState();
        if (c.logOpened)
            OpenLog();
        if (c.told)
            NoteStopTold();
        EXPECT_EQ(StopSummary(2, "failed"), c.summary);
    }
}

TEST_F(StopCauseTest, AMergedLogIsToldAtItsNewPlaceAndOutsideTextIsEscaped) {
    fs::create_directories(dir_ / "PROGRAM");
    OpenLog();
    // The merge moves the log into programDir, so the summary must name that new place.
    gState.programDir = (dir_ / "PROGRAM").string();
    MergeUpgradeLog();
    // The escape character comes back written as \x1B, so it reaches the summary as text.
    NoteStopCause("A name with \x1b[2J in it.", "");
    EXPECT_EQ(StopSummary(1, "stopped"), "A name with \\x1B[2J in it.\nThe log is " +
                                             (dir_ / "PROGRAM" / "UPGRADE.LOG").string() + ".\n");
}

}  // namespace

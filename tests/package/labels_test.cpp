/*
 * Checks the label helpers on two-part "name|date" labels: TrimLabel, LabelName, JoinLabels and
 * both forms of LabelToDirName, the one-argument form of which reads its suffix from the global
 * installer state.
 */
#include "package/labels.h"

#include <gtest/gtest.h>

#include "state/installer_state.h"

namespace {

TEST(TrimLabel, CutsThePaddingAndTheBlanksBeforeIt) {
    struct Case {
        std::string label, trimmed;
    } cases[] = {
        {"Release 11.0.1FP9|June 03, 2024" + std::string(30, ' ') + std::string(38, '|'),
         "Release 11.0.1FP9|June 03, 2024"},
        {"Release 11.0.1FP9 HF17|December 18, 2024|||||", "Release 11.0.1FP9 HF17|December 18, 2024"},
        {"Release 9   ||||", "Release 9"},
        {"No bar at all   ", "No bar at all   "},
        {"Name|date without end   ", "Name|date without end"},
        {"Name|", "Name|"},
        {"", ""},
    };
    // Each case trims a copy, so c.label stays whole for SCOPED_TRACE. The cases show that
    // trailing blanks go only when a bar comes before them, and that a lone bar right after the
    // name stays.
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string label = c.label;
        TrimLabel(label);
        EXPECT_EQ(label, c.trimmed);
    }
}

TEST(LabelForms, NameCompactAndJoined) {
    const std::string newLabel = "Release 11.0.1FP9 HF17|December 18, 2024";
    const std::string baseLabel = "Release 11.0.1FP9|June 03, 2024";
    EXPECT_EQ(LabelName(newLabel), "Release 11.0.1FP9 HF17");
    EXPECT_EQ(LabelName("no bar"), "no bar");
    EXPECT_EQ(LabelToDirName(newLabel, ""), "Release1101FP9HF17");
    EXPECT_EQ(LabelToDirName("A label. With dots", ""), "AlabelWithdots");
    EXPECT_EQ(LabelToDirName(newLabel, "CWA"), "Release1101FP9HF17_CWA");
    // A name that already starts with the suffix gets no "_CWA" added, and the suffix "CWA " with
    // its trailing blank is not appended either.
    EXPECT_EQ(LabelToDirName("CWA 2.1|May", "CWA"), "CWA21");
    EXPECT_EQ(LabelToDirName(newLabel, "CWA "), "Release1101FP9HF17");
    // A 400-character label is cut to 259 characters.
    EXPECT_EQ(LabelToDirName(std::string(400, 'x'), "").size(), 259u);
    EXPECT_EQ(JoinLabels(baseLabel, newLabel), "Release 11.0.1FP9+Release 11.0.1FP9 HF17");

    // The one-argument form takes its suffix from gState.gpStrings[STRR_HOTFIX]. The state is
    // reset before and after so no other test sees this table, and the table is sized to
    // STRR_COUNT so that index is in range.
    ResetInstallerState();
    gState.gpStrings.assign(STRR_COUNT, "");
    gState.gpStrings[STRR_HOTFIX] = "CWA";
    EXPECT_EQ(LabelToDirName(baseLabel), "Release1101FP9_CWA");
    ResetInstallerState();
}

}  // namespace

#include "startup/command_line.h"

#include <gtest/gtest.h>

#include "state/installer_state.h"

namespace {

struct ParseCase {
    const char* commandLine;
    int result;
    std::uint16_t options;
    const char* revertLabel;
};

TEST(ParseCommandLine, WordsBecomeOptionBitsAndALabel) {
    const ParseCase cases[] = {
        {"", 1, 0x01, ""},
        {"nouser revert Release 11.0.1FP9", 1, 0x07, "Release 11.0.1FP9"},
        {"-NOUSER/REVERT", 1, 0x07, ""},
        {"/nouser -nochecksum", 1, 0x03, ""},
        {"listfix", 1, 0x0B, ""},
        {"force listfix", 1, 0x0B, ""},
        {"listfix force", 1, 0x8B, ""},
        {"fixdetails", 1, 0x13, ""},
        {"contents", 1, 0x23, ""},
        {"contents revert force", 1, 0xA7, ""},
        {"nouser contents", 1, 0x23, ""},
        {"FoRcE", 1, 0x81, ""},
        // A quoted label keeps its opening quote; the closing one goes.
        {"nouser revert \"Release 11.0.1FP9 HF17\"", 1, 0x07, "\"Release 11.0.1FP9 HF17"},
        // A label word with '-' or '/' is split there.
        {"revert Release 11-0/1", 1, 0x05, "Release 11 0 1"},
        // A keyword ends the label.
        {"revert Release 11 nouser", 1, 0x07, "Release 11"},
        {"bogus", 0, 0x01, ""},
        // An unknown word before revert fails the parse, yet the label is kept.
        {"bogus revert Release 9", 0, 0x05, "Release 9"},
        {"nouser bogus force", 0, 0x83, ""},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.commandLine);
        ResetInstallerState();
        gState.revertLabel = "left over";
        EXPECT_EQ(ParseCommandLine(c.commandLine), c.result);
        EXPECT_EQ(gState.options, c.options);
        EXPECT_EQ(gState.revertLabel, c.revertLabel);
    }
}

}  // namespace

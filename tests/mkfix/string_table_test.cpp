/*
 * Checks mkfix::DefaultStrings, the table of built-in installer texts indexed by id. Chosen ids
 * must match escaped raw literals exactly once decoded. Every id below kStringCount must have
 * text, except those left empty for package data.
 */
#include "tools/mkfix/string_table.h"

#include <gtest/gtest.h>

namespace {

// The expected texts below are raw literals that spell the strings with
// backslash escapes (\n, \t, \", \\; any other backslash stands for
// itself), decoded here, so that a slip in the table's C++ escaping shows
// as a difference instead of being copied into the test.
std::string Unescape(std::string_view s) {
    // For example, the raw text `a\\b\nc\x` becomes a, one backslash, b, a newline, c, then `\x`
    // unchanged.
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A backslash that is the last character has nothing after it, so it is copied as it
        // stands.
        if (s[i] == '\\' && i + 1 < s.size()) {
            char c = s[i + 1];
            if (c == 'n' || c == 't' || c == '"' || c == '\\') {
                out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
                ++i;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

TEST(DefaultStrings, OddTextsKeepEveryCharacter) {
    struct Case {
        std::uint32_t id;
        const char* escaped;
    } cases[] = {
        {3, R"(Incremental Installer)"},
        {4, R"(Command Line Help.\n\tNOCHECKSUM - skip Application Integrity Verification.\n\tNOUSER - automatic upgrade mode (must be used with REVERT option for reverting hotfixes only).\n\tREVERT Label - (witn nouser) in revert mode will try to revert to the specified label.\n\tLISTFIX - lists installed hotfixes and fixpacks.\n\tFIXDETAILS - lists files belonging to hotfixes and their status.\n\tCONTENTS - lists files belonging to this hotfix.\n)"},
        {8, R"(Miral Velor/Corvan or a Velor/Corvan related process is still running.  Please close it before pressing OK to continue.\n On systems with UAC you need to Run as administrator.)"},
        {11, R"(Unable to find the Miral Velor data files.  Using default directory.)"},
        {26, R"(Installer found the incorrect version %s of Velor in %s.  Please check to ensure this is the correct directory or use a corresponding installer. See the file UPGRADE.LOG for more information.)"},
        {33, R"(There is insufficent disk space available on %s.  You need %s Kbytes, but have only %s Kbytes.)"},
        {40, R"(The Miral Velor registry key does not specify the correct location of Miral Velor.\nPlease check HKEY_LOCAL_MACHINE\\Software\\Miral\\Velor\\Path)"},
        {41, R"(The Miral Corvan registry key does not specify the correct location of Miral Corvan.\nPlease check HKEY_LOCAL_MACHINE\\Software\\Miral\\Corvan\\Path)"},
        {47, R"(You haven't specified release version to revert to. )"},
        {48, R"(You need to upgrade to %s before reverting. \n\tPress Next to upgrade. Press Close to abort.)"},
        {51, R"(Can't find UpgradeVersion.exe. Exiting.)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(mkfix::DefaultStrings()[c.id], Unescape(c.escaped));
    }
    // One escape checked by hand: a single backslash between the key names.
    EXPECT_NE(mkfix::DefaultStrings()[40].find("HKEY_LOCAL_MACHINE\\Software\\Miral"), std::string::npos);
    EXPECT_EQ(mkfix::DefaultStrings()[40].find("\\\\"), std::string::npos);
}

TEST(DefaultStrings, EveryFixedIdHasTextAndOnlyPackageDataIsLeftEmpty) {
    for (std::uint32_t id = 0; id < mkfix::kStringCount; ++id) {
        SCOPED_TRACE(id);
        // Only ids 0, 2, 42 and 43 may be empty. Any other empty id, or text in one of these four,
        // fails.
        const bool packageData = id == 0 || id == 2 || id == 42 || id == 43;
        EXPECT_EQ(mkfix::DefaultStrings()[id].empty(), packageData);
    }
    EXPECT_EQ(mkfix::DefaultStrings()[1], "vstrings.dll");
    EXPECT_EQ(mkfix::DefaultStrings()[16], "Close");
}

}  // namespace

/*
 * Tests the version-number readers: first the dotted and comma text parsers on their own, then
 * GetFileVersionNumbers on binaries that mkfix::WriteVersionDll builds, with the fixture's strings
 * and log opened first. The parser table also shows that a failed dotted parse leaves its argument
 * cut, so the comma parser needs a fresh copy of the text. The binary cases vary the version text,
 * the translation table and its language. A last plain-text file checks the failure return and the
 * lines the reader leaves in the log.
 */
#include "identify/version_numbers.h"

#include "tests/support/package_fixture.h"
#include "tools/mkfix/pe_writer.h"

using namespace testing_support;

namespace {

TEST(ParseVersion, DottedThenCommaForms) {
    struct Case {
        const char* text;
        int dotted;  // result of the dotted parser
        int comma;   // result of the comma parser on what the dotted one left
        // The four numbers expected when a parser returns 1; left empty when both fail.
        int numbers[4];
    } cases[] = {
        {"9.0.1.12", 1, 1, {9, 0, 1, 12}},
        {"9, 0, 1, 12", 0, 1, {9, 0, 1, 12}},
        {"9,0,1.12", 0, 0, {}},  // the dotted parser cut it at its '.'
        {"9.0.1", 0, 0, {}},
        {" 11 .x.-3.+4 junk", 1, 1, {11, 0, -3, 4}},
        {"", 0, 0, {}},
        {"..1..2..3..4", 1, 1, {1, 2, 3, 4}},
        {"99999999999999999999.1.2.3", 1, 1, {INT32_MAX, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int n[4] = {};
        // The dotted parser may change this copy; it is reused at the end to show what a failed
        // parse leaves behind.
        std::string text = c.text;
        // A non-digit field reads as 0 and signs are kept: " 11 .x.-3.+4 junk" gives 11, 0, -3, 4.
        // A first field too large for int comes back as INT32_MAX.
        EXPECT_EQ(ParseDottedVersion(text, &n[0], &n[1], &n[2], &n[3]), c.dotted);
        if (c.dotted) {
            EXPECT_EQ(std::vector<int>(n, n + 4), std::vector<int>(c.numbers, c.numbers + 4));
            continue;
        }
        // The comma parser gets its own copy, since the dotted parse may already have cut text.
        std::string fresh = c.text;
        EXPECT_EQ(ParseCommaVersion(fresh, &n[0], &n[1], &n[2], &n[3]), c.comma);
        if (c.comma) {
            EXPECT_EQ(std::vector<int>(n, n + 4), std::vector<int>(c.numbers, c.numbers + 4));
        }
        // After a failed dotted parse the comma parse sees the cut text.
        if (std::string(c.text).find('.') != std::string::npos) {
            EXPECT_EQ(ParseCommaVersion(text, &n[0], &n[1], &n[2], &n[3]), 0);
        }
    }
}

using VersionNumbersTest = PackageFixture;

TEST_F(VersionNumbersTest, ReadsWhatMkfixPeWrites) {
    AddStrings();
    Open();
    struct Case {
        const char* name;
        mkfix::VersionDllSpec layout;
        int result;
        int numbers[4];
    };
    // Each other layout starts as a copy of plain or of german and changes one field, so a failing
    // case points at that field.
    mkfix::VersionDllSpec plain;
    plain.fileVersion = {11, 0, 1, 9};
    plain.productVersion = {11, 0, 1, 0};
    mkfix::VersionDllSpec comma = plain;
    comma.fileVersionText = "9, 0, 1, 12";
    mkfix::VersionDllSpec german = plain;
    german.language = 0x0407;
    german.codePage = 0x04E4;
    mkfix::VersionDllSpec noTranslation = plain;
    noTranslation.translation = false;
    // With no translation table the reader looks under the user's language, so strings written
    // under another language are not found and the result is 0.
    mkfix::VersionDllSpec noTranslationOtherLanguage = german;
    noTranslationOtherLanguage.translation = false;
    mkfix::VersionDllSpec longText = plain;
    // 6 + 294 = 300 characters. Cut to 250, the last field keeps 244 '4's, which overflow int and
    // read as INT32_MAX.
    longText.fileVersionText = "1.2.3." + std::string(294, '4');
    mkfix::VersionDllSpec threeParts = plain;
    // Three fields are not enough for the dotted parse and there is no comma, so the read gives 0.
    threeParts.fileVersionText = "9.0.1";
    const Case cases[] = {
        {"dotted", plain, 1, {11, 0, 1, 9}},
        {"comma form", comma, 1, {9, 0, 1, 12}},
        {"translation table names the strings", german, 1, {11, 0, 1, 9}},
        {"no translation: the user's language", noTranslation, 1, {11, 0, 1, 9}},
        {"no translation, strings of another language", noTranslationOtherLanguage, 0, {}},
        {"a 300-character text is cut to 250", longText, 1, {1, 2, 3, INT32_MAX}},
        {"three parts", threeParts, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        // Each case writes v.dll over the previous one. An empty error is required before the read
        // means anything.
        WriteBytes(dir_ / "v.dll", mkfix::WriteVersionDll(c.layout, &error));
        ASSERT_TRUE(error.empty()) << error;
        int n[4] = {};
        EXPECT_EQ(GetFileVersionNumbers((dir_ / "v.dll").string(), &n[0], &n[1], &n[2], &n[3]), c.result);
        if (c.result) {
            EXPECT_EQ(std::vector<int>(n, n + 4), std::vector<int>(c.numbers, c.numbers + 4));
        }
    }
    // A file with no version resource makes the reader return 0 and log which call failed.
    WriteFile(dir_ / "plain.txt", "not a binary");
    int n[4];
    EXPECT_EQ(GetFileVersionNumbers((dir_ / "plain.txt").string(), &n[0], &n[1], &n[2], &n[3]), 0);
    std::string log = Log();
    EXPECT_NE(log.find("\tGetFileVersionInfoSize call failed for " + (dir_ / "plain.txt").string() + "\n"),
              std::string::npos);
    // The log holds lines from the earlier cases too: a failed value query, and the comma-form
    // text as it was read.
    EXPECT_NE(log.find("\tVerQueryValue call failed for "), std::string::npos);
    EXPECT_NE(log.find("\tversionInfo is  9, 0, 1, 12 for file "), std::string::npos);
}

}  // namespace

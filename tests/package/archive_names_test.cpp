/*
 * Checks how archive entry names are split into path components and when they are refused. Both
 * slash kinds separate components, and empty and '.' components drop out. Names that end up empty,
 * climb with '..', start at a root or share, name a drive, hold a colon or NUL, or run too long
 * each give their own fault. Legacy code-page decoding must produce UTF-8 bytes, and the decoded
 * name then goes through the same checks.
 */
#include "package/archive_names.h"

#include <gtest/gtest.h>

namespace {

using package::EntryNameFault;

TEST(ArchiveNames, SplitsBothSeparatorsAndRefusesWhatLeadsOutside) {
    struct Case {
        std::string name;
        EntryNameFault fault;
        const char* joined;  // the components joined with '\'
        bool isDirectory;
    };
    // The 300-byte name has no separator, while the 5000-byte one has a separator at 100, so the
    // length limit applies to the whole name, not to a single component.
    const Case cases[] = {
        {"a.txt", EntryNameFault::None, "a.txt", false},
        {"dir\\sub/file.js", EntryNameFault::None, "dir\\sub\\file.js", false},
        {"dir//./sub\\\\x", EntryNameFault::None, "dir\\sub\\x", false},
        {"empty\\dir\\", EntryNameFault::None, "empty\\dir", true},
        {"a..b\\..c", EntryNameFault::None, "a..b\\..c", false},
        {"", EntryNameFault::Empty, "", false},
        {".\\./", EntryNameFault::Empty, "", false},
        {"..\\..\\evil", EntryNameFault::DotDot, "", false},
        {"dir/../../evil", EntryNameFault::DotDot, "", false},
        {"dir\\..", EntryNameFault::DotDot, "", false},
        {"/abs/evil", EntryNameFault::Absolute, "", false},
        {"\\evil", EntryNameFault::Absolute, "", false},
        {"\\\\server\\share\\evil", EntryNameFault::Absolute, "", false},
        {"C:\\evil", EntryNameFault::Drive, "", false},
        {"c:evil", EntryNameFault::Drive, "", false},
        {"dir\\file.txt:stream", EntryNameFault::Colon, "", false},
        {std::string("ok\0/../evil", 11), EntryNameFault::Nul, "", false},
        {std::string(300, 'x'), EntryNameFault::TooLong, "", false},
        {std::string(5000, 'a').replace(100, 1, "/"), EntryNameFault::TooLong, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 40));
        package::EntryPath path;
        // A refused name must still join to "", so this stale component shows the output is reset
        // rather than appended to.
        path.components = {"left over"};
        EXPECT_EQ(package::SplitEntryName(c.name, &path), c.fault);
        EXPECT_EQ(package::JoinEntryPath(path), c.joined);
        EXPECT_EQ(path.isDirectory, c.isDirectory);
        if (c.fault != EntryNameFault::None) {
            // Each fault's description must differ from the text given for a valid name.
            EXPECT_STRNE(package::DescribeEntryNameFault(c.fault), "a valid name");
        }
    }
}

TEST(ArchiveNames, DecodesLegacyCodePagesBeforeChecking) {
    EXPECT_EQ(package::DecodeCp437("caf\x82.txt"), "caf\xc3\xa9.txt");
    EXPECT_EQ(package::DecodeCp437("\xe1"), "\xc3\x9f");             // sharp s
    EXPECT_EQ(package::DecodeWindows1252("caf\xe9"), "caf\xc3\xa9");  // Latin-1 half
    EXPECT_EQ(package::DecodeWindows1252("\x80"), "\xe2\x82\xac");    // euro sign
    EXPECT_EQ(package::DecodeWindows1252("\x81"), "\xef\xbf\xbd");    // unassigned
    // A decoded name is checked like any other: the bytes cannot hide a separator.
    package::EntryPath path;
    // The trailing byte decodes to a non-ASCII character, yet the leading '..' component is still
    // found: decoding leaves the ASCII dots and backslash unchanged.
    EXPECT_EQ(package::SplitEntryName(package::DecodeCp437("..\\x\xaf"), &path), EntryNameFault::DotDot);
}

}  // namespace

/*
 * Checks that a TreeReader opened on a root lists and opens only through real directories below
 * it. Links appear as entries of kind Link and can be read with ReadLink, but listing or opening
 * through one, or a name holding a separator or "..", fails with a distinct last error. SetUp
 * builds the root with a file, a subdirectory and two links pointing outside it, and each test
 * reuses the reader opened there.
 */
#include "platform/tree_reader.h"

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "tests/support/test_support.h"

using namespace testing_support;

namespace {

using Kind = platform::TreeReader::Kind;
using Names = std::vector<std::string>;

class TreeReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        WriteFile(dir_ / "top" / "sub" / "page.html", "page");
        WriteFile(dir_ / "top" / "Alpha.txt", "alpha");
        WriteFile(dir_ / "outside" / "secret", "secret");
        fs::create_symlink(dir_ / "outside" / "secret", dir_ / "top" / "filelink");
        fs::create_directory_symlink(dir_ / "outside", dir_ / "top" / "dirlink");
        reader_ = platform::TreeReader::Open((dir_ / "top").string());
        ASSERT_TRUE(reader_);
    }
    TempDir dir_;
    platform::TreeReader reader_;
};

// Links are listed as links, in ListDirectory's order, and nothing below
// the root is reached through one.
TEST_F(TreeReaderTest, ListsLinksAsLinksAndReachesNothingThroughThem) {
    std::vector<platform::TreeReader::Entry> entries;
    // An empty name list means the root itself.
    ASSERT_TRUE(reader_.List({}, "*", &entries));
    std::vector<std::pair<std::string, Kind>> seen;
    for (const auto& e : entries)
        seen.emplace_back(e.name, e.kind);
    const std::vector<std::pair<std::string, Kind>> expected = {
        {"Alpha.txt", Kind::File}, {"dirlink", Kind::Link}, {"filelink", Kind::Link}, {"sub", Kind::Directory}};
    EXPECT_EQ(seen, expected);
    // Alpha.txt holds "alpha", five bytes, and comes first in the list.
    EXPECT_EQ(entries[0].size, 5u);

    std::string target;
    ASSERT_TRUE(reader_.ReadLink(Names{"filelink"}, &target));
    // ReadLink gives the link's stored target without going through it.
    EXPECT_EQ(target, (dir_ / "outside" / "secret").string());

    struct Case {
        const char* name;
        Names path;
        bool list;  // else open as a file
        std::uint32_t error;
    };
    const Case cases[] = {
        {"list through a link to a directory", {"dirlink"}, true, platform::ERR_ACCESS_DENIED},
        {"open a file through a link to a directory", {"dirlink", "secret"}, false, platform::ERR_ACCESS_DENIED},
        {"open a link to a file", {"filelink"}, false, platform::ERR_ACCESS_DENIED},
        {"list what is missing", {"none"}, true, platform::ERR_PATH_NOT_FOUND},
        {"a name with a separator", {"sub/page.html"}, false, platform::ERR_INVALID_PARAMETER},
        {"dot-dot", {"..", "outside", "secret"}, false, platform::ERR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the error first makes each row's expected error the one its own call set.
        platform::SetLastError(0);
        if (c.list) {
            EXPECT_FALSE(reader_.List(c.path, "*", &entries));
        } else {
            platform::File file = reader_.OpenFile(c.path);
            EXPECT_FALSE(file);
        }
        EXPECT_EQ(platform::GetLastError(), c.error);
    }
    platform::File page = reader_.OpenFile(Names{"sub", "page.html"});
    ASSERT_TRUE(page);
    char buffer[8] = {};
    // page.html holds "page", so an eight-byte buffer gets four bytes.
    EXPECT_EQ(page.Read(buffer, sizeof buffer), 4u);
}

// A directory swapped for a link after the reader was opened is met as
// the link it now is.
TEST_F(TreeReaderTest, ADirectorySwappedForALinkIsRefused) {
    // The swap happens after Open, so the reader must check each step when it is used, not when it
    // was opened.
    fs::rename(dir_ / "top" / "sub", dir_ / "top" / "sub.moved");
    fs::create_directory_symlink(dir_ / "outside", dir_ / "top" / "sub");
    std::vector<platform::TreeReader::Entry> entries;
    EXPECT_FALSE(reader_.List(Names{"sub"}, "*", &entries));
    EXPECT_EQ(platform::GetLastError(), platform::ERR_ACCESS_DENIED);
    EXPECT_FALSE(reader_.OpenFile(Names{"sub", "secret"}));
}

}  // namespace

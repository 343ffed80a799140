/*
 * Checks loading the string table from STRING resources, choosing the patch record file name from
 * the package tag, and rejecting a repeated resource. Resources are put in resources_ and Open
 * reads them, so each case clears the list and opens again.
 */
#include "startup/string_table.h"

#include "tests/support/package_fixture.h"

using namespace testing_support;

namespace {

using StringTableTest = PackageFixture;

TEST_F(StringTableTest, LoadsUpToTheFirstMissingOrEmptyId) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint32_t, std::string>> strings;
        int count;
    } cases[] = {
        {"none", {}, 0},
        {"gap after 2", {{0, "a"}, {1, "b"}, {2, "c"}, {4, "e"}}, 3},
        {"empty id 1", {{0, "a"}, {1, ""}, {2, "c"}}, 1},
        {"no id 0", {{1, "b"}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resources_.clear();
        for (const auto& [id, text] : c.strings)
            resources_.push_back({"STRING", id, Bytes(text)});
        Open();
        // Ids are read from 0 and loading stops at the first missing or empty one: in "gap after
        // 2" ids 0 to 2 load and id 4 is never reached, giving 3. The call returns 1 only when at
        // least one string loaded.
        EXPECT_EQ(LoadStringTable(), c.count > 0 ? 1 : 0);
        EXPECT_EQ(gState.stringCount, c.count);
        ASSERT_EQ(gState.gpStrings.size(), static_cast<std::size_t>(c.count));
        for (int id = 0; id < c.count; ++id)
            EXPECT_EQ(gState.gpStrings[id], c.strings[id].second);
        // An id past the last loaded one reads as an empty string.
        EXPECT_EQ(GetString(c.count), "");
    }
}

TEST_F(StringTableTest, PatchRecordNameFollowsThePackageTag) {
    // Only the exact tag CWA selects CWA.INI; a trailing space is enough to fall back to
    // PATCH.INI.
    for (const auto& [tag, name] : {std::pair{"CWA", "CWA.INI"}, {"CWA ", "PATCH.INI"}, {"VSD", "PATCH.INI"},
                                    {"Release 2|Feb 02, 2024", "PATCH.INI"}}) {
        SCOPED_TRACE(tag);
        // Every slot below STRR_COUNT is filled, so any id the name choice reads exists.
        gState.gpStrings.assign(STRR_COUNT, "x");
        gState.gpStrings[STRR_HOTFIX] = tag;
        SetPatchRecordName();
        EXPECT_EQ(gState.patchRecordName, name);
    }
}

TEST_F(StringTableTest, TheSameResourceTwiceMeansNoResources) {
    AddStrings();
    // Id 5 is added a second time on top of the table from AddStrings, and loading then fails.
    resources_.push_back({"STRING", 5, Bytes("again")});
    Open();
    EXPECT_EQ(LoadStringTable(), 0);
}

}  // namespace

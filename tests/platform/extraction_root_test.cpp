/*
 * Tests ExtractionRoot, which opens one destination directory and then creates files, directories
 * and times beneath it from lists of name components rather than from path strings. Each fixture
 * test opens the root on dest in a fresh temporary directory, with an empty sibling named outside
 * that serves as a target for links. The tests check that names differing only in case stay
 * distinct, and that an existing directory is matched in another case only when it is the only
 * spelling. They also check that links, a plain file used as a directory, "..", separators and
 * empty names are refused with fixed error codes, and that a hard link at a name is replaced.
 */
#include "platform/extraction_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/errors.h"
#include "tests/support/test_support.h"

using namespace testing_support;

namespace {

using Names = std::vector<std::string>;

class ExtractionRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "dest");
        fs::create_directories(dir_ / "outside");
        // The root converts to false when opening fails; ASSERT stops the test before any use of
        // an unopened root.
        root_ = platform::ExtractionRoot::Open((dir_ / "dest").string());
        ASSERT_TRUE(root_);
    }
    bool Write(const Names& names, const std::string& text) {
        // True only when the file was created and the whole text written.
        platform::File file = root_.CreateFile(names);
        return file && file.Write(text);
    }
    TempDir dir_;
    platform::ExtractionRoot root_;
};

TEST_F(ExtractionRootTest, CreatesNestedFilesAndKeepsTheArchivesTwinsApart) {
    ASSERT_TRUE(Write({"Lib", "Security", "java.pol"}, "first"));
    EXPECT_EQ(ReadFile(dir_ / "dest" / "Lib" / "Security" / "java.pol"), "first");
    // Writing the same names again replaces the content.
    ASSERT_TRUE(Write({"Lib", "Security", "java.pol"}, "again"));
    EXPECT_EQ(ReadFile(dir_ / "dest" / "Lib" / "Security" / "java.pol"), "again");
    // The archive's names that differ only in case are distinct files
    // (perl's Pod/ and pod/, nf/xt_mark.h and nf/xt_MARK.h).
    ASSERT_TRUE(Write({"LIB", "security", "JAVA.POL"}, "second"));
    ASSERT_TRUE(Write({"Lib", "Security", "JAVA.pol"}, "third"));
    EXPECT_EQ(ReadFile(dir_ / "dest" / "Lib" / "Security" / "java.pol"), "again");
    EXPECT_EQ(ReadFile(dir_ / "dest" / "LIB" / "security" / "JAVA.POL"), "second");
    EXPECT_EQ(ReadFile(dir_ / "dest" / "Lib" / "Security" / "JAVA.pol"), "third");
    // Only Lib and LIB: JAVA.pol went into the existing Lib/Security beside java.pol.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "dest"), fs::directory_iterator()), 2);
    ASSERT_TRUE(root_.MakeDirectories(Names{"empty", "inner"}));
    EXPECT_TRUE(fs::is_directory(dir_ / "dest" / "empty" / "inner"));
    // The time is given in whole seconds and read back as the modification time.
    ASSERT_TRUE(root_.SetTimes(Names{"empty"}, 1000000000));
    struct stat st;
    ASSERT_EQ(stat((dir_ / "dest" / "empty").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
}

// What was there before: a directory is found in another case when it is
// the only spelling; a file is written under its exact name only.
TEST_F(ExtractionRootTest, ADirectoryThereBeforeIsFoundInAnotherCaseWhenItIsTheOnlyOne) {
    WriteFile(dir_ / "dest" / "Data" / "a.txt", "lower");
    WriteFile(dir_ / "dest" / "Data" / "A.txt", "upper");
    fs::create_directories(dir_ / "dest" / "Twin");
    fs::create_directories(dir_ / "dest" / "TWIN");
    // Data holds both a.txt and A.txt, and two directories spell twin in different cases.
    ASSERT_TRUE(Write({"Data", "new.txt"}, "new"));  // the directory's names are read here
    ASSERT_TRUE(Write({"Data", "a.txt"}, "to lower"));
    // DATA has no exact match and Data is its only other spelling, so the file goes into Data;
    // A.TXT matches neither a.txt nor A.txt exactly, so it becomes a third file.
    ASSERT_TRUE(Write({"DATA", "A.TXT"}, "a file of its own"));
    ASSERT_TRUE(Write({"data", "new.txt"}, "new again"));
    // Twin and TWIN both match in another case, so neither is chosen and a new directory twin is
    // made.
    ASSERT_TRUE(Write({"twin", "x"}, "neither twin"));
    EXPECT_EQ(ReadFile(dir_ / "dest" / "Data" / "a.txt"), "to lower");
    EXPECT_EQ(ReadFile(dir_ / "dest" / "Data" / "A.txt"), "upper");
    EXPECT_EQ(ReadFile(dir_ / "dest" / "Data" / "A.TXT"), "a file of its own");
    EXPECT_EQ(ReadFile(dir_ / "dest" / "Data" / "new.txt"), "new again");
    // a.txt, A.txt, A.TXT and new.txt: the writes in other cases added one file only.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "dest" / "Data"), fs::directory_iterator()), 4);
    EXPECT_EQ(ReadFile(dir_ / "dest" / "twin" / "x"), "neither twin");
    EXPECT_TRUE(fs::is_empty(dir_ / "dest" / "Twin"));
    EXPECT_TRUE(fs::is_empty(dir_ / "dest" / "TWIN"));
}

TEST_F(ExtractionRootTest, NeverWritesThroughALink) {
    fs::create_directory_symlink(dir_ / "outside", dir_ / "dest" / "linkdir");
    WriteFile(dir_ / "outside" / "target", "kept");
    fs::create_symlink(dir_ / "outside" / "target", dir_ / "dest" / "linkfile");
    WriteFile(dir_ / "dest" / "plainfile", "x");
    struct Case {
        Names names;
        std::uint32_t error;
    };
    // A directory link, whether matched exactly or in another case, a file link, and a plain file
    // used as a directory are all access-denied; malformed components are invalid-parameter.
    const Case cases[] = {
        {{"linkdir", "evil"}, platform::ERR_ACCESS_DENIED},
        {{"LINKDIR", "sub", "evil"}, platform::ERR_ACCESS_DENIED},
        {{"linkfile"}, platform::ERR_ACCESS_DENIED},
        {{"plainfile", "evil"}, platform::ERR_ACCESS_DENIED},
        {{"..", "evil"}, platform::ERR_INVALID_PARAMETER},
        {{"a/b"}, platform::ERR_INVALID_PARAMETER},
        {{""}, platform::ERR_INVALID_PARAMETER},
        {{}, platform::ERR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names.empty() ? "(none)" : c.names.front());
        platform::SetLastError(0);
        EXPECT_FALSE(root_.CreateFile(c.names));
        EXPECT_EQ(platform::GetLastError(), c.error);
        // MakeDirectories is not tried with an empty list.
        if (!c.names.empty()) {
            platform::SetLastError(0);
            EXPECT_FALSE(root_.MakeDirectories(c.names));
            EXPECT_EQ(platform::GetLastError(), c.error);
        }
    }
    EXPECT_EQ(ReadFile(dir_ / "outside" / "target"), "kept");
    // Only target: nothing was created through the directory link.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "outside"), fs::directory_iterator()), 1);
}

// A hard link at the name (an archive unpacked over a directory where one
// was put) is replaced, never written through: its other name's file keeps
// its content and mode.
TEST_F(ExtractionRootTest, AHardLinkAtTheNameIsReplacedNotWrittenThrough) {
    WriteFile(dir_ / "outside" / "key", "private");
    fs::permissions(dir_ / "outside" / "key", fs::perms::owner_read | fs::perms::owner_write);
    // dest/key and outside/key are one file, whose mode gives only its owner read and write.
    fs::create_hard_link(dir_ / "outside" / "key", dir_ / "dest" / "key");
    platform::File file = root_.CreateFile(Names{"key"}, 0644);
    ASSERT_TRUE(file) << platform::GetLastError();
    ASSERT_TRUE(file.Write("unpacked"));
    file.Close();
    EXPECT_EQ(ReadFile(dir_ / "outside" / "key"), "private");
    // The mode of the other name is unchanged, so the file was not reopened or rechmodded through
    // the link.
    EXPECT_EQ(fs::status(dir_ / "outside" / "key").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(ReadFile(dir_ / "dest" / "key"), "unpacked");
    // The new dest/key is a file of its own, no longer linked to outside/key.
    EXPECT_EQ(fs::hard_link_count(dir_ / "dest" / "key"), 1u);
    // One entry, so whatever temporary name was used to replace the link is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "dest"), fs::directory_iterator()), 1) << "temporary left";
}

TEST(ExtractionRoot, AMissingDirectoryDoesNotOpen) {
    TempDir dir;
    platform::SetLastError(0);
    // Open on a path that does not exist gives a root that converts to false, with the error
    // path-not-found.
    EXPECT_FALSE(platform::ExtractionRoot::Open((dir.path() / "missing").string()));
    EXPECT_EQ(platform::GetLastError(), platform::ERR_PATH_NOT_FOUND);
}

}  // namespace

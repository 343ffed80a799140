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
        root_ = platform::ExtractionRoot::Open((dir_ / "dest").string());
        ASSERT_TRUE(root_);
    }
    bool Write(const Names& names, const std::string& text) {
        platform::File file = root_.CreateFile(names);
        return file && file.Write(text);
    }
    TempDir dir_;
    platform::ExtractionRoot root_;
};

TEST_F(ExtractionRootTest, CreatesNestedFilesAndOverwritesInTheExistingSpelling) {
    ASSERT_TRUE(Write({"Lib", "Security", "java.pol"}, "first"));
    EXPECT_EQ(ReadFile(dir_ / "dest" / "Lib" / "Security" / "java.pol"), "first");
    // The product's names are case-insensitive: a later entry in another
    // case is the same file.
    ASSERT_TRUE(Write({"LIB", "security", "JAVA.POL"}, "second"));
    EXPECT_EQ(ReadFile(dir_ / "dest" / "Lib" / "Security" / "java.pol"), "second");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "dest"), fs::directory_iterator()), 1);
    ASSERT_TRUE(root_.MakeDirectories(Names{"empty", "inner"}));
    EXPECT_TRUE(fs::is_directory(dir_ / "dest" / "empty" / "inner"));
    ASSERT_TRUE(root_.SetTimes(Names{"empty"}, 1000000000));
    struct stat st;
    ASSERT_EQ(stat((dir_ / "dest" / "empty").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
}

TEST_F(ExtractionRootTest, AnExactSpellingWinsOverAnotherCase) {
    WriteFile(dir_ / "dest" / "Data" / "a.txt", "lower");
    WriteFile(dir_ / "dest" / "Data" / "A.txt", "upper");
    ASSERT_TRUE(Write({"Data", "new.txt"}, "new"));  // the directory's names are read here
    ASSERT_TRUE(Write({"Data", "a.txt"}, "to lower"));
    ASSERT_TRUE(Write({"DATA", "A.TXT"}, "to the first in byte order"));
    ASSERT_TRUE(Write({"data", "NEW.TXT"}, "new again"));
    EXPECT_EQ(ReadFile(dir_ / "dest" / "Data" / "a.txt"), "to lower");
    EXPECT_EQ(ReadFile(dir_ / "dest" / "Data" / "A.txt"), "to the first in byte order");
    EXPECT_EQ(ReadFile(dir_ / "dest" / "Data" / "new.txt"), "new again");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "dest" / "Data"), fs::directory_iterator()), 3);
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
        if (!c.names.empty()) {
            platform::SetLastError(0);
            EXPECT_FALSE(root_.MakeDirectories(c.names));
            EXPECT_EQ(platform::GetLastError(), c.error);
        }
    }
    EXPECT_EQ(ReadFile(dir_ / "outside" / "target"), "kept");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "outside"), fs::directory_iterator()), 1);
}

TEST(ExtractionRoot, AMissingDirectoryDoesNotOpen) {
    TempDir dir;
    platform::SetLastError(0);
    EXPECT_FALSE(platform::ExtractionRoot::Open((dir.path() / "missing").string()));
    EXPECT_EQ(platform::GetLastError(), platform::ERR_PATH_NOT_FOUND);
}

}  // namespace

#include "fileops/fixes_list.h"

#include "tests/support/package_fixture.h"
#include "ui/listings.h"

using namespace testing_support;

namespace {

std::vector<package::FileTableEntry> Entries(std::size_t n) {
    std::vector<package::FileTableEntry> files;
    for (std::uint32_t i = 1; i <= n; ++i)
        files.push_back({0, package::ACTION_REPLACE, package::DIR_PROGRAM, i, i, i, "f" + std::to_string(i)});
    return files;
}

using FixesListTest = PackageFixture;

TEST_F(FixesListTest, ContentsListsUpTo999Entries) {
    for (std::size_t n : {0u, 3u, 999u, 1000u}) {
        SCOPED_TRACE(n);
        resources_.clear();
        boxes_.clear();
        AddStrings();
        AddVersion(Entries(n));
        Open();
        ListContents();
        ASSERT_EQ(boxes_.size(), 1u);
        EXPECT_EQ(boxes_[0].caption, "Info");
        EXPECT_EQ(boxes_[0].type, platform::MB_OK);
        if (n == 1000) {
            EXPECT_EQ(boxes_[0].text, "Too many entries in the fixes list!");
            continue;
        }
        std::string expected = "This fix contains:\n";
        for (std::size_t i = 1; i <= n; ++i)
            expected += (i > 1 ? ", f" : "f") + std::to_string(i);
        EXPECT_EQ(boxes_[0].text, expected);
    }
}

TEST_F(FixesListTest, MissingOrDamagedReleaseRecord) {
    AddStrings();
    Open();
    FixesList list;
    EXPECT_EQ(LoadFixesList(list), 0);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, "string 32");
    EXPECT_EQ(boxes_[0].caption, "string 3");
    EXPECT_EQ(boxes_[0].type, platform::MB_OK | platform::MB_ICONERROR);

    resources_.push_back({"VERSION", 1, std::vector<std::uint8_t>(232, 0)});
    resources_.back().bytes[package::kVerReleaseCount] = 5;
    Open();
    EXPECT_EQ(LoadFixesList(list), 0);
    EXPECT_NE(Log().find("LoadFixesList: the release record is damaged: release entry 1 of 5 runs past the end"),
              std::string::npos)
        << Log();
}

TEST_F(FixesListTest, ExtractSkipsMissingEntriesAndStopsAtAMissingPayload) {
    AddStrings();
    std::vector<package::FileTableEntry> files = Entries(4);
    files[0].name = "..\\..\\up.txt";
    files[1].name = "gone.txt";
    files[3].name = "nopayload.txt";
    AddVersion(files);
    AddFile(1, "..\\..\\up.txt", Bytes("up"));
    // id 2 has no FILEENTRY; id 3 is a name that would leave the directory.
    AddFile(3, "evil/../../x", Bytes("evil"));
    package::FileEntry e{"nopayload.txt", package::ACTION_REPLACE, package::DIR_PROGRAM};
    resources_.push_back({"FILEENTRY", 4, *mkfix::WriteFileEntry(e, nullptr)});
    Open();
    fs::create_directories(dir_ / "out");
    ExtractPayload((dir_ / "out").string());

    EXPECT_EQ(ReadFile(dir_ / "out" / "up.txt"), "up");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "out"), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists(dir_ / "x"));
    std::string log = Log();
    EXPECT_NE(log.find("Failed to load file entry resource.\n"), std::string::npos);
    EXPECT_NE(log.find("refusing to write the file name evil/../../x"), std::string::npos);
    EXPECT_NE(log.find("Failed to load update resource 4.\n"), std::string::npos);
}

TEST_F(FixesListTest, ReportFiles) {
    AddStrings();
    Open();
    ScopedCwd cwd(dir_.path());
    gState.installedRelease = "Release 2|Feb 02, 2024";
    WriteFile(dir_ / "patch.txt", "");
    EXPECT_FALSE(ReadReportFile("patch.txt"));
    WriteFile(dir_ / "patch.txt", std::string("\0rest", 5));
    EXPECT_EQ(ReadReportFile("patch.txt"), "No patches installed.\n Release 2|Feb 02, 2024");
    WriteFile(dir_ / "patch.txt", "Release 2\n");
    EXPECT_EQ(ReadReportFile("patch.txt"), "Release 2\n");
    EXPECT_TRUE(boxes_.empty());
    EXPECT_FALSE(ReadReportFile("patch_detail.txt"));
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, "Can't open patch_detail.txt");
    EXPECT_EQ(boxes_[0].caption, "Error");
    EXPECT_EQ(boxes_[0].type, platform::MB_OK);
}

}  // namespace

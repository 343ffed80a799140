/*
 * Tests the listing, release-record loading, payload extraction and report-file reading against a
 * package built in memory. Each test adds strings and resources (VERSION, FILEENTRY, UPDATE)
 * through the fixture, calls Open to load them, and then runs the function under test. Results are
 * read from the returned value, from the captured boxes_ and Log(), and from files written under a
 * scratch directory. Open has to be called again after resources change.
 */
#include "fileops/fixes_list.h"

#include <gmock/gmock.h>

#include <set>

#include "tests/support/package_fixture.h"
#include "ui/listings.h"

using namespace testing_support;

namespace {

// Entry i is a replace action into the program directory, with i in each of its three numeric
// fields and the name "f<i>"; Entries(3) yields f1, f2, f3.
std::vector<package::FileTableEntry> Entries(std::size_t n) {
    std::vector<package::FileTableEntry> files;
    for (std::uint32_t i = 1; i <= n; ++i)
        files.push_back({0, package::ACTION_REPLACE, package::DIR_PROGRAM, i, i, i, "f" + std::to_string(i)});
    return files;
}

using FixesListTest = PackageFixture;

// Every entry is listed, however many: a package of 1,000 entries or more
// builds and installs, so its contents are shown too.
TEST_F(FixesListTest, ContentsListsEveryEntry) {
    // The sizes sit on each side of 1,000 and go past 10,000, so a cap at either count would show
    // up as a short listing.
    for (std::size_t n : {0u, 3u, 999u, 1000u, 10001u}) {
        SCOPED_TRACE(n);
        resources_.clear();
        boxes_.clear();
        AddStrings();
        AddVersion(Entries(n));
        Open();
        EXPECT_TRUE(ListContents());
        ASSERT_EQ(boxes_.size(), 1u);
        EXPECT_EQ(boxes_[0].caption, "Info");
        EXPECT_EQ(boxes_[0].type, platform::MB_OK);
        std::string expected = "This fix contains:\n";
        // For n = 3 the expected text is "This fix contains:\nf1, f2, f3"; for n = 0 it is the
        // heading alone.
        for (std::size_t i = 1; i <= n; ++i)
            expected += (i > 1 ? ", f" : "f") + std::to_string(i);
        // Comparing with EXPECT_TRUE keeps a failure from printing a listing of 10,001 names; only
        // its first 200 characters are shown.
        EXPECT_TRUE(boxes_[0].text == expected) << boxes_[0].text.substr(0, 200);
    }
}

TEST_F(FixesListTest, MissingOrDamagedReleaseRecord) {
    AddStrings();
    Open();
    FixesList list;
    // With no VERSION resource the load returns 0 and shows an error box.
    EXPECT_EQ(LoadFixesList(list), 0);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, "string 32");
    EXPECT_EQ(boxes_[0].caption, "string 3");
    EXPECT_EQ(boxes_[0].type, platform::MB_OK | platform::MB_ICONERROR);

    // A 232-byte all-zero record that claims 5 releases has no room for them, so the log names
    // entry 1 of 5 as running past the end.
    resources_.push_back({"VERSION", 1, std::vector<std::uint8_t>(232, 0)});
    resources_.back().bytes[package::kVerReleaseCount] = 5;
    Open();
    EXPECT_EQ(LoadFixesList(list), 0);
    EXPECT_NE(Log().find("LoadFixesList: the release record is damaged: release entry 1 of 5 runs past the end"),
              std::string::npos)
        << Log();
}

TEST_F(FixesListTest, ExtractWritesEveryGoodEntryAtItsPathAndCountsTheBadOnes) {
    AddStrings();
    std::vector<package::FileTableEntry> files = Entries(13);
    AddVersion(files);
    AddFile(1, "dir\\a.txt", Bytes("alpha"));
    // id 2: no FILEENTRY at all.
    AddFile(3, "evil/../../x", Bytes("evil"));
    package::FileEntry noUpdate{"noupdate.txt", package::ACTION_REPLACE, package::DIR_PROGRAM};
    // This entry gets no UPDATE resource, which the log reports as a failure to load update
    // resource 4.
    resources_.push_back({"FILEENTRY", 4, *mkfix::WriteFileEntry(noUpdate, nullptr)});
    package::FileEntry removed{"removed.txt", package::ACTION_NOPAYLOAD, package::DIR_PROGRAM};
    resources_.push_back({"FILEENTRY", 5, *mkfix::WriteFileEntry(removed, nullptr)});
    AddFile(6, "badsum.txt", Bytes("checked"));
    // The container keeps the entry's size but changes the bytes, so only the checksum can catch
    // it.
    resources_.back().bytes = mkfix::MakeContainer(Bytes("chequed"));  // same size, other bytes
    AddFile(7, "longer.txt", Bytes("short"));
    // The payload is 26 bytes against the 5 the entry allows, which the log quotes as "declared
    // size 26".
    resources_.back().bytes = mkfix::MakeContainer(Bytes("much longer than its entry"));
    // The name holds an escape character, and the log is expected to show it escaped as \x1B.
    AddFile(8, "esc\x1b[2J.txt", Bytes("terminal"));
    AddFile(9, "z.txt", Bytes("zulu"));
    // One name in two directories: two files.
    AddFile(10, "other\\a.txt", Bytes("another alpha"));
    // The same name in another directory kind: the first one stays.
    AddFile(11, "z.txt", Bytes("zulu of the data directory"));
    // A patch's payload is its block list: not the file, so not its name.
    package::FileEntry patch{"bin\\tool.exe", package::ACTION_PATCH, package::DIR_PROGRAM};
    // The sizes and block count make the entry a valid patch, so its UPDATE payload is written
    // beside the target name with a .delta suffix.
    patch.baseSize = patch.newSize = 100;
    patch.blockCount = 1;
    resources_.push_back({"FILEENTRY", 12, *mkfix::WriteFileEntry(patch, nullptr)});
    resources_.push_back({"UPDATE", 12, mkfix::MakeContainer(Bytes("block list"))});
    AddFile(13, "C:\\drive.txt", Bytes("drive"));
    Open();
    fs::create_directories(dir_ / "out");

    // Four files are written, and the function returns 8 for the entries it counts as failed.
    EXPECT_EQ(ExtractPayload((dir_ / "out").string()), 8);

    std::set<std::string> written;
    for (const auto& f : fs::recursive_directory_iterator(dir_ / "out"))
        if (f.is_regular_file())
            written.insert(f.path().lexically_relative(dir_ / "out").string());
    // Backslashes in entry names become directories, so "dir\a.txt" lands at out/dir/a.txt. Two
    // a.txt files in different directories both survive.
    EXPECT_EQ(written, (std::set<std::string>{"dir/a.txt", "other/a.txt", "z.txt", "bin/tool.exe.delta"}));
    EXPECT_EQ(ReadFile(dir_ / "out" / "dir" / "a.txt"), "alpha");
    EXPECT_EQ(ReadFile(dir_ / "out" / "other" / "a.txt"), "another alpha");
    EXPECT_EQ(ReadFile(dir_ / "out" / "z.txt"), "zulu");
    EXPECT_EQ(ReadFile(dir_ / "out" / "bin" / "tool.exe.delta"), "block list");
    // Resolved from out, "evil/../../x" would land at dir_/x, so that file must not exist.
    EXPECT_FALSE(fs::exists(dir_ / "x"));
    const std::string log = Log();
    for (const char* line : {
             "Failed to load file entry resource.\n",
             "refusing to write the file name evil/../../x",
             "refusing to write the file name C:\\drive.txt",
             "Failed to load update resource 4.\n",
             "removed.txt carries no payload; passed over.",
             "File badsum.txt failed checksum. (Found ",
             "declared size 26 is more than the 5 bytes its entry allows.",
             "the file entry's name esc\\x1B[2J.txt holds control characters",
             "z.txt was not written: an entry for another directory has that name.",
             "bin\\tool.exe is a patch: its block list is written as bin\\tool.exe.delta.",
         }) {
        EXPECT_THAT(log, ::testing::HasSubstr(line));
    }
}

// A replace entry above 16 MiB is expanded straight into its file; one
// that is not what its entry says leaves no file.
TEST_F(FixesListTest, ExtractExpandsALargeEntryIntoItsFileAndWritesNoneForADamagedOne) {
    // Both entries share one large payload; the bad one differs only in one checksum bit, so the
    // payload alone cannot decide.
    const LargeFile& large = LargeReplaceFile();
    AddStrings();
    AddVersion(Entries(2));
    package::FileEntry good{"big.bin", package::ACTION_REPLACE, package::DIR_PROGRAM};
    good.newSize = large.Size();
    good.newChecksum = large.Checksum();
    package::FileEntry bad = good;
    bad.name = "bad.bin";
    bad.newChecksum ^= 1;
    for (const auto& [id, entry] : {std::pair{1u, good}, std::pair{2u, bad}}) {
        resources_.push_back({"FILEENTRY", id, *mkfix::WriteFileEntry(entry, nullptr)});
        resources_.push_back({"UPDATE", id, large.container});
    }
    Open();
    fs::create_directories(dir_ / "out");

    // The damaged entry is the only failure, and no partial bad.bin is left in the output
    // directory.
    EXPECT_EQ(ExtractPayload((dir_ / "out").string()), 1);
    EXPECT_TRUE(ReadFile(dir_ / "out" / "big.bin") == large.Text());
    EXPECT_FALSE(fs::exists(dir_ / "out" / "bad.bin"));
    EXPECT_THAT(Log(), ::testing::HasSubstr("File bad.bin failed checksum. (Found "));
}

// No limit on the number of entries: 10,000 and more are all written, each
// at its path.
TEST_F(FixesListTest, ExtractWritesTenThousandEntriesAndMore) {
    constexpr std::uint32_t kCount = 10001;
    AddStrings();
    AddVersion(Entries(kCount));
    for (std::uint32_t id = 1; id <= kCount; ++id)
        AddFile(id, "d" + std::to_string(id % 50) + "\\same.txt" + std::to_string(id / 50), Bytes(std::to_string(id)));
    Open();
    fs::create_directories(dir_ / "out");
    // Zero failures are expected; on failure only the first 2,000 characters of the log are
    // printed.
    EXPECT_EQ(ExtractPayload((dir_ / "out").string()), 0) << Log().substr(0, 2000);
    std::size_t count = 0;
    for (const auto& f : fs::recursive_directory_iterator(dir_ / "out"))
        count += f.is_regular_file() ? 1 : 0;
    EXPECT_EQ(count, kCount);
    EXPECT_EQ(ReadFile(dir_ / "out" / "d1" / "same.txt200"), "10001");
}

TEST_F(FixesListTest, ReportFiles) {
    AddStrings();
    Open();
    // Report files are opened by relative name, so the working directory is moved into the scratch
    // directory.
    ScopedCwd cwd(dir_.path());
    gState.installedRelease = "Release 2|Feb 02, 2024";
    WriteFile(dir_ / "patch.txt", "");
    // An empty report gives no result and, as checked below, no box.
    EXPECT_FALSE(ReadReportFile("patch.txt"));
    WriteFile(dir_ / "patch.txt", std::string("\0rest", 5));
    // A report starting with a NUL byte is replaced by "No patches installed." and the installed
    // release.
    EXPECT_EQ(ReadReportFile("patch.txt"), "No patches installed.\n Release 2|Feb 02, 2024");
    WriteFile(dir_ / "patch.txt", "Release 2\n");
    EXPECT_EQ(ReadReportFile("patch.txt"), "Release 2\n");
    EXPECT_TRUE(boxes_.empty());
    // A missing report gives no result and exactly one "Can't open" error box.
    EXPECT_FALSE(ReadReportFile("patch_detail.txt"));
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, "Can't open patch_detail.txt");
    EXPECT_EQ(boxes_[0].caption, "Error");
    EXPECT_EQ(boxes_[0].type, platform::MB_OK);
}

}  // namespace

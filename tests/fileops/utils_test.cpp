/*
 * Tests the installer's file helpers inside a fresh temporary directory: finding a build-stamped
 * name, splitting names, creating parent directories, existence and size checks, copies, tree
 * deletion and wildcard matching. The fixture resets the global installer state before and after
 * each test, so a mode one test writes into gState cannot reach the next. Paths are given in the
 * helpers' backslash form, and the mixed-case lookups below expect the helpers to find "D\\E"
 * under the lowercase "d/e".
 */
#include "fileops/utils.h"

#include <gtest/gtest.h>

#include "platform/dirlist.h"
#include "platform/errors.h"
#include "state/installer_state.h"
#include "tests/support/test_support.h"

using namespace testing_support;

namespace {

class UtilsTest : public ::testing::Test {
protected:
    void SetUp() override { ResetInstallerState(); }
    void TearDown() override { ResetInstallerState(); }
    // Joins a relative name onto the temporary directory and keeps any backslashes in it, so
    // helpers receive installer-style paths.
    std::string P(const std::string& rel) const { return (dir_ / rel).string(); }
    TempDir dir_;
};

TEST_F(UtilsTest, NameStartFindsTheSameFileOfAnotherBuild) {
    // Each distractor differs from a wanted match in one way: its prefix, a digit moved across the
    // dash, or a longer extension. So a case finds only a file with the same prefix, a full
    // eight-digit-dash-four-digit stamp and the expected extension.
    for (const char* name : {"plugin_20240101-1200.jar", "plugin_20240101-1200.zip", "other_20240101-1200.jar",
                             "plugin_2024010-11200.jar", "plugin_20240101-1200.jarx"})
        WriteFile(dir_ / "plugins" / name, "x");
    // A directory whose name matches the stamp; the cases still expect the .jar file, so NameStart
    // must pass over directories.
    fs::create_directories(dir_ / "plugins" / "plugin_20240101-1201.jar");
    struct Case {
        const char* name;
        int mode;
        std::optional<std::string> found;
    } cases[] = {
        {"plugin_20241218-0930.jar", 1, "plugin_20240101-1200.jar"},
        {"plugin_20241218-0930.zip", 1, "plugin_20240101-1200.zip"},
        // In revert mode the part after the stamp is not compared.
        {"plugin_20241218-0930.war", 2, "plugin_20240101-1200.jar"},
        {"plugin_20241218-0930.war", 1, std::nullopt},
        {"A1.DLL", 1, std::nullopt},
        {"ABC123DEF4567890.DLL", 1, std::nullopt},
        {"plugin_20241218_0930.jar", 1, "plugin_20240101-1200.jar"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // NameStart reads the mode from global state, so it is set per case; 2 is the revert mode
        // of the comment above.
        gState.mode = c.mode;
        EXPECT_EQ(NameStart(P("plugins"), c.name), c.found);
    }
    // FindBuildStamp returns the index where eight digits, a dash and four digits begin: 2 in
    // "x_20241218-09301.jar" even with a fifth digit after them, 0 at the very start, and npos
    // when only seven date digits precede the dash.
    EXPECT_EQ(FindBuildStamp("x_20241218-09301.jar"), 2u);
    EXPECT_EQ(FindBuildStamp("20241218-0930"), 0u);
    EXPECT_EQ(FindBuildStamp("2024121-0930x"), std::string_view::npos);
}

TEST_F(UtilsTest, NameParts) {
    // The cut is made at the dot even when it lies in a directory part, so "DIR.OLD\\FILE" loses
    // its file name too.
    EXPECT_EQ(StripExtension("DIR.OLD\\FILE"), "DIR");
    EXPECT_EQ(StripExtension("vvelor.dll"), "vvelor");
    EXPECT_EQ(StripExtension("noext"), "noext");
    EXPECT_EQ(FileExtension("a.b.jar"), "jar");
    EXPECT_EQ(FileExtension("noext"), "");
    // The directory part keeps its trailing backslash; a bare name yields nullopt, not an empty
    // string.
    EXPECT_EQ(DirectoryPart("C:\\A\\B\\f.txt"), "C:\\A\\B\\");
    EXPECT_EQ(DirectoryPart("f.txt"), std::nullopt);
}

TEST_F(UtilsTest, MakePathDirsCreatesTheDirectoriesNotTheFile) {
    // The variable maps drive C: onto the temporary directory for this scope, so the C: paths
    // below land under dir_.
    ScopedEnv drive("UPVELOR_DRIVE_C", dir_.str());
    EXPECT_EQ(MakePathDirs("C:\\A\\B\\F.TXT"), 1);
    EXPECT_TRUE(fs::is_directory(dir_ / "A" / "B"));
    EXPECT_FALSE(fs::exists(dir_ / "A" / "B" / "F.TXT"));
    EXPECT_EQ(MakePathDirs("C:\\A\\B\\F.TXT"), 1);  // existing directories are fine
    // Forward slashes and a trailing separator also work; with nothing after the last separator
    // only directories are made.
    EXPECT_EQ(MakePathDirs("C:/A/C/"), 1);
    EXPECT_TRUE(fs::is_directory(dir_ / "A" / "C"));
    // A 300-character component is refused with 0.
    EXPECT_EQ(MakePathDirs("C:\\" + std::string(300, 'x')), 0);
    WriteFile(dir_ / "file", "x");
    // A regular file where a directory is needed makes the call fail.
    EXPECT_EQ(MakePathDirs("C:\\file\\sub\\f"), 0);
}

TEST_F(UtilsTest, ExistenceSizesCopiesAndTrees) {
    WriteFile(dir_ / "d" / "e" / "f.bin", "12345");
    WriteFile(dir_ / "empty", "");
    EXPECT_EQ(FileExists(P("d\\e\\F.BIN")), 1);
    EXPECT_EQ(FileExists(P("d")), 0);
    EXPECT_EQ(FileExists(P("none")), 0);
    EXPECT_EQ(DirExists(P("D\\E")), 1);
    EXPECT_EQ(DirExists(P("d\\e\\f.bin")), 0);
    // An empty program directory typed on the directory page is no directory.
    EXPECT_EQ(DirExists(""), 0);
    EXPECT_FALSE(platform::SetCurrentDirectory(""));
    EXPECT_EQ(platform::GetLastError(), platform::ERR_PATH_NOT_FOUND);
    EXPECT_EQ(FileSize(P("d\\e\\f.bin")), 5u);
    EXPECT_EQ(FileSize(P("none")), 0u);
    platform::File f = platform::File::Open(P("d\\e\\f.bin"), platform::OpenMode::Read);
    ASSERT_TRUE(f.Seek(3, platform::SeekFrom::Begin));
    // The size is the whole file even with the position at 3, and afterwards the position reads 0.
    EXPECT_EQ(StreamSize(&f), 5u);
    EXPECT_EQ(f.Tell(), 0);
    EXPECT_EQ(StreamSize(nullptr), 0u);

    EXPECT_EQ(CopyFiles(P("empty"), P("copy")), 1);
    EXPECT_TRUE(fs::exists(dir_ / "copy"));
    EXPECT_EQ(fs::file_size(dir_ / "copy"), 0u);
    EXPECT_EQ(CopyFiles(P("d\\e\\f.bin"), P("copy")), 1);
    EXPECT_EQ(ReadFile(dir_ / "copy"), "12345");
    EXPECT_EQ(CopyFiles(P("none"), P("copy2")), 0);
    // The destination directory is not created, so the copy fails.
    EXPECT_EQ(CopyFiles(P("empty"), P("nodir\\copy")), 0);

    // The link inside the tree points at a file outside it; the tree goes (named as "D"), the
    // target stays, and a second delete of the gone tree returns 0.
    fs::create_symlink(dir_ / "empty", dir_ / "d" / "link");
    EXPECT_EQ(DeleteTree(P("D")), 1);
    EXPECT_FALSE(fs::exists(dir_ / "d"));
    EXPECT_TRUE(fs::exists(dir_ / "empty"));
    EXPECT_EQ(DeleteTree(P("d")), 0);
}

// A copy (a backup, a kept ini) is never readable by more users than its
// source, and never gets a set-id bit, whether its name was free or held a
// file with other bits.
TEST_F(UtilsTest, CopyFilesGivesTheCopyTheSourcesBitsAndNoMore) {
    struct Case {
        const char* name;
        fs::perms source;
        std::optional<fs::perms> there;  // a file already at the copy's name
        fs::perms copy;
    };
    using Perm = fs::perms;
    const Perm rw = Perm::owner_read | Perm::owner_write;
    const Perm all = Perm::owner_all | Perm::group_all | Perm::others_all;
    const Case cases[] = {
        {"a private key", rw, std::nullopt, rw},
        {"a private key over a readable file", rw, rw | Perm::group_read | Perm::others_read, rw},
        {"a tool", Perm::owner_all | Perm::group_read | Perm::group_exec, std::nullopt,
         Perm::owner_all | Perm::group_read | Perm::group_exec},
        {"a set-user-ID program", all | Perm::set_uid | Perm::set_gid | Perm::sticky_bit, std::nullopt, all},
        {"a read-only file", Perm::owner_read, std::nullopt, Perm::owner_read},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir_ / "source.ini", "secret");
        fs::permissions(dir_ / "source.ini", c.source);
        if (c.there) {
            WriteFile(dir_ / "VELOR_INI.BCK", "old");
            fs::permissions(dir_ / "VELOR_INI.BCK", *c.there);
        }
        ASSERT_EQ(CopyFiles(P("source.ini"), P("VELOR_INI.BCK")), 1);
        EXPECT_EQ(ReadFile(dir_ / "VELOR_INI.BCK"), "secret");
        EXPECT_EQ(fs::status(dir_ / "VELOR_INI.BCK").permissions(), c.copy);
        fs::permissions(dir_ / "source.ini", Perm::owner_all);
        fs::remove(dir_ / "source.ini");
        fs::remove(dir_ / "VELOR_INI.BCK");
    }
}

TEST(MatchesPattern, StarsAndQuestionMarksWithoutCase) {
    struct Case {
        const char* name;
        const char* pattern;
        bool match;
    } cases[] = {
        {"Release1101FP9", "*", true},       {"vvelor0010.IIB", "*.iib", true},  {"vvelor.dll", "v?elor.*", true},
        {"vvelor.dll", "*.exe", false},       {"abc", "a*b*c*", true},           {"abc", "a*d", false},
        {"", "*", true},                      {"a", "", false},                  {"aaaaaaaaaab", "*a*a*a*a*c", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " ~ " + c.pattern);
        // The case of a long run of a's against many stars must still end in false; an empty
        // pattern matches no non-empty name, while "*" matches an empty one.
        EXPECT_EQ(platform::MatchesPattern(c.name, c.pattern), c.match);
    }
}

}  // namespace

/*
 * Tests InstallationDirectoriesTrusted and DirectoryTrustProblem against a throwaway installation
 * tree of jvm/bin, hts, Release1 and data under C/Corvan. Each case changes one mode, owner or
 * link and points gState.programDir at the tree. It then checks the boolean result, that there is
 * exactly one box, and the text added to the log since the case began. An unusable program
 * directory must pass without a box.
 */
#include "fileops/directory_trust.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "tests/support/hostile_user.h"
#include "tests/support/package_fixture.h"

using namespace testing_support;
using ::testing::HasSubstr;

namespace {

class DirectoryTrustTest : public PackageFixture {
protected:
    // The tree is created before Open, and gState.programDir is set after it, so the fixture's
    // Program() names a directory that exists when the second test asks about it.
    void SetUp() override {
        PackageFixture::SetUp();
        AddStrings();
        for (const char* dir : {"jvm/bin", "hts", "Release1", "data"})
            fs::create_directories(Program() / dir);
        Open();
        gState.programDir = Program().string();
    }
    fs::path Program() const { return dir_ / "C" / "Corvan"; }
    // Only the group write bit is added, so a 0755 directory becomes 0775, the mode the expected
    // messages quote.
    static void AddGroupWrite(const fs::path& p) { fs::permissions(p, fs::perms::group_write, fs::perm_options::add); }
};

// Root runs programs from these directories and keeps its backups there: one
// that another account can change stops the run, named with its mode and
// owner in the log and in a box. Others in the installation (a data
// directory of the product's, say) are not this check's business.
TEST_F(DirectoryTrustTest, ADirectoryAnotherAccountCanChangeIsNamedWithItsMode) {
    // GiveToNobody changes ownership, which needs root, and every expected message quotes owner
    // uid 0 for untouched directories.
    SKIP_UNLESS_ROOT();
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* backupDir;
        std::string said;  // "" when trusted; {p} stands for the program directory
    } cases[] = {
        {"root's, 0755", [](const fs::path&) {}, "Release1", ""},
        {"a missing backup directory", [](const fs::path&) {}, "Release9", ""},
        {"another directory group-writable", [](const fs::path& p) { AddGroupWrite(p / "data"); }, "Release1", ""},
        {"program directory group-writable", [](const fs::path& p) { AddGroupWrite(p); }, "",
         "{p} (mode 0775, owner uid 0) can be changed by another account"},
        {"program directory nobody's", [](const fs::path& p) { ASSERT_TRUE(GiveToNobody(p.string())); }, "",
         "{p} (mode 0755, owner uid 65534) can be changed by another account"},
        {"jvm world-writable", [](const fs::path& p) { fs::permissions(p / "jvm", fs::perms::all); }, "",
         "{p}\\jvm (mode 0777, owner uid 0)"},
        {"jvm\\bin group-writable", [](const fs::path& p) { AddGroupWrite(p / "jvm" / "bin"); }, "",
         "{p}\\jvm\\bin (mode 0775, owner uid 0)"},
        {"hts nobody's", [](const fs::path& p) { ASSERT_TRUE(GiveToNobody((p / "hts").string())); }, "",
         "{p}\\hts (mode 0755, owner uid 65534)"},
        {"jvm a link", [](const fs::path& p) {
             // The real directory keeps its contents under another name, so only the link itself
             // can make the check fail.
             fs::rename(p / "jvm", p / "jvm-real");
             fs::create_symlink(p / "jvm-real", p / "jvm");
         },
         "", "{p}\\jvm is a symbolic link"},
        {"backup directory group-writable", [](const fs::path& p) { AddGroupWrite(p / "Release1"); }, "Release1",
         "{p}\\Release1 (mode 0775, owner uid 0)"},
        {"a directory above group-writable", [](const fs::path& p) { AddGroupWrite(p.parent_path()); }, "",
         "{p}/.., or a directory above it, can be changed by another account"},
        {"a sticky directory above", [](const fs::path& p) {
             // A world-writable parent with the sticky bit set is expected to pass, unlike a
             // merely group-writable one.
             fs::permissions(p.parent_path(), fs::perms::all | fs::perms::sticky_bit);
         },
         "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh tree, so permissions or links from an earlier case never carry
        // over.
        TempDir scene;
        const fs::path p = scene / "C" / "Corvan";
        for (const char* dir : {"jvm/bin", "hts", "Release1", "data"})
            fs::create_directories(p / dir);
        c.make(p);
        gState.programDir = p.string();
        boxes_.clear();
        // Only log text written after this offset is checked, so messages from earlier cases
        // cannot satisfy this one.
        const std::size_t logged = Log().size();
        std::string said = c.said;
        // "{p}/.." must be looked for first, since the plain "{p}" match would leave "/.." behind;
        // for a scene at /tmp/s, "{p}/.., or a directory above it" becomes "/tmp/s/C, or a
        // directory above it".
        if (std::size_t at = said.find("{p}/.."); at != std::string::npos)
            said.replace(at, 6, p.parent_path().string());
        else if ((at = said.find("{p}")) != std::string::npos)
            said.replace(at, 3, p.string());
        // A case is trusted exactly when it expects no message, so a message with a true result,
        // or no message with a false result, both fail here.
        EXPECT_EQ(InstallationDirectoriesTrusted(c.backupDir), said.empty());
        if (said.empty()) {
            EXPECT_TRUE(boxes_.empty());
            continue;
        }
        ASSERT_EQ(boxes_.size(), 1u);
        // Child directories are expected to be joined to the program path with a backslash, as in
        // "{p}\jvm\bin".
        EXPECT_THAT(boxes_[0].text, HasSubstr("The directory " + said));
        EXPECT_THAT(boxes_[0].text, HasSubstr("so nothing is changed"));
        EXPECT_EQ(boxes_[0].caption, "string 3");
        EXPECT_THAT(Log().substr(logged), HasSubstr("The directory " + said));
    }
}

// A program directory the run cannot find is left to the checks that say so.
TEST_F(DirectoryTrustTest, AnUnknownProgramDirectoryIsLeftToOtherChecks) {
    // An empty string, the literal text NULL and a path that does not exist are all passed as
    // trusted.
    for (const std::string& dir : std::vector<std::string>{"", "NULL", (dir_ / "nowhere").string()}) {
        SCOPED_TRACE(dir);
        gState.programDir = dir;
        EXPECT_TRUE(InstallationDirectoriesTrusted("Release1"));
    }
    EXPECT_TRUE(boxes_.empty());
    EXPECT_EQ(DirectoryTrustProblem((dir_ / "nowhere").string()), "");
    // The fixture's own tree, with default modes and root as owner, yields an empty problem
    // string.
    EXPECT_EQ(DirectoryTrustProblem(Program().string()), "");
}

}  // namespace

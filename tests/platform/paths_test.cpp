/*
 * Tests HostPath, which turns a Windows-style path (backslashes, drive letters, any case) into a
 * host path. It resolves each component against its directory's listing: the exact name if it
 * exists, else the only case-insensitive match, else the name as written. ReferenceSpelling
 * restates that rule without any cache. The tests check that cached listings follow changes made
 * through platform calls and changes made behind their back, that GetDirectoryCacheStats counts
 * the reads, that limits evict the least recently used listings, and that a forked child does not
 * disturb the parent.
 */
#include "platform/paths.h"

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/files.h"
#include "tests/support/test_support.h"

using namespace testing_support;

namespace {

struct PathCase {
    const char* name;
    std::string input;     // may hold {root} for the temporary directory
    std::string expected;  // relative to the temporary directory
};

// Replaces every occurrence of the six-character {root} placeholder.
std::string Expand(std::string text, const std::string& root) {
    for (std::size_t pos; (pos = text.find("{root}")) != std::string::npos;)
        text.replace(pos, 6, root);
    return text;
}

class HostPathTest : public ::testing::Test {
protected:
    // The three files in Sub differ only in case: "both" matches all three and none of them
    // exactly, so it must stay as written.
    void SetUp() override {
        // The product keeps its directories upper-cased; files vary.
        fs::create_directories(dir_ / "PROGRAM" / "Sub");
        WriteFile(dir_ / "PROGRAM" / "vstrings.dll", "x");
        WriteFile(dir_ / "PROGRAM" / "Sub" / "Both", "exact");
        WriteFile(dir_ / "PROGRAM" / "Sub" / "BOTH", "upper");
        WriteFile(dir_ / "PROGRAM" / "Sub" / "bOth", "mixed");
    }
    TempDir dir_;
};

TEST_F(HostPathTest, ResolvesEachComponentWithoutRegardToCase) {
    const std::string root = dir_.str();
    const PathCase cases[] = {
        {"backslashes", "{root}\\PROGRAM\\vstrings.dll", "/PROGRAM/vstrings.dll"},
        {"lower-case directory", "{root}/program/VSTRINGS.DLL", "/PROGRAM/vstrings.dll"},
        {"exact match wins", "{root}\\program\\sub\\Both", "/PROGRAM/Sub/Both"},
        {"several in other cases: none of them", "{root}\\program\\sub\\both", "/PROGRAM/Sub/both"},
        {"missing kept as written", "{root}\\Program\\NewDir\\new.TXT", "/PROGRAM/NewDir/new.TXT"},
        {"dot and doubled separators", "{root}\\.\\\\PROGRAM\\\\Sub\\", "/PROGRAM/Sub"},
        {"dot-dot goes up", "{root}\\PROGRAM\\Sub\\..\\vstrings.dll", "/PROGRAM/vstrings.dll"},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        // For example, "dot and doubled separators" drops ".", empty components and the trailing
        // separator, leaving root + "/PROGRAM/Sub".
        EXPECT_EQ(platform::HostPath(Expand(c.input, root)), root + c.expected);
    }
}

// A drive letter maps to UPVELOR_DRIVE_<letter>, whatever the letter's case; with no variable set,
// C: is "/" and "Etc" resolves to the existing "/etc"; a path without a drive starts at "/".
TEST_F(HostPathTest, DrivesMapToRootOrTheirVariable) {
    {
        ScopedEnv drive("UPVELOR_DRIVE_D", dir_.str());
        EXPECT_EQ(platform::HostPath("D:\\program\\VSTRINGS.dll"), dir_.str() + "/PROGRAM/vstrings.dll");
        EXPECT_EQ(platform::HostPath("d:/Program"), dir_.str() + "/PROGRAM");
    }
    ScopedEnv drive("UPVELOR_DRIVE_C", std::nullopt);
    EXPECT_EQ(platform::HostPath("C:\\"), "/");
    EXPECT_EQ(platform::HostPath("C:\\Etc"), "/etc");
    EXPECT_EQ(platform::HostPath("\\TEMP\\x"), platform::HostPath("/TEMP/x"));
}

TEST_F(HostPathTest, RelativePathsStartAtTheWorkingDirectory) {
    ScopedCwd cwd(dir_.path());
    EXPECT_EQ(platform::HostPath("program\\sub"), fs::current_path().string() + "/PROGRAM/Sub");
    EXPECT_EQ(platform::HostPath("."), fs::current_path().string());
}

// The rule without any cache: the exact name, else the directory's only
// name that matches without regard to case, else the name as given.
std::string ReferenceSpelling(const fs::path& dir, const std::string& name) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dir / name, ec)))
        return name;
    std::vector<std::string> matches;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        std::string n = entry.path().filename().string();
        if (platform::EqualsNoCase(n, name))
            matches.push_back(n);
    }
    return matches.size() == 1 ? matches.front() : name;
}

// Goes through the platform layer so that this process's own creation is what the cache must take
// in.
void Touch(const std::string& platformPath) {
    platform::File f = platform::File::Open(platformPath, platform::OpenMode::CreateTruncate);
    ASSERT_TRUE(f.IsOpen()) << platformPath;
}

// Another process, so that the change is made wholly outside this one.
void ShellBehindTheCache(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Each step builds on the previous state. Deleting BOTH leaves Both and bOth, two matches, so
// "both" stays as written. Renaming Both leaves only bOth for "BOTH". Removing bOth leaves no
// match. Finally Sub is renamed away and SUB is made in its place, so "sub" must now resolve to
// SUB.
TEST_F(HostPathTest, CachedListingsFollowEveryChange) {
    const std::string root = dir_.str();
    const std::string sub = root + "\\PROGRAM\\Sub\\";
    const fs::path subDir = dir_ / "PROGRAM" / "Sub";
    struct Step {
        const char* name;
        std::function<void()> change;
        std::string input;
        std::string expected;
    };
    const Step steps[] = {
        {"first lookup reads the directory", [] {}, "{root}\\program\\sub\\boTH", "/PROGRAM/Sub/boTH"},
        {"created by this run", [&] { Touch(sub + "NewFile.TXT"); }, "{root}\\program\\sub\\newfile.txt",
         "/PROGRAM/Sub/NewFile.TXT"},
        {"deleted by this run", [&] { ASSERT_TRUE(platform::DeleteFile(sub + "BOTH")); },
         "{root}\\program\\sub\\both", "/PROGRAM/Sub/both"},
        {"renamed by this run", [&] { ASSERT_TRUE(platform::MoveFile(sub + "Both", sub + "Moved.TXT")); },
         "{root}\\program\\sub\\BOTH", "/PROGRAM/Sub/bOth"},
        {"renamed in: found by its new name", [] {}, "{root}\\program\\sub\\MOVED.txt", "/PROGRAM/Sub/Moved.TXT"},
        {"created by another process", [&] { ShellBehindTheCache("touch '" + (subDir / "Other.DAT").string() + "'"); },
         "{root}\\program\\sub\\OTHER.dat", "/PROGRAM/Sub/Other.DAT"},
        {"deleted by another process", [&] { ShellBehindTheCache("rm '" + (subDir / "bOth").string() + "'"); },
         "{root}\\program\\sub\\both", "/PROGRAM/Sub/both"},
        {"two variants: exact wins", [&] { WriteFile(subDir / "abc", ""); WriteFile(subDir / "ABC", ""); },
         "{root}\\program\\sub\\abc", "/PROGRAM/Sub/abc"},
        {"two variants: neither is another spelling", [] {}, "{root}\\program\\sub\\aBc", "/PROGRAM/Sub/aBc"},
        {"directory made by this run, a file in it",
         [&] {
             ASSERT_TRUE(platform::CreateDirectory(root + "\\PROGRAM\\NEWDIR"));
             Touch(root + "\\PROGRAM\\NEWDIR\\x.txt");
         },
         "{root}\\program\\newdir\\X.TXT", "/PROGRAM/NEWDIR/x.txt"},
        {"directory removed, made again spelled otherwise",
         [&] {
             ASSERT_TRUE(platform::DeleteFile(root + "\\PROGRAM\\NEWDIR\\x.txt"));
             ASSERT_TRUE(platform::RemoveDirectory(root + "\\PROGRAM\\NEWDIR"));
             fs::create_directory(dir_ / "PROGRAM" / "NewDir");
         },
         "{root}\\program\\newdir\\x.txt", "/PROGRAM/NewDir/x.txt"},
        {"directory replaced under the same path",
         [&] {
             fs::rename(subDir, dir_ / "PROGRAM" / "Old");
             WriteFile(dir_ / "PROGRAM" / "SUB" / "both", "");
         },
         "{root}\\program\\sub\\BOTH", "/PROGRAM/SUB/both"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        EXPECT_EQ(platform::HostPath(Expand(step.input, root)), root + step.expected);
    }
}

TEST_F(HostPathTest, ManyNamesInOneDirectoryReadItOnce) {
    const std::string out = dir_.str() + "\\PROGRAM\\OUT";
    ASSERT_TRUE(platform::CreateDirectory(out));
    // Reads OUT's listing first, so that the 300 creations below must be applied to the cached
    // listing.
    platform::HostPath(out + "\\warm");
    const std::uint64_t before = platform::GetDirectoryCacheStats().listings;
    for (int i = 0; i < 300; ++i)
        Touch(out + "\\File" + std::to_string(i) + ".BIN");
    EXPECT_EQ(platform::HostPath(out + "\\FILE7.bin"), dir_.str() + "/PROGRAM/OUT/File7.BIN");
    // An unchanged count shows that no directory was read again for the lookup.
    EXPECT_EQ(platform::GetDirectoryCacheStats().listings, before);
}

// Random changes, ours and another's, in one directory of case variants,
// each followed by lookups checked against the rule applied afresh.
TEST_F(HostPathTest, AgreesWithAFreshLookupThroughRandomChanges) {
    const fs::path dir = dir_ / "PROGRAM" / "MIX";
    fs::create_directory(dir);
    const std::string platformDir = dir_.str() + "\\program\\mix\\";
    const std::vector<std::string> names = {"a", "A", "ab", "aB", "Ab", "AB", "b", "B", "d1", "D1"};
    // A fixed seed makes every failure reproducible.
    std::mt19937 rng(20240611);
    auto pick = [&] { return names[rng() % names.size()]; };
    for (int i = 0; i < 400; ++i) {
        std::string name = pick(), other = pick();
        std::error_code ec;
        // Cases 0 to 2 change the directory through the platform layer and cases 3 to 5 behind it;
        // their failures, such as a missing name, are ignored.
        switch (rng() % 6) {
        case 0: Touch(platformDir + name); break;
        case 1: (void)platform::DeleteFile(dir.string() + "/" + name); break;
        case 2: (void)platform::MoveFile(dir.string() + "/" + name, dir.string() + "/" + other); break;
        case 3: WriteFile(dir / name, ""); break;
        case 4: fs::remove(dir / name, ec); break;
        case 5: fs::rename(dir / name, dir / other, ec); break;
        }
        for (int q = 0; q < 3; ++q) {
            std::string query = pick();
            SCOPED_TRACE("step " + std::to_string(i) + ", looking up " + query);
            EXPECT_EQ(platform::HostPath(platformDir + query), (dir / ReferenceSpelling(dir, query)).string());
        }
    }
}

// Relative lookups from dir_ read only the root and one subdirectory, two listings at most. The
// root holds five names (PROGRAM, D1, D2, D3, BIG). With six names, root plus D1 is six; listing
// D2 evicts D1, so D1 is read again. BIG's 20 names exceed the bound and are never kept. Limits of
// zero keep nothing, so both lookups read two listings.
TEST_F(HostPathTest, LimitsEvictTheLeastRecentlyUsed) {
    for (const char* d : {"D1", "D2", "D3"})
        WriteFile(dir_ / d / "Name.TXT", "");
    for (int i = 0; i < 20; ++i)
        WriteFile(dir_ / "BIG" / ("f" + std::to_string(i)), "");
    ScopedCwd cwd(dir_.path());  // only the root and one directory below are read
    const std::string root = fs::current_path().string();
    struct Lookup {
        const char* query;
        const char* expected;
        int newListings;
    };
    struct Case {
        const char* name;
        std::size_t maxDirectories, maxNames;
        std::vector<Lookup> lookups;
    } cases[] = {
        {"two directories",
         2,
         1000,
         {{"d1\\name.txt", "/D1/Name.TXT", 2},
          {"d2\\name.txt", "/D2/Name.TXT", 1},  // D1 goes: the root was used since
          {"d2\\NAME.TXT", "/D2/Name.TXT", 0},
          {"d1\\name.txt", "/D1/Name.TXT", 1}}},
        {"six names",
         8,
         6,  // the root has five
         {{"d1\\name.txt", "/D1/Name.TXT", 2},
          {"d2\\name.txt", "/D2/Name.TXT", 1},
          {"d1\\name.txt", "/D1/Name.TXT", 1},
          {"big\\F7", "/BIG/f7", 1},  // beyond the bound: read at every lookup
          {"big\\F7", "/BIG/f7", 1}}},
        {"off", 0, 0, {{"d1\\name.txt", "/D1/Name.TXT", 2}, {"d1\\name.txt", "/D1/Name.TXT", 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::SetDirectoryCacheLimits(c.maxDirectories, c.maxNames);
        for (const Lookup& l : c.lookups) {
            SCOPED_TRACE(l.query);
            std::uint64_t before = platform::GetDirectoryCacheStats().listings;
            EXPECT_EQ(platform::HostPath(l.query), root + l.expected);
            platform::DirectoryCacheStats now = platform::GetDirectoryCacheStats();
            EXPECT_EQ(now.listings - before, static_cast<std::uint64_t>(l.newListings));
            EXPECT_LE(now.directories, c.maxDirectories);
            EXPECT_LE(now.names, c.maxNames);
        }
    }
    // Restores the default limits so that later tests run with the usual cache.
    platform::SetDirectoryCacheLimits(platform::kMaxCachedDirectories, platform::kMaxCachedNames);
}

// A child made by fork shares the notification queue: what it reads must
// not be lost to the parent.
TEST_F(HostPathTest, AForkedChildLeavesTheParentsChangesAlone) {
    const std::string sub = dir_.str() + "\\PROGRAM\\Sub\\";
    // The parent's Sub listing is cached before the fork, so the child's creation must still reach
    // it.
    platform::HostPath(sub + "both");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        platform::File f = platform::File::Open(sub + "Forked.TXT", platform::OpenMode::CreateTruncate);
        platform::HostPath(sub + "anything");
        _exit(f.IsOpen() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(platform::HostPath(sub + "FORKED.txt"), dir_.str() + "/PROGRAM/Sub/Forked.TXT");
}

// CompareNoCase returns -1, 0 or 1, and a string that is a prefix of another sorts first.
TEST(CompareNoCase, OrdersAsciiWithoutCase) {
    EXPECT_TRUE(platform::EqualsNoCase("PATCH.INI", "patch.ini"));
    EXPECT_FALSE(platform::EqualsNoCase("PATCH.INI", "patch.in"));
    EXPECT_EQ(platform::CompareNoCase("abc", "ABD"), -1);
    EXPECT_EQ(platform::CompareNoCase("B", "a"), 1);
    EXPECT_EQ(platform::CompareNoCase("ab", "AB"), 0);
    EXPECT_EQ(platform::CompareNoCase("ab", "ABC"), -1);
}

}  // namespace

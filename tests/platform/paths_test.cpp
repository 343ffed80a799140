#include "platform/paths.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

using namespace testing_support;

namespace {

struct PathCase {
    const char* name;
    std::string input;     // may hold {root} for the temporary directory
    std::string expected;  // relative to the temporary directory
};

std::string Expand(std::string text, const std::string& root) {
    for (std::size_t pos; (pos = text.find("{root}")) != std::string::npos;)
        text.replace(pos, 6, root);
    return text;
}

class HostPathTest : public ::testing::Test {
protected:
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
        {"first in byte order", "{root}\\program\\sub\\both", "/PROGRAM/Sub/BOTH"},
        {"missing kept as written", "{root}\\Program\\NewDir\\new.TXT", "/PROGRAM/NewDir/new.TXT"},
        {"dot and doubled separators", "{root}\\.\\\\PROGRAM\\\\Sub\\", "/PROGRAM/Sub"},
        {"dot-dot goes up", "{root}\\PROGRAM\\Sub\\..\\vstrings.dll", "/PROGRAM/vstrings.dll"},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::HostPath(Expand(c.input, root)), root + c.expected);
    }
}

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

TEST(CompareNoCase, OrdersAsciiWithoutCase) {
    EXPECT_TRUE(platform::EqualsNoCase("PATCH.INI", "patch.ini"));
    EXPECT_FALSE(platform::EqualsNoCase("PATCH.INI", "patch.in"));
    EXPECT_EQ(platform::CompareNoCase("abc", "ABD"), -1);
    EXPECT_EQ(platform::CompareNoCase("B", "a"), 1);
    EXPECT_EQ(platform::CompareNoCase("ab", "AB"), 0);
    EXPECT_EQ(platform::CompareNoCase("ab", "ABC"), -1);
}

}  // namespace

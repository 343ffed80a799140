/*
 * Tests the Win32-style profile (INI file) functions and ProfileEditor. It covers value and list
 * reads with their buffer-size and truncation rules, section reads, and writes that change only
 * the named lines. It also covers refusal of bad input and of files over the size, line-count and
 * line-length limits, syncing, and what a killed writer leaves. Most tests fill a 300-byte buffer
 * with kFill, pass a smaller size, and check both the bytes written and that nothing past them
 * changed. Failure paths come from replacing members of platform::Sys() with failing functions;
 * TearDown restores DefaultSyscalls. ProfileEditor is checked step by step against the same
 * function calls, and holds its changes until Commit.
 */
#include "platform/profile.h"

#include <cerrno>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/syscalls.h"
#include "tests/support/test_support.h"

using namespace testing_support;
using std::nullopt;

namespace {

// Stored as the last error in SetUp; a test that still finds it afterwards shows the calls left
// the last error untouched.
constexpr std::uint32_t kSentinel = 0xDEADBEEF;
// No expected output contains this byte, so any other byte found past the expected ones was
// written by the call.
constexpr char kFill = '\xcc';
// Larger than the largest size any case passes (260), so an overrun lands inside the string, where
// the checks can see it.
constexpr std::size_t kBufferSize = 300;

// The file of the published Win32 profile conformance cases.
const std::string kContent =
    "[section1]\r\nname1=val1\r\nname2=\"val2\"\r\nname3\r\nname4=a\r\n[section2]\r\n"
    "; a comment=not a key\r\n"
    "[ spaced ]\r\n  key  =  value with  blanks  \r\nsingle='x'\r\nlone=\"\r\nempty=\r\n";

class ProfileTest : public ::testing::Test {
protected:
    void SetUp() override { platform::SetLastError(kSentinel); }
    // Tests replace Sys() members to force failures. Restoring here keeps a hook from reaching the
    // next test, even when a case fails before its own restore.
    void TearDown() override { platform::Sys() = platform::DefaultSyscalls(); }
    std::string Ini(const std::string& name = "test.ini") const { return (dir_ / name).string(); }
    TempDir dir_;
};

// Replaces each NUL with the two characters \0 so compared buffers print readably in test
// messages; other bytes pass through unchanged.
std::string Hex(std::string_view bytes) {
    std::string out;
    for (char c : bytes)
        out += c == '\0' ? std::string("\\0") : std::string(1, c);
    return out;
}

TEST_F(ProfileTest, GetStringFollowsWin32) {
    WriteFile(dir_ / "test.ini", kContent);
    struct Case {
        const char* name;
        std::optional<std::string_view> section, key;
        std::string_view def;
        std::uint32_t size, result;
        std::string bytes;  // what the buffer starts with; the rest must keep the fill
    };
    using namespace std::string_literals;
    // Sizes count the final NUL. "val1" fits in 5 and returns 4; in 4 it is cut to "val" and
    // returns 3; size 1 holds only the NUL, and size 0 writes nothing. Lists also need room for
    // the extra NUL, so a cut list returns size - 2. The section names take 26 bytes: size 27
    // returns 25, and size 16 returns 14 with "secti" cut.
    const Case cases[] = {
        {"value", "section1", "name1", "default", 260, 4, "val1\0"s},
        {"value fits exactly", "section1", "name1", "default", 5, 4, "val1\0"s},
        {"value one short", "section1", "name1", "default", 4, 3, "val\0"s},
        {"one character, no room for it", "section1", "name4", "default", 1, 0, "\0"s},
        {"size 0 writes nothing", "section1", "name1", "default", 0, 0, ""},
        {"names ignore case", "SECTION1", "NaMe1", "default", 260, 4, "val1\0"s},
        {"blanks around names and values", " spaced ", " KEY ", "", 260, 18, "value with  blanks\0"s},
        {"double quotes removed", "section1", "name2", "default", 260, 4, "val2\0"s},
        {"single quotes removed too", "spaced", "single", "", 260, 1, "x\0"s},
        {"a lone quote stays", "spaced", "lone", "", 260, 1, "\"\0"s},
        {"empty value", "spaced", "empty", "default", 260, 0, "\0"s},
        {"key without '=' gives the default", "section1", "name3", "default", 260, 7, "default\0"s},
        {"missing key", "section1", "notakey", "default", 260, 7, "default\0"s},
        {"missing section", "notasection", "name1", "default", 260, 7, "default\0"s},
        {"comment is no key", "section2", "; a comment", "default", 260, 7, "default\0"s},
        {"empty section name", "", "name1", "default", 260, 7, "default\0"s},
        {"empty key name", "section1", "", "default", 260, 7, "default\0"s},
        // Trailing blanks of the default are cut, but never its first character.
        {"default trailing blanks", "section1", "x", "default  ", 260, 7, "default\0"s},
        {"default inner blank kept", "section1", "x", "one two  ", 260, 7, "one two\0"s},
        {"default all blanks", "section1", "x", "   ", 260, 1, " \0"s},
        {"default is unquoted as well", "section1", "x", "\"q\"", 260, 1, "q\0"s},
        {"default truncated", "section1", "x", "default", 4, 3, "def\0"s},
        // Lists: NUL-terminated names, an extra NUL at the end.
        {"section names", nullopt, "name1", "default", 260, 25, "section1\0section2\0spaced\0\0"s},
        {"section names, a byte to spare", nullopt, nullopt, "", 27, 25, "section1\0section2\0spaced\0\0"s},
        // An exact fit counts as truncated: size - 2.
        {"section names fit exactly", nullopt, nullopt, "", 26, 24, "section1\0section2\0spaced\0\0"s},
        {"section names one short", nullopt, nullopt, "", 25, 23, "section1\0section2\0space\0\0"s},
        {"section names cut in the last", nullopt, nullopt, "", 16, 14, "section1\0secti\0\0"s},
        {"section names in 2 bytes", nullopt, nullopt, "", 2, 0, "\0\0"s},
        {"section names in 1 byte", nullopt, nullopt, "", 1, 0, "\0"s},
        {"key names skip keys without '='", "section1", nullopt, "default", 260, 18, "name1\0name2\0name4\0\0"s},
        {"key names cut in the last", "section1", nullopt, "default", 16, 14, "name1\0name2\0na\0\0"s},
        {"no key names: the default", "section2", nullopt, "default", 260, 7, "default\0"s},
        {"missing section, no key: the default", "nosuch", nullopt, "default  ", 260, 7, "default\0"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string buffer(kBufferSize, kFill);
        // A nullopt section asks for the list of section names; a section with a nullopt key asks
        // for that section's key names.
        std::uint32_t n = platform::GetPrivateProfileString(c.section, c.key, c.def, buffer.data(), c.size, Ini());
        EXPECT_EQ(n, c.result);
        // Only the expected prefix is compared here; the next check covers the rest of the buffer.
        EXPECT_EQ(Hex(buffer.substr(0, c.bytes.size())), Hex(c.bytes));
        EXPECT_EQ(buffer.find_first_not_of(kFill, c.bytes.size()), std::string::npos) << "written past the result";
    }
    // None of these reads of an existing file sets the last error.
    EXPECT_EQ(platform::GetLastError(), kSentinel);
}

TEST_F(ProfileTest, AMissingFileGivesTheDefaultAsGiven) {
    using namespace std::string_literals;
    // Runs once for a value read and once for a section-name list.
    for (std::optional<std::string_view> section : {std::optional<std::string_view>("s"), std::optional<std::string_view>()}) {
        SCOPED_TRACE(section ? "value" : "section names");
        std::string buffer(kBufferSize, kFill);
        // No file: the default is copied as it is, quotes and all (trailing blanks still go).
        EXPECT_EQ(platform::GetPrivateProfileString(section, "k", "\"d\"  ", buffer.data(), 260, Ini("none.ini")), 3u);
        EXPECT_EQ(Hex(buffer.substr(0, 4)), Hex("\"d\"\0"s));
        // A missing file sets ERR_FILE_NOT_FOUND while still returning the default.
        EXPECT_EQ(platform::GetLastError(), platform::ERR_FILE_NOT_FOUND);
    }
    // GetProfileString returns the value as a string, here the default for a missing file.
    EXPECT_EQ(platform::GetProfileString("s", "k", "fallback", Ini("none.ini")), "fallback");
}

TEST_F(ProfileTest, EveryLineEndReads) {
    for (const char* eol : {"\r\n", "\n", "\r"}) {
        SCOPED_TRACE(Hex(eol) == "\r\n" ? "CRLF" : std::string(eol) == "\n" ? "LF" : "CR");
        // The last line has no line end, so the check after the write also shows that one is
        // added.
        std::string text = std::string("[a]") + eol + "k1=v1" + eol + "k2 = v2" + eol + "[b]" + eol + "k1=w";
        WriteFile(dir_ / "eol.ini", text);
        EXPECT_EQ(platform::GetProfileString("a", "k1", "", Ini("eol.ini")), "v1");
        EXPECT_EQ(platform::GetProfileString("a", "k2", "", Ini("eol.ini")), "v2");
        EXPECT_EQ(platform::GetProfileString("b", "k1", "", Ini("eol.ini")), "w");
        // A rewrite keeps the file's own line end.
        ASSERT_TRUE(platform::WritePrivateProfileString("a", "k3", "v3", Ini("eol.ini")));
        // k3 lands after k2, the last line of [a], and the final line, which had no line end,
        // gains one.
        EXPECT_EQ(ReadFile(dir_ / "eol.ini"), std::string("[a]") + eol + "k1=v1" + eol + "k2 = v2" + eol + "k3=v3" +
                                                  eol + "[b]" + eol + "k1=w" + eol);
    }
}

// Pairs come back as written in the file, with quotes kept and a line without '=' included, but
// with the blanks around them trimmed and comments left out.
TEST_F(ProfileTest, GetSectionListsPairsAsWritten) {
    WriteFile(dir_ / "test.ini", kContent);
    struct Case {
        const char* name;
        const char* section;
        std::uint32_t size, result;
        std::string bytes;
    };
    using namespace std::string_literals;
    const std::string all = "name1=val1\0name2=\"val2\"\0name3\0name4=a\0\0"s;  // 38 + the final NUL
    // The size rules match the lists. 40 holds the 38 bytes plus two NULs and returns 38; an exact
    // 39 counts as cut and returns 37; 20 cuts inside name2's pair and returns 18.
    const Case cases[] = {
        {"all", "section1", 260, 38, all},
        {"a byte to spare", "SECTION1", 40, 38, all},
        {"fits exactly", "section1", 39, 37, all},
        {"cut inside a pair", "section1", 20, 18, "name1=val1\0name2=\"\0\0"s},
        {"blanks trimmed, comments left out", "spaced", 260, 48,
         "key=value with  blanks\0single='x'\0lone=\"\0empty=\0\0"s},
        {"section without lines", "section2", 260, 0, "\0\0"s},
        {"missing section", "nosuch", 260, 0, "\0\0"s},
        {"size 1", "section1", 1, 0, "\0"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string buffer(kBufferSize, kFill);
        EXPECT_EQ(platform::GetPrivateProfileSection(c.section, buffer.data(), c.size, Ini()), c.result);
        EXPECT_EQ(Hex(buffer.substr(0, c.bytes.size())), Hex(c.bytes));
        EXPECT_EQ(buffer.find_first_not_of(kFill, c.bytes.size()), std::string::npos) << "written past the result";
    }
}

TEST_F(ProfileTest, WritesChangeOnlyWhatTheyName) {
    // A new file is created with CRLF; a quoted value reads back without quotes.
    ASSERT_TRUE(platform::WritePrivateProfileString("HOTFIXES", "Label001", "\"Release 11|June 03, 2024\"", Ini("new.ini")));
    // The new file holds the value with its quotes; only the read removes them.
    EXPECT_EQ(ReadFile(dir_ / "new.ini"), "[HOTFIXES]\r\nLabel001=\"Release 11|June 03, 2024\"\r\n");
    EXPECT_EQ(platform::GetProfileString("hotfixes", "LABEL001", "DEFAULT", Ini("new.ini")), "Release 11|June 03, 2024");

    // Uses LF line ends, a comment before the first section, and two sections whose names differ
    // only in case.
    WriteFile(dir_ / "p.ini", "; keep me\n[Velor]\nDirectory = C:\\DATA\n\n[Other]\nx=1\n[velor]\nLater=dup\n");
    // Set so the check after the steps can show that the permissions carry over to the rewritten
    // file.
    fs::permissions(dir_ / "p.ini", fs::perms::owner_read | fs::perms::owner_write);
    struct Step {
        const char* name;
        const char* section;
        std::optional<std::string_view> key, value;
        std::string after;
    };
    // A value's leading blanks are dropped, and a rewritten line loses the blanks around '=' but
    // keeps the key's spelling. A new key goes before the blank line that ends its section. Only
    // the first of the two same-named sections receives keys, while deleting that name removes
    // both sections and all their lines, the blank one included.
    const Step steps[] = {
        {"new key goes after the section's last line", "VELOR", "CFP_LP_CURRENT", "  Release 2",
         "; keep me\n[Velor]\nDirectory = C:\\DATA\nCFP_LP_CURRENT=Release 2\n\n[Other]\nx=1\n[velor]\nLater=dup\n"},
        {"existing key keeps its spelling", "velor", "directory", "D:\\DATA",
         "; keep me\n[Velor]\nDirectory=D:\\DATA\nCFP_LP_CURRENT=Release 2\n\n[Other]\nx=1\n[velor]\nLater=dup\n"},
        {"new section at the end", "New", "k", "v",
         "; keep me\n[Velor]\nDirectory=D:\\DATA\nCFP_LP_CURRENT=Release 2\n\n[Other]\nx=1\n[velor]\nLater=dup\n[New]\nk=v\n"},
        {"missing value deletes the key", "Other", "X", nullopt,
         "; keep me\n[Velor]\nDirectory=D:\\DATA\nCFP_LP_CURRENT=Release 2\n\n[Other]\n[velor]\nLater=dup\n[New]\nk=v\n"},
        {"missing key deletes every section of the name", "VELOR", nullopt, nullopt,
         "; keep me\n[Other]\n[New]\nk=v\n"},
        {"deleting what is not there", "Nothing", "k", nullopt, "; keep me\n[Other]\n[New]\nk=v\n"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_TRUE(platform::WritePrivateProfileString(s.section, s.key, s.value, Ini("p.ini")));
        EXPECT_EQ(ReadFile(dir_ / "p.ini"), s.after);
    }
    // Permissions survive the replacement; no temporary file is left behind.
    EXPECT_EQ(fs::status(dir_ / "p.ini").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // dir_ holds only new.ini and p.ini.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 2);

    // A write that changes nothing leaves the file alone.
    struct stat before, after;
    // An unchanged inode afterwards means the file was not replaced. " v" trims to the existing
    // value of k, and deleting a section from a missing file has nothing to do.
    ASSERT_EQ(stat(Ini("p.ini").c_str(), &before), 0);
    EXPECT_TRUE(platform::WritePrivateProfileString("new", "K", " v", Ini("p.ini")));
    EXPECT_TRUE(platform::WritePrivateProfileString("none", nullopt, nullopt, Ini("absent.ini")));
    ASSERT_EQ(stat(Ini("p.ini").c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_FALSE(fs::exists(dir_ / "absent.ini"));
}

TEST_F(ProfileTest, WriteSectionReplacesItsLines) {
    using namespace std::string_literals;
    WriteFile(dir_ / "p.ini", "[\"R1\"]\r\nFile001=a.dll\r\n;note\r\n\r\n[X]\r\ny=1\r\n[\"r1\"]\r\nFile002=b.dll\r\n");
    // The quoted section name matches as written and without regard to case. The first section
    // gets the trimmed pairs; the pair without '=' and the old comment are dropped, and the blank
    // line stays. The later ["r1"] section is emptied down to its header.
    ASSERT_TRUE(platform::WritePrivateProfileSection("\"R1\"", "File001=c.dll\0 Checksum001 = 0x1f\0no equals\0\0"s, Ini("p.ini")));
    EXPECT_EQ(ReadFile(dir_ / "p.ini"), "[\"R1\"]\r\nFile001=c.dll\r\nChecksum001=0x1f\r\n\r\n[X]\r\ny=1\r\n[\"r1\"]\r\n");
    // An empty list empties the section, or creates it.
    ASSERT_TRUE(platform::WritePrivateProfileSection("x", ""s, Ini("p.ini")));
    ASSERT_TRUE(platform::WritePrivateProfileSection("FIXPACKS", "\0"s, Ini("p.ini")));
    EXPECT_EQ(ReadFile(dir_ / "p.ini"), "[\"R1\"]\r\nFile001=c.dll\r\nChecksum001=0x1f\r\n\r\n[X]\r\n[\"r1\"]\r\n[FIXPACKS]\r\n");
    // A missing file is created with CRLF line ends.
    ASSERT_TRUE(platform::WritePrivateProfileSection("HOTFIXES", ""s, Ini("created.ini")));
    EXPECT_EQ(ReadFile(dir_ / "created.ini"), "[HOTFIXES]\r\n");
}

TEST_F(ProfileTest, BadWritesFailAndLeaveTheFile) {
    const std::string original = "[a]\r\nk=v\r\n";
    WriteFile(dir_ / "p.ini", original);
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::function<bool()> write;
        std::uint32_t error;
    };
    // Each case must fail with its error, leave p.ini byte for byte as it was, and leave no second
    // file in dir_. The missing-directory case uses a backslash path under a directory that does
    // not exist.
    const Case cases[] = {
        {"line break in a value", [&] { return platform::WritePrivateProfileString("a", "k", "x\r\n[b]", Ini("p.ini")); },
         platform::ERR_INVALID_PARAMETER},
        {"'=' in a key", [&] { return platform::WritePrivateProfileString("a", "k=x", "v", Ini("p.ini")); },
         platform::ERR_INVALID_PARAMETER},
        {"']' in a section", [&] { return platform::WritePrivateProfileString("a]", "k", "v", Ini("p.ini")); },
         platform::ERR_INVALID_PARAMETER},
        {"empty section", [&] { return platform::WritePrivateProfileString(" ", "k", "v", Ini("p.ini")); },
         platform::ERR_INVALID_PARAMETER},
        {"line break in a pair", [&] { return platform::WritePrivateProfileSection("a", "k=1\n[b]\0\0"s, Ini("p.ini")); },
         platform::ERR_INVALID_PARAMETER},
        {"missing directory", [&] { return platform::WritePrivateProfileString("a", "k", "v", Ini("no\\p.ini")); },
         platform::ERR_PATH_NOT_FOUND},
        {"a directory as the file", [&] { return platform::WritePrivateProfileString("a", "k", "v", dir_.str()); },
         platform::ERR_ACCESS_DENIED},
        {"disk full", [&] {
             // Every write fails with ENOSPC, which must map to ERR_DISK_FULL. The hook is
             // restored before the lambda returns, so later cases write normally.
             platform::Sys().write = [](int, const void*, size_t) -> ssize_t {
                 errno = ENOSPC;
                 return -1;
             };
             bool ok = platform::WritePrivateProfileString("a", "k", "new", Ini("p.ini"));
             platform::Sys() = platform::DefaultSyscalls();
             return ok;
         },
         platform::ERR_DISK_FULL},
        {"rename refused", [&] {
             // With the rename refused, the old content must stay and no extra file may remain, as
             // the loop checks.
             platform::Sys().renameat = [](int, const char*, int, const char*) -> int {
                 errno = EACCES;
                 return -1;
             };
             bool ok = platform::WritePrivateProfileSection("a", "k=new\0"s, Ini("p.ini"));
             platform::Sys() = platform::DefaultSyscalls();
             return ok;
         },
         platform::ERR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::SetLastError(kSentinel);
        EXPECT_FALSE(c.write());
        EXPECT_EQ(platform::GetLastError(), c.error);
        EXPECT_EQ(ReadFile(dir_ / "p.ini"), original);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1) << "temporary file left";
    }
}

// Files over the limits are refused as a whole, by reads and by writes,
// with a last error and a text for the log; a missing file is no problem.
TEST_F(ProfileTest, FilesOverTheLimitsAreRefused) {
    // One character past the limit: "k=" plus kMaxProfileLineLength - 1 characters is
    // kMaxProfileLineLength + 1 long.
    const std::string longLine = "k=" + std::string(platform::kMaxProfileLineLength - 1, 'v');
    std::string manyLines = "[a]\nk=v\n";
    // Padding with newlines gives about twice kMaxProfileLines lines, nearly all of them empty.
    manyLines.resize(2 * platform::kMaxProfileLines + 2, '\n');
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::uint32_t error;
        std::string problem;  // after "<file>: "
    };
    const Case cases[] = {
        {"too large (sparse)", [](const fs::path& p) {
             WriteFile(p, "[a]\r\nk=v\r\n");
             // resize_file grows the file past kMaxProfileSize without writing the bytes.
             fs::resize_file(p, platform::kMaxProfileSize + 1);
         },
         platform::ERR_FILE_TOO_LARGE, "larger than 16777216 bytes"},
        {"too many lines", [&](const fs::path& p) { WriteFile(p, manyLines); }, platform::ERR_FILE_TOO_LARGE,
         "more than 262144 lines"},
        {"a line too long", [&](const fs::path& p) { WriteFile(p, "[a]\r\n" + longLine + "\r\n"); },
         platform::ERR_INVALID_DATA, "line 2 is longer than 65536 characters"},
        {"a directory", [](const fs::path& p) { fs::create_directory(p); }, platform::ERR_ACCESS_DENIED,
         "cannot be read (5)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir_ / c.name;
        c.make(file);
        // A directory has no size to compare, so 0 skips the size check below.
        const std::uintmax_t sizeBefore = fs::is_regular_file(file) ? fs::file_size(file) : 0;
        platform::SetLastError(kSentinel);
        // A refused file reads as if the key were missing: the default comes back, but with the
        // refusal's error and problem text.
        EXPECT_EQ(platform::GetProfileString("a", "k", "def", file.string()), "def");
        EXPECT_EQ(platform::GetLastError(), c.error);
        EXPECT_EQ(platform::ProfileFileProblem(), file.string() + ": " + c.problem);
        char buffer[8] = "xxxxxxx";
        // Section reads are refused too and write the empty list's two NULs.
        EXPECT_EQ(platform::GetPrivateProfileSection("a", buffer, sizeof buffer, file.string()), 0u);
        EXPECT_EQ(std::string(buffer, 2), std::string(2, '\0'));
        platform::SetLastError(kSentinel);
        // Writes are refused before anything in the file changes.
        EXPECT_FALSE(platform::WritePrivateProfileString("a", "k", "w", file.string()));
        EXPECT_EQ(platform::GetLastError(), c.error);
        EXPECT_EQ(platform::ProfileFileProblem(), file.string() + ": " + c.problem);
        if (sizeBefore) {
            EXPECT_EQ(fs::file_size(file), sizeBefore) << "a refused file is left as it was";
        }
    }
    // A good call clears the problem; a missing file is none.
    EXPECT_EQ(platform::GetProfileString("a", "k", "def", Ini("absent.ini")), "def");
    EXPECT_EQ(platform::ProfileFileProblem(), "");
}

TEST_F(ProfileTest, AWriteThatWouldBreakALimitIsRefused) {
    WriteFile(dir_ / "p.ini", "[a]\r\nk=v\r\n");
    // The line k= plus this value would be two characters over the limit.
    const std::string tooLong(platform::kMaxProfileLineLength, 'v');
    EXPECT_FALSE(platform::WritePrivateProfileString("a", "k", tooLong, Ini("p.ini")));
    EXPECT_EQ(platform::GetLastError(), platform::ERR_INVALID_DATA);
    EXPECT_EQ(platform::ProfileFileProblem(), Ini("p.ini") + ": would have a line longer than 65536 characters");
    // One character less fits, and reads back whole.
    ASSERT_TRUE(platform::WritePrivateProfileString("a", "k", tooLong.substr(2), Ini("p.ini")));
    // The line "k=" plus kMaxProfileLineLength - 2 characters is exactly at the limit. The read
    // passes kMaxProfileLineLength as its size, which holds that value and its NUL.
    EXPECT_EQ(platform::GetProfileString("a", "k", "", Ini("p.ini"), platform::kMaxProfileLineLength).size(),
              tooLong.size() - 2);
    EXPECT_EQ(platform::ProfileFileProblem(), "");
}

// Builds the text WritePrivateProfileSection gives a fresh file.
std::string BigSection(char fill, std::string* pairs) {
    std::string text = "[big]\r\n";
    pairs->clear();
    // 2000 lines of 45 to 48 characters plus CRLF, roughly 100 KB, so a kill can land while the
    // file is being written. pairs gets the same lines in WritePrivateProfileSection's form: a NUL
    // after each, and one more at the end.
    for (int i = 0; i < 2000; ++i) {
        std::string pair = "Key" + std::to_string(i) + "=" + std::string(40, fill);
        text += pair + "\r\n";
        *pairs += pair + '\0';
    }
    *pairs += '\0';
    return text;
}

// The product syncs every profile it writes, the file and its directory;
// only the fuzz build leaves that out.
TEST_F(ProfileTest, AWriteIsSyncedToDisk) {
    // The hook is a capture-less lambda, so the count lives in a static. It is zeroed here because
    // the static keeps its value across runs of the test.
    static int syncs;
    syncs = 0;
    platform::Sys().fsync = [](int fd) {
        ++syncs;
        return platform::DefaultSyscalls().fsync(fd);
    };
    ASSERT_TRUE(platform::WritePrivateProfileString("s", "k", "v", Ini()));
    // One write must call fsync exactly twice; TearDown puts the real fsync back.
    EXPECT_EQ(syncs, 2);
}

TEST_F(ProfileTest, AKilledWriterLeavesTheOldOrTheNewFile) {
    std::string pairsA, pairsB;
    const std::string textA = BigSection('a', &pairsA), textB = BigSection('b', &pairsB);
    const std::string original = "[big]\r\nold=1\r\n";
    // Six rounds with a growing delay before the kill: 10, 35, 60, 85, 110 and 135 ms.
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        // Each round starts again from the small original file.
        WriteFile(dir_ / "big.ini", original);
        int written[2];
        ASSERT_EQ(pipe(written), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(written[0]);
            // The child writes the A and B pairs in turn until it is killed. After its first
            // write, it sends one byte so the parent knows a write has finished.
            for (int i = 0;; ++i) {
                (void)platform::WritePrivateProfileSection("big", i % 2 ? pairsB : pairsA, Ini("big.ini"));
                if (i == 0 && write(written[1], "w", 1) != 1)
                    _exit(1);
            }
        }
        close(written[1]);
        // Later rounds kill a writer that has finished a write (told through
        // the pipe, since a slow disk can take any time); the first rounds
        // may kill it before.
        char done = 0;
        if (round > 2) {
            // Blocks until the first write is done.
            ASSERT_EQ(read(written[0], &done, 1), 1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10 + 25 * round));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        close(written[0]);
        ASSERT_TRUE(WIFSIGNALED(status));
        std::string text = ReadFile(dir_ / "big.ini");
        // Only a whole file is allowed: the original, A or B, never part of one over another.
        EXPECT_TRUE(text == original || text == textA || text == textB) << "a mix of " << text.size() << " bytes";
        if (round > 2) {
            EXPECT_NE(text, original) << "the writer never finished a write";
        }
        // The reader agrees with what is there.
        std::string first = platform::GetProfileString("big", "Key0", "none", Ini("big.ini"));
        // The original has no Key0, so it reads as "none"; A and B give 40 a's or 40 b's.
        EXPECT_TRUE(first == "none" || first == std::string(40, 'a') || first == std::string(40, 'b'));
    }
}

}  // namespace

// The editor gives what the same calls of the functions give, step by step,
// on a file with repeated sections, comments and blank lines: its indexes
// follow inserts, deletes and rewritten sections.
TEST_F(ProfileTest, TheEditorMatchesTheFunctions) {
    using namespace std::string_literals;
    // LF line ends, a comment at the head, blank lines inside [A], and the name A repeated as [A]
    // and [a].
    const std::string start = "; head\n[A]\nk1=1\n\nk2 = 2\n\n[b]\nx=1\n[a]\nk1=dup\n[C]\n";
    WriteFile(dir_ / "f.ini", start);
    WriteFile(dir_ / "e.ini", start);
    // The editor works on e.ini while the functions change f.ini, both from the same start.
    platform::ProfileEditor editor(Ini("e.ini"));
    struct Step {
        const char* name;
        const char* section;
        std::optional<std::string_view> key, value;
        std::optional<std::string> pairs;  // a section write instead
    };
    // Deleting k1 and then writing k2 check that the editor's indexes shift when a line is
    // removed. The section rewrite hits the repeated A name, and "B" deletes [b] though the file
    // writes it in lower case.
    const Step steps[] = {
        {"new key after the last line", "a", "k3", "3", nullopt},
        {"existing key", "A", "K1", "one", nullopt},
        {"delete a key before others", "a", "k1", nullopt, nullopt},
        {"key after a delete", "a", "k2", "two", nullopt},
        {"new section", "D", "d1", "\"quoted\"", nullopt},
        {"rewrite a repeated section", "A", nullopt, nullopt, "n1=x\0n2=y\0\0"s},
        {"key in the rewritten section", "a", "n2", "z", nullopt},
        {"new key after a rewrite", "a", "n3", "w", nullopt},
        {"delete every section of a name", "B", nullopt, nullopt, nullopt},
        {"recreate it", "b", "x", "2", nullopt},
        {"rewrite a missing section", "E", nullopt, nullopt, "e=1\0\0"s},
    };
    // The probes cover every key a step touches, plus a missing key in [C] that must give the
    // default in both.
    const char* probes[][2] = {{"A", "k1"}, {"a", "k2"}, {"a", "k3"}, {"a", "n2"}, {"a", "n3"},
                               {"b", "x"},  {"D", "d1"}, {"E", "e"},  {"C", "none"}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.pairs) {
            ASSERT_TRUE(platform::WritePrivateProfileSection(s.section, *s.pairs, Ini("f.ini")));
            ASSERT_TRUE(editor.WriteSection(s.section, *s.pairs));
        } else {
            ASSERT_TRUE(platform::WritePrivateProfileString(s.section, s.key, s.value, Ini("f.ini")));
            ASSERT_TRUE(editor.Write(s.section, s.key, s.value));
        }
        for (const auto& probe : probes)
            EXPECT_EQ(editor.Get(probe[0], probe[1], "DEFAULT"), platform::GetProfileString(probe[0], probe[1], "DEFAULT", Ini("f.ini")))
                << probe[0] << "/" << probe[1];
        // Both buffers start with the same fill, so the whole-buffer comparisons below also show
        // that neither call wrote past its result.
        std::string mine(kBufferSize, kFill), theirs(kBufferSize, kFill);
        EXPECT_EQ(editor.GetSection("a", mine.data(), 260), platform::GetPrivateProfileSection("a", theirs.data(), 260, Ini("f.ini")));
        EXPECT_EQ(Hex(mine), Hex(theirs));
        EXPECT_EQ(editor.GetString(nullopt, nullopt, "", mine.data(), 260),
                  platform::GetPrivateProfileString(nullopt, nullopt, "", theirs.data(), 260, Ini("f.ini")));
        EXPECT_EQ(Hex(mine), Hex(theirs));
        EXPECT_EQ(ReadFile(dir_ / "e.ini"), start) << "nothing reaches the file before Commit";
    }
    ASSERT_TRUE(editor.Commit());
    EXPECT_EQ(ReadFile(dir_ / "e.ini"), ReadFile(dir_ / "f.ini"));
    // A second commit with nothing new leaves the file alone.
    struct stat before, after;
    ASSERT_EQ(stat(Ini("e.ini").c_str(), &before), 0);
    EXPECT_TRUE(editor.Commit());
    ASSERT_EQ(stat(Ini("e.ini").c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(ProfileTest, TheEditorOnAMissingFile) {
    platform::ProfileEditor editor(Ini("new.ini"));
    // As for the functions: the default as given, and ERR_FILE_NOT_FOUND.
    EXPECT_EQ(editor.Get("s", "k", "\"d\""), "\"d\"");
    EXPECT_EQ(platform::GetLastError(), platform::ERR_FILE_NOT_FOUND);
    platform::SetLastError(kSentinel);
    // Deleting a key in a missing file succeeds and leaves the last error alone.
    EXPECT_TRUE(editor.Write("s", "k", nullopt));
    EXPECT_EQ(platform::GetLastError(), kSentinel);
    EXPECT_TRUE(editor.Commit());
    EXPECT_FALSE(fs::exists(dir_ / "new.ini")) << "a change that changed nothing creates no file";
    // Once something is written the file exists for reads: the default is unquoted.
    EXPECT_TRUE(editor.WriteSection("HOTFIXES", ""));
    EXPECT_EQ(editor.Get("s", "k", "\"d\""), "d");
    EXPECT_TRUE(editor.Commit());
    // Commit writes the created section with CRLF, as the functions do for a new file.
    EXPECT_EQ(ReadFile(dir_ / "new.ini"), "[HOTFIXES]\r\n");
}

// One refused change spoils the editor: Commit fails with the first
// refusal's error and problem, and the file keeps its old content.
TEST_F(ProfileTest, ARefusedChangeSpoilsTheCommit) {
    const std::string original = "[a]\r\nk=v\r\n";
    // The second line of this file is over the length limit, so the editor is spoiled before any
    // change is made.
    const std::string longLine = "[a]\r\nk=" + std::string(platform::kMaxProfileLineLength, 'v') + "\r\n";
    struct Case {
        const char* name;
        std::string content;
        std::function<bool(platform::ProfileEditor&)> change;
        std::uint32_t error;
        std::string problem;  // after "<file>: ", or "" for none
    };
    // The first two cases refuse input with ERR_INVALID_PARAMETER and give no problem text; the
    // last two give ERR_INVALID_DATA with a line-length problem.
    const Case cases[] = {
        {"invalid value", original, [](auto& e) { return e.Write("a", "k", "x\ny"); }, platform::ERR_INVALID_PARAMETER, ""},
        {"invalid pair", original, [](auto& e) { return e.WriteSection("a", std::string_view("k=\r\0", 4)); },
         platform::ERR_INVALID_PARAMETER, ""},
        {"line too long", original,
         [](auto& e) { return e.Write("a", "k", std::string(platform::kMaxProfileLineLength, 'v')); },
         platform::ERR_INVALID_DATA, "would have a line longer than 65536 characters"},
        {"file over a limit", longLine, [](auto& e) { return e.Write("a", "x", "1"); }, platform::ERR_INVALID_DATA,
         "line 2 is longer than 65536 characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir_ / "p.ini", c.content);
        platform::ProfileEditor editor(Ini("p.ini"));
        // In the over-limit file even the first write is refused, so this check accepts a failure
        // there.
        EXPECT_TRUE(editor.Write("a", "before", "1") || c.content != original);
        EXPECT_FALSE(c.change(editor));
        EXPECT_TRUE(editor.Write("a", "after", "2") || c.content != original) << "later changes still answer";
        // A pair ending in a line break is refused as well, but Commit must still report the first
        // refusal.
        EXPECT_FALSE(editor.WriteSection("a", "z=\n")) << "a second refusal";
        platform::SetLastError(kSentinel);
        EXPECT_FALSE(editor.Commit());
        EXPECT_EQ(platform::GetLastError(), c.error);
        EXPECT_EQ(platform::ProfileFileProblem(), c.problem.empty() ? "" : Ini("p.ini") + ": " + c.problem);
        // Whatever the case, the file keeps its content.
        EXPECT_EQ(ReadFile(dir_ / "p.ini"), c.content);
    }
}

TEST_F(ProfileTest, AFailedCommitLeavesTheFile) {
    WriteFile(dir_ / "p.ini", "[a]\r\nk=v\r\n");
    platform::ProfileEditor editor(Ini("p.ini"));
    EXPECT_TRUE(editor.Write("a", "k", "new"));
    // From here every write fails with ENOSPC.
    platform::Sys().write = [](int, const void*, size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    EXPECT_FALSE(editor.Commit());
    // Restored before the retry below, which must succeed.
    platform::Sys() = platform::DefaultSyscalls();
    EXPECT_EQ(platform::GetLastError(), platform::ERR_DISK_FULL);
    // The problem text names the file and the step that failed.
    EXPECT_EQ(platform::ProfileFileProblem(), Ini("p.ini") + ": cannot be written (112)");
    EXPECT_EQ(ReadFile(dir_ / "p.ini"), "[a]\r\nk=v\r\n");
    // The change is still held: a later commit can write it.
    EXPECT_TRUE(editor.Commit());
    // The held change reaches the file on the second Commit.
    EXPECT_EQ(ReadFile(dir_ / "p.ini"), "[a]\r\nk=new\r\n");
}

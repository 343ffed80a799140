/*
 * Exercises the platform registry layer, which serves Win32-style calls (open a key, read a
 * string, list subkeys, query key info) from a .reg export file named by the UPVELOR_REGISTRY
 * environment variable. The fixture makes a temporary directory and points that variable at
 * registry.reg inside it. Each test writes or rewrites the file and expects the very next platform
 * call to see the new contents. Query and Subkeys wrap the open-then-read sequence, so table rows
 * can compare one string per case. RegistryFileProblem is checked after a load to pin the exact
 * diagnostic for malformed or oversized files.
 */
#include "platform/registry.h"

#include <cstdio>
#include <functional>
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "tests/support/test_support.h"

using namespace testing_support;

namespace {

// Write puts this header line and a blank line before every body. A file without a recognized
// header line reads as an empty registry (see AnUnusableFileIsAnEmptyRegistry), so every fixture
// body depends on it.
constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00\r\n\r\n";

class RegistryTest : public ::testing::Test {
protected:
    // dir_ is declared before env_, so it is constructed first and its path is ready when env_ is
    // initialised here. Reordering the two fields would read an unconstructed TempDir. Destruction
    // runs in reverse, so the variable is restored before the directory goes.
    RegistryTest() : env_("UPVELOR_REGISTRY", (dir_ / "registry.reg").string()) {}
    void Write(const std::string& body) { WriteFile(dir_ / "registry.reg", std::string(kHeader) + body); }
    // This keeps what is already there and adds text at the end, as an appended import would.
    void Append(const std::string& more) { WriteFile(dir_ / "registry.reg", ReadFile(dir_ / "registry.reg") + more); }

    // The string value, or "<error N>" when the query fails.
    static std::string Query(std::string_view keyPath, std::string_view name) {
        platform::RegKey key;
        // A failed open gives its own text, so rows can tell a missing key from a missing value.
        // The tables expect code 2 for both.
        if (std::uint32_t rc = platform::RegOpenKey(keyPath, &key); rc != platform::ERR_SUCCESS)
            return "<key error " + std::to_string(rc) + ">";
        std::string value;
        // 4096 bytes is far more than any string in these files. No row here should reach
        // ERR_MORE_DATA through this helper.
        std::uint32_t size = 4096;
        if (std::uint32_t rc = platform::RegQueryString(key, name, &value, &size); rc != platform::ERR_SUCCESS)
            return "<error " + std::to_string(rc) + ">";
        return value;
    }

    // Names are read by index from 0 until a call stops succeeding, so the list ends at
    // ERR_NO_MORE_ITEMS or at any other failure. The open uses EXPECT rather than ASSERT, so a
    // failed open is reported and the caller still gets a list to compare.
    static std::vector<std::string> Subkeys(std::string_view keyPath) {
        platform::RegKey key;
        std::vector<std::string> names;
        EXPECT_EQ(platform::RegOpenKey(keyPath, &key), platform::ERR_SUCCESS);
        std::string name;
        for (std::uint32_t i = 0; platform::RegEnumKey(key, i, &name) == platform::ERR_SUCCESS; ++i)
            names.push_back(name);
        return names;
    }

    TempDir dir_;
    ScopedEnv env_;
};

// One file mixes a comment, every value type, a value continued over two lines, an
// HKEY_CURRENT_USER section and a second section for the same key. The rows show that strings lose
// their escapes, that dword and hex values come back as raw bytes, that only HKEY_LOCAL_MACHINE
// paths are reachable (without the hive prefix), and that repeated sections merge.
TEST_F(RegistryTest, ReadsValuesOfTheExportFormat) {
    Write("; exported for the test\r\n"
          "[HKEY_LOCAL_MACHINE\\Software\\Miral\\Corvan]\r\n"
          "\"Path\"=\"C:\\\\Miral\\\\Corvan\\\\\"\r\n"
          "\"Quoted\"=\"say \\\"hi\\\"\"\r\n"
          "@=\"the default\"\r\n"
          "\"Empty\"=\"\"\r\n"
          "\"Count\"=dword:0000001f\r\n"
          "\"Blob\"=hex:01,02,\\\r\n"
          "  03\r\n"
          "\"Expand\"=hex(2):25,00,00,00\r\n"
          "\"Spaced Name\" = \"x\"\r\n"
          "[HKEY_CURRENT_USER\\Software\\Miral\\Corvan]\r\n"
          "\"Path\"=\"not ours\"\r\n"
          "[HKEY_LOCAL_MACHINE\\Software\\Miral\\Corvan]\r\n"
          "\"Later\"=\"added in a second section\"\r\n");
    struct Case {
        const char* key;
        const char* name;
        std::string expected;
    };
    // The key paths show the accepted forms: a trailing backslash is fine, but a leading backslash
    // or an empty component ("\\\\") fails to open. For Count, dword:0000001f is 0x1f, which reads
    // as the bytes 1f 00 00 00.
    const Case cases[] = {
        {"Software\\Miral\\Corvan", "Path", "C:\\Miral\\Corvan\\"},
        {"SOFTWARE\\miral\\CORVAN\\", "path", "C:\\Miral\\Corvan\\"},  // names ignore case; trailing '\'
        {"Software\\Miral\\Corvan", "Quoted", "say \"hi\""},
        {"Software\\Miral\\Corvan", "", "the default"},
        {"Software\\Miral\\Corvan", "Empty", ""},
        {"Software\\Miral\\Corvan", "Count", std::string("\x1f\0\0\0", 4)},  // raw little-endian bytes
        {"Software\\Miral\\Corvan", "Blob", "\x01\x02\x03"},
        {"Software\\Miral\\Corvan", "Expand", std::string("%\0\0\0", 4)},
        {"Software\\Miral\\Corvan", "Spaced Name", "x"},
        {"Software\\Miral\\Corvan", "Later", "added in a second section"},
        {"Software\\Miral\\Corvan", "Missing", "<error 2>"},
        {"Software\\Miral", "Path", "<error 2>"},  // implied ancestor: exists, has no values
        {"Software\\Ambrel\\Corvan", "Path", "<key error 2>"},
        {"\\Software\\Miral", "Path", "<key error 2>"},
        {"Software\\\\Miral", "Path", "<key error 2>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " / " + c.name);
        EXPECT_EQ(Query(c.key, c.name), c.expected);
    }
    // An empty problem means none of the lines above, including the continued Blob and the spaced
    // name, counted as a fault.
    EXPECT_EQ(platform::RegistryFileProblem(), "");
}

// The size is an in/out byte count that includes the terminating NUL. On success it holds the
// bytes stored. On ERR_MORE_DATA it holds the size needed and the value is left alone. For
// example, "C:\AB" is 5 characters plus NUL, giving 6, and "C:\LONGER" needs 10.
TEST_F(RegistryTest, BufferSizeFollowsWin32) {
    Write("[HKEY_LOCAL_MACHINE\\Software\\Ambrel\\Corvan]\r\n\"Path\"=\"C:\\\\AB\"\r\n"
          "[HKEY_LOCAL_MACHINE\\Software\\Miral\\Corvan]\r\n\"Path\"=\"C:\\\\LONGER\"\r\n");
    platform::RegKey ambrel, miral;
    ASSERT_EQ(platform::RegOpenKey("Software\\Ambrel\\Corvan\\", &ambrel), platform::ERR_SUCCESS);
    ASSERT_EQ(platform::RegOpenKey("Software\\Miral\\Corvan\\", &miral), platform::ERR_SUCCESS);
    struct Case {
        const platform::RegKey* key;
        std::uint32_t capacity;
        std::uint32_t rc, sizeAfter;
        const char* valueAfter;
    };
    const Case cases[] = {
        {&ambrel, 260, platform::ERR_SUCCESS, 6, "C:\\AB"},
        {&ambrel, 6, platform::ERR_SUCCESS, 6, "C:\\AB"},           // value and NUL fit exactly
        {&ambrel, 5, platform::ERR_MORE_DATA, 6, "sentinel"},       // one short: nothing written
        {&miral, 6, platform::ERR_MORE_DATA, 10, "sentinel"},
        {&miral, 0, platform::ERR_MORE_DATA, 10, "sentinel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        // The sentinel shows whether a failing call wrote anything into the string.
        std::string value = "sentinel";
        std::uint32_t size = c.capacity;
        EXPECT_EQ(platform::RegQueryString(*c.key, "Path", &value, &size), c.rc);
        EXPECT_EQ(size, c.sizeAfter);
        EXPECT_EQ(value, c.valueAfter);
    }
    // The discovery reads both keys with one size variable: the second read
    // only fits in what the first one left.
    std::string value;
    // Worked through: the first read turns 260 into 6. The second read needs 10 > 6, so it fails
    // with ERR_MORE_DATA and value still holds "C:\AB".
    std::uint32_t size = 260;
    EXPECT_EQ(platform::RegQueryString(ambrel, "Path", &value, &size), platform::ERR_SUCCESS);
    EXPECT_EQ(platform::RegQueryString(miral, "Path", &value, &size), platform::ERR_MORE_DATA);
    EXPECT_EQ(value, "C:\\AB");
    // A size query, and a missing size.
    size = 0;
    // A null value pointer asks only for the size, so it succeeds even with zero capacity.
    EXPECT_EQ(platform::RegQueryString(miral, "Path", nullptr, &size), platform::ERR_SUCCESS);
    EXPECT_EQ(size, 10u);
    // A missing size pointer is refused, even when a value buffer is given.
    EXPECT_EQ(platform::RegQueryString(miral, "Path", &value, nullptr), platform::ERR_INVALID_PARAMETER);
    // A missing value leaves the size alone.
    size = 77;
    EXPECT_EQ(platform::RegQueryString(miral, "None", &value, &size), platform::ERR_FILE_NOT_FOUND);
    EXPECT_EQ(size, 77u);
}

// Sections for "A\deeper\still" and "a" name the same key. "A" comes first in the file, and the
// listing shows that spelling. Order ignores case, so "5.0" comes before the letters and "b" sorts
// between "A" and "C".
TEST_F(RegistryTest, SubkeysEnumerateInCaseInsensitiveOrder) {
    Write("[HKEY_LOCAL_MACHINE\\Software\\Miral\\Corvan\\b]\r\n\"DataPath\"=\"D:\\\\B\"\r\n"
          "[HKEY_LOCAL_MACHINE\\Software\\Miral\\Corvan\\5.0]\r\n"
          "[HKEY_LOCAL_MACHINE\\Software\\Miral\\Corvan\\A\\deeper\\still]\r\n"
          "[HKEY_LOCAL_MACHINE\\Software\\Miral\\Corvan\\C]\r\n\"x\"=\"0123456789\"\r\n"
          "[HKEY_LOCAL_MACHINE\\Software\\Miral\\Corvan\\a]\r\n"  // the same key as "A"
          "[HKEY_LOCAL_MACHINE\\Software\\Miral\\Corvan]\r\n\"Path\"=\"abc\"\r\n");
    EXPECT_EQ(Subkeys("Software\\Miral\\Corvan"), (std::vector<std::string>{"5.0", "A", "b", "C"}));
    // The root has only the one top-level name, even though every section lies deeper.
    EXPECT_EQ(Subkeys(""), std::vector<std::string>{"Software"});

    platform::RegKey key, sub;
    ASSERT_EQ(platform::RegOpenKey("software\\miral\\corvan", &key), platform::ERR_SUCCESS);
    std::uint32_t count = 0, longestName = 0, longestValue = 0;
    // With four subkeys "5.0", "A", "b" and "C", the longest name is 3 characters ("5.0"). C's
    // ten-character value is not counted toward this key's longest value.
    ASSERT_EQ(platform::RegQueryInfoKey(key, &count, &longestName, &longestValue), platform::ERR_SUCCESS);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(longestName, 3u);
    EXPECT_EQ(longestValue, 4u);  // "abc" and its NUL; subkeys' values do not count
    std::string name;
    // Index 4 is one past the last subkey.
    EXPECT_EQ(platform::RegEnumKey(key, 4, &name), platform::ERR_NO_MORE_ITEMS);

    ASSERT_EQ(platform::RegOpenSubKey(key, "B", &sub), platform::ERR_SUCCESS);
    // The child's path joins the parent path as it was passed in with the name as requested ("B"),
    // not with the stored spelling "b".
    EXPECT_EQ(sub.path, "software\\miral\\corvan\\B");
    std::string value;
    std::uint32_t size = 260;
    EXPECT_EQ(platform::RegQueryString(sub, "DATAPATH", &value, &size), platform::ERR_SUCCESS);
    EXPECT_EQ(value, "D:\\B");
    // A name of several components works, and a successful open overwrites sub.
    EXPECT_EQ(platform::RegOpenSubKey(key, "A\\Deeper", &sub), platform::ERR_SUCCESS);
    EXPECT_EQ(platform::RegOpenSubKey(key, "Z", &sub), platform::ERR_FILE_NOT_FOUND);
}

// The appended part adds a new key with a one-digit dword, removes a value with "=-", and removes
// a key with "[-...]". The value line after that removal belongs to no key, so it sets nothing.
TEST_F(RegistryTest, AnAppendedSectionIsSeenAndRemovalsApply) {
    Write("[HKEY_LOCAL_MACHINE\\Software\\Miral\\Corvan]\r\n\"Path\"=\"C:\\\\X\"\r\n\"Gone\"=\"soon\"\r\n"
          "[HKEY_LOCAL_MACHINE\\Software\\Old\\Tree]\r\n");
    platform::RegKey key;
    // This is checked before the append, so the later success shows that the new section is read.
    EXPECT_EQ(platform::RegOpenKey("SYSTEM\\CurrentControlSet\\Services\\velorstat", &key), platform::ERR_FILE_NOT_FOUND);
    EXPECT_EQ(Query("Software\\Miral\\Corvan", "Gone"), "soon");
    // What a registration script appends, as an import would apply it.
    Append("\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\velorstat]\r\n\"Start\"=dword:2\r\n"
           "[HKEY_LOCAL_MACHINE\\Software\\Miral\\Corvan]\r\n\"Gone\"=-\r\n"
           "[-HKEY_LOCAL_MACHINE\\Software\\Old]\r\n\"Ignored\"=\"after a removal\"\r\n");
    EXPECT_EQ(platform::RegOpenKey("SYSTEM\\CurrentControlSet\\Services\\velorstat", &key), platform::ERR_SUCCESS);
    EXPECT_EQ(Query("Software\\Miral\\Corvan", "Gone"), "<error 2>");
    EXPECT_EQ(Query("Software\\Miral\\Corvan", "Path"), "C:\\X");
    // Software\Old existed only as the parent of Tree, and removing it takes Tree with it.
    EXPECT_EQ(platform::RegOpenKey("Software\\Old", &key), platform::ERR_FILE_NOT_FOUND);
    // None of the removal forms, nor the value after a key removal, is reported as a problem.
    EXPECT_EQ(platform::RegistryFileProblem(), "");
}

TEST_F(RegistryTest, TheEditorsUtf16FileReads) {
    // The é is written as two UTF-8 bytes here. The loop below turns it into one UTF-16 unit.
    std::string narrow = std::string(kHeader) + "[HKEY_LOCAL_MACHINE\\Software\\Miral\\Corvan]\r\n\"Path\"=\"C:\\\\\xc3\xa9\"\r\n";
    std::string wide = "\xFF\xFE";
    // Each character is written as itself followed by a zero byte, which is UTF-16 little-endian
    // for ASCII and matches the FF FE byte-order mark. The first UTF-8 byte of é is dropped and
    // the second is replaced by E9.
    for (char c : narrow) {
        if (c == '\xc3')
            continue;
        wide += c == '\xa9' ? '\xe9' : c;  // U+00E9
        wide += '\0';
    }
    WriteFile(dir_ / "registry.reg", wide);
    // The value comes back as UTF-8, with é as the same two bytes it had in the narrow text.
    EXPECT_EQ(Query("Software\\Miral\\Corvan", "Path"), "C:\\\xc3\xa9");
    EXPECT_EQ(platform::RegistryFileProblem(), "");
}

// The registry editor's import rules, each pinned by the published
// conformance tests of the editor (Wine's programs/regedit/tests, which are
// run against it). Every row's lines follow "[HKEY_LOCAL_MACHINE\K]".
TEST_F(RegistryTest, ImportRulesOfTheRegistryEditor) {
    // One expected lookup. The value also uses the Query helper's error texts.
    struct Expect {
        const char* key;
        const char* name;
        std::string value;  // or "<error 2>" / "<key error 2>"
    };
    struct Case {
        const char* rule;
        std::string lines;
        std::vector<Expect> expect;
    };
    // Shortcuts for the two failure texts that Query returns.
    const std::string gone = "<error 2>", noKey = "<key error 2>";
    // Many rows put a refused line next to an accepted one, showing that a bad line is skipped
    // without ending the file. In "';' after a dword", 1234 reads as 0x1234, which gives the bytes
    // 34 12 00 00. In "the line after '\\'", the B line is swallowed as hex continuation, so A is
    // refused and B is never set, while C survives.
    const Case cases[] = {
        {"';' after a string is a comment", "\"A\"=\"v\" ;c\r\n\"B\"=\"w\";c\r\n", {{"K", "A", "v"}, {"K", "B", "w"}}},
        {"'#' after a string is not", "\"A\"=\"v\" #c\r\n", {{"K", "A", gone}}},
        {"';' inside quotes is text", "\"A\"=\"v ;not a comment\"\r\n", {{"K", "A", "v ;not a comment"}}},
        {"';' after a dword", "\"A\"=dword:1234;5678\r\n", {{"K", "A", std::string("\x34\x12\0\0", 4)}}},
        {"'#' after a dword", "\"A\"=dword:1234 #5678\r\n", {{"K", "A", gone}}},
        {"dword with 0x", "\"A\"=dword:0x1\r\n", {{"K", "A", gone}}},
        {"dword of 9 digits", "\"A\"=dword:000000001\r\n", {{"K", "A", gone}}},
        {"blanks around everything", "  \"A\"  =  \"v\"  \r\n\t@\t=\tdword:\t00000008\t\r\n",
         {{"K", "A", "v"}, {"K", "", std::string("\x08\0\0\0", 4)}}},
        {"removal with a comment", "\"A\"=\"x\"\r\n\"A\"=  - ;c\r\n", {{"K", "A", gone}}},
        {"removal with '#' is passed over", "\"A\"=\"x\"\r\n\"A\"=- #c\r\n", {{"K", "A", "x"}}},
        {"removal with text is passed over", "\"A\"=\"x\"\r\n\"A\"=-\"y\"\r\n", {{"K", "A", "x"}}},
        {"key with a trailing backslash", "[HKEY_LOCAL_MACHINE\\K\\Sub\\]\r\n\"A\"=\"v\"\r\n", {{"K\\Sub", "A", "v"}}},
        {"key with two trailing backslashes", "[HKEY_LOCAL_MACHINE\\K\\Sub\\\\]\r\n\"A\"=\"v\"\r\n",
         {{"K\\Sub", "A", "v"}}},
        {"a blank inside the brackets is part of the name", "[HKEY_LOCAL_MACHINE\\K\\Sub ]\r\n\"A\"=\"v\"\r\n",
         {{"K\\Sub ", "A", "v"}, {"K\\Sub", "A", noKey}}},
        {"a blank after '[' passes the key over, and its values",
         "[ HKEY_LOCAL_MACHINE\\K\\Sub]\r\n\"A\"=\"v\"\r\n", {{"K\\Sub", "A", noKey}, {"K", "A", gone}}},
        {"key line with a comment", "[HKEY_LOCAL_MACHINE\\K\\Sub] ; c\r\n\"A\"=\"v\"\r\n", {{"K\\Sub", "A", "v"}}},
        {"removal of a key with a comment",
         "[HKEY_LOCAL_MACHINE\\K\\Sub]\r\n[-HKEY_LOCAL_MACHINE\\K\\Sub] ; c\r\n\"A\"=\"after\"\r\n",
         {{"K\\Sub", "A", noKey}, {"K", "A", gone}}},
        {"a blank after \"[-\" removes nothing", "[HKEY_LOCAL_MACHINE\\K\\Sub]\r\n[- HKEY_LOCAL_MACHINE\\K\\Sub]\r\n",
         {{"K\\Sub", "A", gone}}},
        {"hex goes on after '\\' and a comment", "\"A\"=hex:11,22,\\ ;c\r\n  33\r\n", {{"K", "A", "\x11\x22\x33"}}},
        {"blank and ';' lines inside hex are passed over", "\"A\"=hex:11,\\\r\n\r\n  ;c\r\n  22\r\n",
         {{"K", "A", "\x11\x22"}}},
        {"a '#' line inside hex ends it, refused", "\"A\"=hex:11,\\\r\n#c\r\n\"B\"=\"b\"\r\n",
         {{"K", "A", gone}, {"K", "B", "b"}}},
        {"the line after '\\' is taken whatever it is", "\"A\"=hex:11,\\\r\n\"B\"=\"b\"\r\n\"C\"=\"c\"\r\n",
         {{"K", "A", gone}, {"K", "B", gone}, {"K", "C", "c"}}},
        {"'\\' right after a byte is refused alone", "\"A\"=hex:11\\\r\n\"B\"=\"b\"\r\n",
         {{"K", "A", gone}, {"K", "B", "b"}}},
        {"';' ends hex data", "\"A\"=hex:11,22,;c\r\n  33\r\n", {{"K", "A", "\x11\x22"}}},
        {"a continued line starting with ','", "\"A\"=hex:11,\\\r\n,22\r\n", {{"K", "A", gone}}},
        {"a lone '\\' line", "\"A\"=hex:11,\\\r\n\\\r\n22\r\n", {{"K", "A", gone}}},
        {"a byte split over lines", "\"A\"=hex:11,2\\\r\n2\r\n", {{"K", "A", gone}}},
        {"'\\' right after the type", "\"A\"=hex(2):\\\r\n  25,00\r\n", {{"K", "A", std::string("%\0", 2)}}},
        {"'\\' at the end of the file", "\"A\"=hex:11,\\", {{"K", "A", "\x11"}}},
        {"a byte of three digits", "\"A\"=hex:11,100\r\n", {{"K", "A", gone}}},
        {"type of 8 digits, not 9", "\"A\"=hex(ffffffff):01\r\n\"B\"=hex(100000000):01\r\n",
         {{"K", "A", "\x01"}, {"K", "B", gone}}},
        {"a comment ending in '\\' does not go on", ";c\\\r\n\"A\"=\"v\"\r\n#c\\\r\n\"B\"=\"w\"\r\n",
         {{"K", "A", "v"}, {"K", "B", "w"}}},
        {"strings do not go on over lines", "\"A\"=\"x \\\r\ny\"\r\n", {{"K", "A", gone}}},
        {"dwords do not go on over lines", "\"A\"=dword:1234\\\r\n5678\r\n", {{"K", "A", gone}}},
        {"\\\\ and \\\" are the escapes", "\"a\\\\b\"=\"C:\\\\x \\\"q\\\"\"\r\n", {{"K", "a\\b", "C:\\x \"q\""}}},
        {"other escapes are refused", "\"A\"=\"a\\nb\"\r\n\"B\"=\"a\\tb\"\r\n\"C\"=\"\\x41\"\r\n",
         {{"K", "A", gone}, {"K", "B", gone}, {"K", "C", gone}}},
        {"a backslash before the closing quote escapes it", "\"A\"=\"C:\\dir\\\"\r\n", {{"K", "A", gone}}},
        {"CR alone ends lines", "\"A\"=\"v\"\r\"B\"=\"w\"\r", {{"K", "A", "v"}, {"K", "B", "w"}}},
    };
    // Each row rewrites the whole file, so no case sees another's keys.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        Write("[HKEY_LOCAL_MACHINE\\K]\r\n" + c.lines);
        for (const Expect& e : c.expect) {
            SCOPED_TRACE(std::string(e.key) + " / " + e.name);
            EXPECT_EQ(Query(e.key, e.name), e.value);
        }
    }
}

// n bytes of hex data, 1000 a line, continued.
std::string HexLines(std::size_t n) {
    // Every byte is written as "ab". The last is followed by CRLF, every 1000th by ",\" and a line
    // break, and the rest by a comma. So n bytes take ceil(n/1000) lines, and n = 2001 gives lines
    // of 1000, 1000 and 1.
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += "ab";
        out += i + 1 == n ? "\r\n" : (i + 1) % 1000 == 0 ? ",\\\r\n" : ",";
    }
    return out;
}

// A good section follows each faulty body. Only the first faulty line is named, with the count of
// further faults in brackets, and the good section must still read.
TEST_F(RegistryTest, MalformedLinesAreSkippedAndReported) {
    struct Case {
        const char* name;
        std::string body;  // after the header; line 3 holds the fault
        std::string problem;
    };
    const Case cases[] = {
        {"value before any key", "\"Path\"=\"x\"\r\n", "line 3: value before any key"},
        {"unclosed key", "[HKEY_LOCAL_MACHINE\\Software\r\n", "line 3: key without its closing ']'"},
        {"empty component", "[HKEY_LOCAL_MACHINE\\Software\\\\Miral]\r\n", "line 3: empty, too long or too deep key name"},
        {"unclosed value", "[HKEY_LOCAL_MACHINE\\K]\r\n\"Path\"=\"x\r\n", "line 4: value without its closing quote"},
        {"unclosed name", "[HKEY_LOCAL_MACHINE\\K]\r\n\"Path=\"x\"\r\n", "line 4: value without '='"},
        {"trailing text", "[HKEY_LOCAL_MACHINE\\K]\r\n\"Path\"=\"x\" y\r\n", "line 4: text after the closing quote"},
        {"no equals", "[HKEY_LOCAL_MACHINE\\K]\r\n\"Path\"\r\n", "line 4: value without '='"},
        {"long dword", "[HKEY_LOCAL_MACHINE\\K]\r\n\"N\"=dword:123456789\r\n",
         "line 4: dword that is not 1 to 8 hexadecimal digits"},
        {"bad hex", "[HKEY_LOCAL_MACHINE\\K]\r\n\"N\"=hex:1,zz\r\n", "line 4: malformed hex data"},
        {"unknown type", "[HKEY_LOCAL_MACHINE\\K]\r\n\"N\"=qword:1\r\n", "line 4: unknown value type"},
        {"garbage", "[HKEY_LOCAL_MACHINE\\K]\r\nrubbish\r\n\"Other\"=\"y\"\r\n",
         "line 4: not a key, a value or a comment"},
        {"two faults", "[HKEY_LOCAL_MACHINE\\K]\r\nrubbish\r\nmore rubbish\r\n",
         "line 4: not a key, a value or a comment (and 1 more)"},
        {"unknown escape", "[HKEY_LOCAL_MACHINE\\K]\r\n\"P\"=\"C:\\new\"\r\n",
         "line 4: unknown escape \"\\n\" in a quoted text (a backslash is written \"\\\\\")"},
        {"text after '-'", "[HKEY_LOCAL_MACHINE\\K]\r\n\"P\"=-x\r\n", "line 4: text after '-'"},
        {"blank after '['", "[ HKEY_LOCAL_MACHINE\\K]\r\n", "line 3: blank or nothing after '['"},
        {"text after ']'", "[HKEY_LOCAL_MACHINE\\K] x\r\n", "line 3: text after the key's closing ']' (ignored)"},
        {"hex swallowing a line", "[HKEY_LOCAL_MACHINE\\K]\r\n\"P\"=hex:01,\\\r\n\"Q\"=\"x\"\r\n",
         "line 5: malformed hex data"},
        {"line too long", "[HKEY_LOCAL_MACHINE\\K]\r\n\"P\"=\"" + std::string(1 << 16, 'x') + "\"\r\n",
         "line 4: line longer than 65536 characters"},
        {"value too long", "[HKEY_LOCAL_MACHINE\\K]\r\n\"P\"=hex:\\\r\n" + HexLines(1 << 20 | 1),
         "line " + std::to_string(5 + ((1 << 20 | 1) + 999) / 1000 - 1) + ": value longer than 1048576 bytes"},
    };
    std::string file = (dir_ / "registry.reg").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The good section comes after the fault, so it also shows that parsing goes on past the
        // faulty line.
        Write(c.body + "[HKEY_LOCAL_MACHINE\\Software\\Good]\r\n\"Path\"=\"kept\"\r\n");
        EXPECT_EQ(platform::RegistryFileProblem(), file + ": " + c.problem);
        // The rest of the file still reads.
        EXPECT_EQ(Query("Software\\Good", "Path"), "kept");
    }
}

TEST_F(RegistryTest, AnUnusableFileIsAnEmptyRegistry) {
    std::string file = (dir_ / "registry.reg").string();
    platform::RegKey key;
    EXPECT_EQ(platform::RegOpenKey("Software", &key), platform::ERR_FILE_NOT_FOUND);
    // With no file, the problem text carries the failing code in brackets, and no key below the
    // root opens.
    EXPECT_EQ(platform::RegistryFileProblem(), file + ": cannot be read (2)");
    EXPECT_EQ(platform::RegOpenKey("", &key), platform::ERR_SUCCESS);  // the hive is always there
    // The empty root lists nothing, even with a null name pointer.
    EXPECT_EQ(platform::RegEnumKey(key, 0, nullptr), platform::ERR_NO_MORE_ITEMS);

    // WriteFile bypasses Write, so this file has no header. The whole file is refused, not just
    // its first line.
    WriteFile(dir_ / "registry.reg", "[HKEY_LOCAL_MACHINE\\Software]\r\n\"Path\"=\"x\"\r\n");
    EXPECT_EQ(platform::RegOpenKey("Software", &key), platform::ERR_FILE_NOT_FOUND);
    EXPECT_EQ(platform::RegistryFileProblem(),
              file + ": line 1: not a registry export file (no \"Windows Registry Editor Version 5.00\" line)");

    // The older "REGEDIT4" header is accepted, as are lines ended by LF alone.
    WriteFile(dir_ / "registry.reg", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software]\n\"Path\"=\"x\"\n");
    EXPECT_EQ(Query("Software", "Path"), "x");

    // A key that vanishes on a re-read is gone for an open handle too.
    ASSERT_EQ(platform::RegOpenKey("Software", &key), platform::ERR_SUCCESS);
    // Only the header remains after this, so the Software key the handle was opened on no longer
    // exists.
    Write("");
    std::uint32_t size = 10;
    std::string value;
    EXPECT_EQ(platform::RegQueryString(key, "Path", &value, &size), platform::ERR_FILE_NOT_FOUND);
    // All three outputs may be null, yet the lookup still fails because the key is gone.
    EXPECT_EQ(platform::RegQueryInfoKey(key, nullptr, nullptr, nullptr), platform::ERR_FILE_NOT_FOUND);
}

// Whole-file limits leave an empty registry and say why.
TEST_F(RegistryTest, FilesOverTheLimitsAreRefused) {
    const std::string file = (dir_ / "registry.reg").string();
    // With 1048576 newlines plus the header and key lines, the file passes the line limit.
    std::string manyLines(std::size_t(1) << 20, '\n');
    std::string manyKeys;
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string problem;
    };
    std::string deep;
    for (int i = 0; i < 511; ++i)
        deep += "\\k";
    for (int i = 0; i < (1 << 20) / 512 + 1; ++i)
        manyKeys += "[HKEY_LOCAL_MACHINE\\n" + std::to_string(i) + deep + "]\r\n";  // 512 keys a line
    const Case cases[] = {
        {"too large (sparse)", [&] {
             Write("[HKEY_LOCAL_MACHINE\\Software]\r\n");
             fs::resize_file(file, (64 << 20) + 1);
         },
         file + ": larger than 67108864 bytes"},
        {"too many lines", [&] { Write("[HKEY_LOCAL_MACHINE\\Software]\r\n" + manyLines); },
         file + ": more than 1048576 lines"},
        {"too many keys", [&] { Write("[HKEY_LOCAL_MACHINE\\Software]\r\n" + manyKeys); },
         file + ": line " + std::to_string(3 + (1 << 20) / 512) + ": more than 1048576 keys"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case expects Software to be missing: a file over a limit loads nothing, not even
        // the lines before the limit.
        c.make();
        platform::RegKey key;
        EXPECT_EQ(platform::RegOpenKey("Software", &key), platform::ERR_FILE_NOT_FOUND);
        EXPECT_EQ(platform::RegistryFileProblem(), c.problem);
    }
}

// Enumerating every subkey of a key with many reads each name once, in
// order (the index is built once per read of the file).
TEST_F(RegistryTest, AHundredThousandSubkeysEnumerate) {
    constexpr int kCount = 100000;
    std::string body;
    // Writing the names in reverse means a correct listing must sort them rather than keep file
    // order.
    for (int i = kCount - 1; i >= 0; --i) {  // written in reverse order
        char name[32];
        std::snprintf(name, sizeof name, "K%06d", i);
        body += "[HKEY_LOCAL_MACHINE\\Software\\Big\\" + std::string(name) + "]\r\n";
    }
    // "k000000" matches K000000 when case is ignored. So this line must add a child there, not a
    // 100001st subkey.
    Write(body + "[HKEY_LOCAL_MACHINE\\Software\\Big\\k000000\\Child]\r\n");
    platform::RegKey key;
    ASSERT_EQ(platform::RegOpenKey("Software\\Big", &key), platform::ERR_SUCCESS);
    std::uint32_t count = 0, longest = 0;
    ASSERT_EQ(platform::RegQueryInfoKey(key, &count, &longest, nullptr), platform::ERR_SUCCESS);
    EXPECT_EQ(count, std::uint32_t(kCount));
    // Each name is "K" plus six digits, which is 7 characters.
    EXPECT_EQ(longest, 7u);
    std::string name;
    int wrong = 0;
    for (int i = 0; i < kCount; ++i) {
        char expected[32];
        std::snprintf(expected, sizeof expected, "K%06d", i);
        // Failures are counted rather than asserted one by one, so that a broken index does not
        // produce 100000 messages.
        if (platform::RegEnumKey(key, static_cast<std::uint32_t>(i), &name) != platform::ERR_SUCCESS || name != expected)
            ++wrong;
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(platform::RegEnumKey(key, kCount, &name), platform::ERR_NO_MORE_ITEMS);
    EXPECT_EQ(Subkeys("Software\\Big\\K000000"), std::vector<std::string>{"Child"});
    EXPECT_EQ(platform::RegistryFileProblem(), "");
}

// A lone surrogate in the editor's UTF-16 file reads as U+FFFD.
TEST_F(RegistryTest, ALoneSurrogateInAUtf16FileReadsAsReplacement) {
    std::string wide = "\xFF\xFE";
    // Each UTF-16 unit is written low byte first, to match the FF FE byte-order mark.
    auto add = [&wide](std::u16string_view units) {
        for (char16_t u : units) {
            wide += static_cast<char>(u & 0xFF);
            wide += static_cast<char>(u >> 8);
        }
    };
    add(u"Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\K]\r\n\"P\"=\"a");
    // 0xD800 opens a surrogate pair, but 'b' follows instead of a low surrogate, so it stands
    // alone.
    add(std::u16string(1, char16_t(0xD800)));
    add(u"b\"\r\n");
    WriteFile(dir_ / "registry.reg", wide);
    // EF BF BD is U+FFFD in UTF-8. The literal is split so that 'b' is not read as part of the
    // \xBD escape.
    EXPECT_EQ(Query("K", "P"), "a\xEF\xBF\xBD" "b");
}

}  // namespace

/*
 * Tests extraction of zip archives into the working directory. The fixture builds a temporary tree
 * with dest, outside and tmp, points TEMP at tmp so that the upgrade log is written there, opens
 * that log and changes into dest. Each test writes an archive with WriteZip, then opens it with
 * OpenZipArchive, extracts it with ExtractZipArchive and closes it with unzClose, in that order.
 * It then checks the return code, the tree left in dest and the log. Members are built in
 * declaration order, so the original directory is saved and tmp exists with TEMP set before SetUp
 * runs.
 */
#include "components/zip_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "log/upgrade_log.h"
#include "platform/files.h"
#include "platform/syscalls.h"
#include "state/installer_state.h"
#include "tests/support/sample_installation.h"
#include "tests/support/syscalls_restored.h"
#include "tests/support/tree_contents.h"
#include "tests/support/zip_writer.h"

using namespace testing_support;

namespace {

class ZipArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Resetting here and in TearDown makes each test start from a reset installer state and
        // leave one behind.
        ResetInstallerState();
        fs::create_directories(dir_ / "dest");
        fs::create_directories(dir_ / "outside");
        // OpenUpgradeLog must return 1; Log() later reads the log back from the tmp directory that
        // TEMP names.
        ASSERT_EQ(OpenUpgradeLog(), 1);
        // Entries are extracted relative to the current directory, so dest has to be the working
        // directory; cwd_ saved the original one.
        ASSERT_TRUE(platform::SetCurrentDirectory((dir_ / "dest").string()));
    }
    void TearDown() override { ResetInstallerState(); }

    // Extracts the archive into dest (the working directory); its result.
    int Extract(const std::vector<ZipItem>& items) {
        WriteZip(dir_ / "a.zip", items);
        return ExtractFile(dir_ / "a.zip");
    }
    int ExtractFile(const fs::path& zipPath) {
        unzFile zip = OpenZipArchive(zipPath.string());
        EXPECT_NE(zip, nullptr);
        // A result none of the tests expects, so a failed open cannot pass for 0 or -1.
        if (!zip)
            return -999;
        const int result = ExtractZipArchive(zip, 0, 1, nullptr);
        unzClose(zip);
        return result;
    }
    std::string Log() const { return ReadFile(dir_ / "tmp" / "UPGRADE.LOG"); }

    ScopedCwd cwd_{fs::current_path()};
    TempDir dir_;
    // Exists only to create tmp before temp_ points TEMP at it, since members are initialised in
    // declaration order.
    bool made_ = fs::create_directories(dir_ / "tmp");
    ScopedEnv temp_{"TEMP", (dir_ / "tmp").string()};
};

TEST_F(ZipArchiveTest, RecreatesNestedDirectoriesModesAndEmptyOnes) {
    // The mode 0755 shows up in the expected contents as the "+x" suffix on bin/sub/htsd.
    ASSERT_EQ(Extract({{"conf/httpd.conf", "Listen 80\n"},
                       {"bin/sub/htsd", "#!/bin/sh\n", 0755},
                       {"logs/", ""},
                       {"Conf\\mime.types", "text/html html\n", 0644, true},
                       {"empty.txt", ""}}),
              0);
    // The archive's own names that differ only in case are distinct: Conf
    // is not the conf it made.
    const std::map<std::string, std::string> expected = {
        {"conf", "<dir>"},          {"conf/httpd.conf", "Listen 80\n"},   {"Conf", "<dir>"},
        {"Conf/mime.types", "text/html html\n"},
        {"bin", "<dir>"},           {"bin/sub", "<dir>"},                 {"bin/sub/htsd", "#!/bin/sh\n+x"},
        {"logs", "<dir>"},          {"empty.txt", ""}};
    EXPECT_EQ(ContentsOf(dir_ / "dest"), expected);
}

// What the entries declare is held against the free space before anything
// is written: a zip of a few kilobytes that declares more writes nothing.
TEST_F(ZipArchiveTest, EntriesDeclaringMoreThanTheFreeSpaceWriteNothing) {
    // Sixteen MiB of zeros compresses to well under 64 KiB, so the archive declares far more than
    // its own size.
    WriteZip(dir_ / "bomb.zip", {{"a.txt", "alpha"}, {"zeros.bin", std::string(16 << 20, '\0')}});
    ASSERT_LT(fs::file_size(dir_ / "bomb.zip"), 64u << 10);
    struct Case {
        const char* name;
        std::uint64_t freeBytes;
        int result;
    };
    // The entries declare 5 + 16777216 = 16777221 bytes. The first case offers 16777220, one byte
    // too few, and the second offers 64 MiB.
    const Case cases[] = {{"a few bytes short", (16u << 20) + 4, -1}, {"room for it", 64u << 20, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears dest between cases, so the exists checks below see only this case's output.
        for (const auto& entry : fs::directory_iterator(dir_ / "dest"))  // it is the working directory
            fs::remove_all(entry.path());
        int result = 0;
        {
            // Restores the syscall table when the scope ends, so the fake statvfs applies to this
            // one extraction only.
            testing_support::SyscallsRestored restored;
            SmallDisk::freeBytes = c.freeBytes;
            platform::Sys().statvfs = SmallDisk::Statvfs;
            result = ExtractFile(dir_ / "bomb.zip");
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(fs::exists(dir_ / "dest" / "a.txt"), c.result == 0);
        EXPECT_EQ(fs::exists(dir_ / "dest" / "zeros.bin"), c.result == 0);
    }
    EXPECT_NE(Log().find("The archive's files need 16777221 bytes, but "), std::string::npos) << Log();
}

TEST_F(ZipArchiveTest, AnArchiveWithoutEntriesIsKnownAsSuch) {
    WriteZip(dir_ / "empty.zip", {});
    WriteZip(dir_ / "one.zip", {{"a", "1"}});
    EXPECT_TRUE(IsEmptyZipArchive((dir_ / "empty.zip").string()));
    EXPECT_FALSE(IsEmptyZipArchive((dir_ / "one.zip").string()));
    // A file that does not exist is not reported as an empty archive.
    EXPECT_FALSE(IsEmptyZipArchive((dir_ / "missing.zip").string()));
    std::string bytes = ReadFile(dir_ / "empty.zip");
    // In an archive with no entries, the end-of-central-directory record starts at offset 0, and
    // byte 8 is its low byte of the entry count on this disk.
    bytes[8] = 1;  // claims an entry
    WriteFile(dir_ / "claims.zip", bytes);
    EXPECT_FALSE(IsEmptyZipArchive((dir_ / "claims.zip").string()));
}

TEST_F(ZipArchiveTest, HostileNamesWriteNothingOutsideAndAreEachLogged) {
    // A link inside dest that leads to outside. These names pass the name checks, so the
    // extraction itself must refuse to follow the link.
    fs::create_directory_symlink(dir_ / "outside", dir_ / "dest" / "planted");
    struct Case {
        std::string name;
        const char* why;
    };
    const Case cases[] = {
        {"..\\..\\evil", "a '..' component"},
        {"../outside/evil", "a '..' component"},
        {"sub\\..//..\\evil", "a '..' component"},
        {"/abs/evil", "an absolute path"},
        {"\\abs\\evil", "an absolute path"},
        {"C:\\evil", "a drive in the name"},
        {"c:evil", "a drive in the name"},
        {"ok\x01../../evil", "a NUL byte in the name"},
        {"planted/evil", nullptr},  // through the link: refused by the extraction, not by the name
        {"PLANTED\\sub\\evil", nullptr},
    };
    std::vector<ZipItem> items = {{"good/first.txt", "1"}};
    for (const Case& c : cases)
        items.push_back({c.name, "evil"});
    items.push_back({"good/last.txt", "2"});
    // Both good files are still written: a refused entry is skipped rather than ending the
    // extraction.
    EXPECT_NE(Extract(items), 0);  // never reported as success

    EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
    EXPECT_FALSE(fs::exists("/abs/evil"));
    EXPECT_FALSE(fs::exists(dir_ / "evil"));
    EXPECT_EQ(ReadFile(dir_ / "dest" / "good" / "first.txt"), "1");
    EXPECT_EQ(ReadFile(dir_ / "dest" / "good" / "last.txt"), "2");
    const std::string log = Log();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string shown = c.name;
        // The log shows the control byte as '?', so the expected text is built the same way.
        std::replace(shown.begin(), shown.end(), '\x01', '?');
        if (c.why)
            EXPECT_NE(log.find("Refused zip entry \"" + shown + "\": " + c.why), std::string::npos) << log;
        else
            EXPECT_NE(log.find("error opening " + shown), std::string::npos) << log;
    }
}

TEST_F(ZipArchiveTest, DamagedDataEndsTheExtractionWithAFailure) {
    const std::string content = RandomText(20000, 7);
    WriteZip(dir_ / "good.zip", {{"a.bin", content}, {"b.txt", "after"}});
    const std::string bytes = ReadFile(dir_ / "good.zip");
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string flipped = bytes;
    flipped[100] = static_cast<char>(flipped[100] ^ 0x55);  // inside a.bin's deflated data
    std::string shorter = bytes;
    // a.bin's uncompressed size in its central header, one byte less than the data
    const std::size_t central = shorter.find("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    // Offset 24 of a central header is the low byte of the uncompressed size. For example, 20000
    // (0x4E20) becomes 0x4E1F, which is 19999.
    shorter[central + 24] = static_cast<char>(shorter[central + 24] - 1);
    const Case cases[] = {{"flipped data byte", flipped},
                          {"declared size one byte short", shorter},
                          {"truncated", bytes.substr(0, bytes.size() / 2)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir_ / "bad.zip", c.bytes);
        unzFile zip = OpenZipArchive((dir_ / "bad.zip").string());
        if (!zip)
            continue;  // refused at the open: nothing written, no success either
        EXPECT_NE(ExtractZipArchive(zip, 0, 1, nullptr), 0);
        unzClose(zip);
    }
}

TEST_F(ZipArchiveTest, WithoutPathsEveryFileLandsInTheWorkingDirectory) {
    WriteZip(dir_ / "a.zip", {{"x/y/one.txt", "1"}, {"dir/", ""}, {"two.txt", "2"}});
    unzFile zip = OpenZipArchive((dir_ / "a.zip").string());
    ASSERT_NE(zip, nullptr);
    // With 1 as the second argument, directory parts are dropped. x/y/one.txt lands as one.txt,
    // and the entry "dir/" creates nothing.
    EXPECT_EQ(ExtractZipArchive(zip, 1, 1, nullptr), 0);
    unzClose(zip);
    const std::map<std::string, std::string> expected = {{"one.txt", "1"}, {"two.txt", "2"}};
    EXPECT_EQ(ContentsOf(dir_ / "dest"), expected);
}

TEST_F(ZipArchiveTest, NotAZipArchiveDoesNotOpen) {
    WriteFile(dir_ / "text.zip", "this is no archive");
    // Content that is not an archive and a missing file both give nullptr.
    EXPECT_EQ(OpenZipArchive((dir_ / "text.zip").string()), nullptr);
    EXPECT_EQ(OpenZipArchive((dir_ / "missing.zip").string()), nullptr);
}

}  // namespace

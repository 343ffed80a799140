/*
 * Tests the file pass: CreateUpgradedFiles builds one temporary file (UPTMPnnnn.TMP, numbered by
 * entry) per package entry and target directory, moving or copying the installed file into a
 * backup (.IIB) either under Release2 or beside the target, and RenameTempFiles later puts each
 * temporary file in its target's place. Each test follows one order: set gState and write
 * installed files, register entries and payloads in the fixture, call OpenPackage, run
 * CreateUpgradedFiles, then optionally RenameTempFiles. Setting gState.mode to 2 turns the same
 * calls into a revert that builds temporary files from backups or runs a delta backwards. Results
 * are read from the files on disk, the log, gState.runWarnings and the recorded progress calls.
 */
#include "upgrade/file_pass.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/format.h"
#include "fileops/package_access.h"
#include "package/records.h"
#include "tests/upgrade/installation_fixture.h"
#include "tools/mkfix/zstd_compress.h"
#include "upgrade/rename_pass.h"

using namespace testing_support;
using ::testing::HasSubstr;
using ::testing::Not;
using std::nullopt;

namespace {

// Adds nothing to InstallationFixture; the tests use its dir_, gState, resources_, view_, progress
// recorders and helpers such as Prog, Log and ResetInstallation directly.
class FilePassTest : public InstallationFixture {};

// Checks files: content, or nullopt for a file that must not exist.
void ExpectFiles(const fs::path& root, const std::vector<std::pair<std::string, std::optional<std::string>>>& files) {
    // A missing file and an expected nullopt compare equal, so one list can assert both what was
    // built and what must not appear.
    for (const auto& [rel, content] : files) {
        // Names the relative path in any failure so a mismatch in a long list can be told apart.
        SCOPED_TRACE(rel);
        EXPECT_EQ(ReadIfFile(root / rel), content);
    }
}

TEST_F(FilePassTest, PerDataDirectoryEntrySkipsInvalidDirectoriesAndTheRenameInstallsEveryOne) {
    // Adds a third data directory next to the two the fixture provides, and giPartitions is raised
    // to match.
    gState.gpVelorData.push_back((dir_ / "data3").string());
    gState.giPartitions = 3;
    // The zero in the middle marks data2 invalid, so the pass must leave that directory alone
    // while still handling data1 and data3.
    gState.dataDirValid = {1, 0, 1};
    gState.packageKind = package::KIND_PLAIN;  // backups beside the targets
    for (const char* d : {"data1", "data2", "data3"})
        WriteFile(dir_ / d / "conf" / "A.DLL", std::string("old ") + d);
    // One DIR_DATA entry fans out: it is built once per valid data directory, each with its own
    // backup and temporary file.
    AddEntry(1, Replace("conf\\A.DLL", "new content", package::DIR_DATA), Bytes("new content"));
    OpenPackage();

    // One entry processed, so the pass reports 1; prog gets no temporary file because the entry
    // targets data directories only.
    ASSERT_EQ(CreateUpgradedFiles(1), 1);

    // Each target builds its own temporary file beside it.
    ExpectFiles(dir_.path(), {{"data1/conf/A0001.IIB", "old data1"},
                       {"data1/conf/A.DLL", nullopt},
                       {"data1/conf/UPTMP0001.TMP", "new content"},
                       {"data2/conf/A0001.IIB", nullopt},
                       {"data2/conf/A.DLL", "old data2"},
                       {"data2/conf/UPTMP0001.TMP", nullopt},
                       {"data3/conf/A0001.IIB", "old data3"},
                       {"data3/conf/UPTMP0001.TMP", "new content"},
                       {"prog/UPTMP0001.TMP", nullopt}});
    // The built file carries a fixed time stamp, which the end of the test checks again after the
    // rename.
    EXPECT_EQ(ModificationTime(dir_ / "data1" / "conf" / "UPTMP0001.TMP"), 1'000'000'000);
    std::string log = Log();
    EXPECT_THAT(log, HasSubstr("CreateUpgradedFiles: canTempName:= conf\\A.DLL\n"));
    EXPECT_THAT(log, HasSubstr("\tUpgrading " + (dir_ / "data1").string() + "\\conf\\A.DLL...\n"));
    EXPECT_THAT(log, Not(HasSubstr("Upgrading " + (dir_ / "data2").string())));
    EXPECT_THAT(log, HasSubstr("\tBacked up " + (dir_ / "data3").string() + "\\conf\\A.DLL to "));
    EXPECT_THAT(log, HasSubstr("\tExiting CreateUpgradedFiles: 1\n"));
    // The total gauge first gets its range set ('r') to the entry count, 1, and its last call sets
    // the position ('p') to 1.
    EXPECT_EQ(totalProgress_.calls.front(), std::make_pair('r', 1u));
    EXPECT_EQ(totalProgress_.calls.back(), std::make_pair('p', 1u));
    EXPECT_EQ(view_.shown, (std::vector<std::string>{"file string 30 conf\\A.DLL", "file "}))
        << "the file gauge's label names the entry while it is worked on";

    // A directory the run left out (its file in use) keeps its file: it has
    // no backup, so nothing may replace it.
    RenameList list(2);
    list[1] = {"conf\\A.DLL", package::DIR_DATA};
    // Renames every valid data directory's UPTMP0001.TMP over its A.DLL; data2 has neither a
    // backup nor a temporary file.
    ASSERT_EQ(RenameTempFiles(list, 1), 1);
    ExpectFiles(dir_.path(), {{"data1/conf/A.DLL", "new content"},
                       {"data2/conf/A.DLL", "old data2"},
                       {"data3/conf/A.DLL", "new content"},
                       {"data1/conf/UPTMP0001.TMP", nullopt},
                       {"data3/conf/UPTMP0001.TMP", nullopt}});
    // The rename keeps the time stamp the temporary file was built with.
    EXPECT_EQ(ModificationTime(dir_ / "data1" / "conf" / "A.DLL"), 1'000'000'000);
    EXPECT_EQ(ModificationTime(dir_ / "data3" / "conf" / "A.DLL"), 1'000'000'000);
}

// Runs a table of single-entry packages, each on a fresh installation, to check where the backup
// of a replaced file goes and when no backup or temporary file is made.
TEST_F(FilePassTest, BackupStep) {
    using Files = std::vector<std::pair<std::string, std::optional<std::string>>>;
    struct Case {
        const char* name;
        // Rows use 1 for backups under Release2 and 0 for a plain package with backups beside the
        // target.
        int packageKind;
        std::string entryName;
        Files installed;  // under prog/
        Files expected;   // under prog/, after the pass
        std::string log;
    };
    // The second-run row finds an existing backup and keeps both it and the installed file, while
    // still building the temporary file. The two missing-file rows differ only by extension: a
    // missing .SYS builds nothing, and a missing .DLL is built as new. The timestamp row shows an
    // installed file whose name carries another build's stamp standing in as the target.
    const Case cases[] = {
        {"hotfix backup goes to the backup directory", 1, "sub\\X.DLL", {{"sub/X.DLL", "old"}},
         {{"Release2/X0001.IIB", "old"}, {"sub/X.DLL", nullopt}, {"sub/UPTMP0001.TMP", "new"}},
         "\tBacked up sub\\X.DLL to Release2\\X0001.IIB\n"},
        {"plain package backs up beside the file", 0, "sub\\X.DLL", {{"sub/X.DLL", "old"}},
         {{"sub/X0001.IIB", "old"}, {"sub/X.DLL", nullopt}, {"sub/UPTMP0001.TMP", "new"}},
         "\tBacked up sub\\X.DLL to sub\\X0001.IIB\n"},
        {"a second run keeps the first backup and the installed file", 1, "X.DLL",
         {{"X.DLL", "installed"}, {"Release2/X0001.IIB", "first backup"}},
         {{"X.DLL", "installed"}, {"Release2/X0001.IIB", "first backup"}, {"UPTMP0001.TMP", "new"}}, "canBackupName"},
        {"a missing system driver is not built", 1, "DRV.SYS", {},
         {{"UPTMP0001.TMP", nullopt}, {"Release2/DRV0001.IIB", nullopt}}, "\tFile DRV.SYS doesn't exist!\n"},
        {"a missing library is a new file", 1, "NEW.DLL", {},
         {{"UPTMP0001.TMP", "new"}, {"Release2/NEW0001.IIB", nullopt}}, "\tFile NEW.DLL doesn't exist!\n"},
        {"the licence notices stay in place", 1, "license\\notices.txt", {{"license/notices.txt", "old"}},
         {{"license/notices.txt", "old"}, {"Release2/notices0001.IIB", nullopt}, {"license/UPTMP0001.TMP", "new"}},
         "\tSkip replace and backup license\\notices.txt to Release2\\notices0001.IIB\n"},
        {"a file of another build is found by its stamp", 1, "plugins\\plugin_20241218-0930.jar",
         {{"plugins/plugin_20240101-1200.jar", "old build"}},
         {{"Release2/plugin_20240101-12000001.IIB", "old build"},
          {"plugins/plugin_20240101-1200.jar", nullopt},
          {"plugins/UPTMP0001.TMP", "new"}},
         "\tMatched canShortName: plugin_20241218-0930.jar;  canTimestampName: plugin_20240101-1200.jar\n"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Each row starts with ResetInstallation before setting its own package kind and files.
        ResetInstallation();
        gState.packageKind = row.packageKind;
        for (const auto& [rel, content] : row.installed)
            WriteFile(Prog(rel), *content);
        // Every row replaces its entry with the same three bytes, "new", so the expected temporary
        // files all read "new".
        AddEntry(1, Replace(row.entryName, "new"), Bytes("new"));
        OpenPackage();
        EXPECT_EQ(CreateUpgradedFiles(1), 1);
        ExpectFiles(Prog(), row.expected);
        EXPECT_THAT(Log(), HasSubstr(row.log));
    }
}

// A base and a new file that differ in two places far apart, so that the
// block list has two blocks, and more than the delta's output buffer lies
// before the second.
std::string Random(std::size_t n, std::uint32_t seed) {
    // A seeded generator gives the same bytes on every run, so kBase and NewVersion are
    // reproducible.
    auto bytes = RandomBytes(n, seed);
    return {bytes.begin(), bytes.end()};
}
// 600,000 bytes, built once for all tests in this file.
const std::string kBase = Random(600'000, 1);
std::string NewVersion() {
    // Starts from the base, so only the edits below differ.
    std::string next = kBase;
    // Ten bytes at offset 100 change, forming the first block.
    next.replace(100, 10, "CHANGEDxxx");
    // Ten bytes at offset 500,000 change, forming the second block, far past the first.
    next.replace(500'000, 10, "0123456789");
    // Appending eight bytes makes the new file 600,008 bytes, so its size differs from the base as
    // well.
    next += "appended";
    return next;
}

// Makes the second block's new length run far past the payload.
std::vector<std::uint8_t> DamageSecondBlock(std::vector<std::uint8_t> payload) {
    // Reads a little-endian 32-bit word; for bytes 10 27 00 00 it gives 0x2710, 10000. The cast on
    // the top byte keeps the shift by 24 in unsigned arithmetic.
    auto word = [&](std::size_t at) {
        return payload[at] | payload[at + 1] << 8 | payload[at + 2] << 16 | static_cast<std::uint32_t>(payload[at + 3]) << 24;
    };
    // The offset is found from the larger of the two words at offsets 12 and 16 in the payload,
    // plus 20.
    const std::size_t second = 20 + std::max(word(12), word(16));
    // Writing 0xFF into these two bytes raises the length the comment above names well beyond what
    // the payload holds.
    payload[second + 16] = 0xFF;
    payload[second + 17] = 0xFF;
    return payload;
}

// Runs a patch entry against installed files in different states and follows each through both the
// build and the rename.
TEST_F(FilePassTest, PatchEntries) {
    const std::string next = NewVersion();
    struct Case {
        const char* name;
        std::optional<std::string> installed;
        bool damage;
        std::optional<std::string> temp;
        std::string log;
    };
    // Every row expects the pass to return 1, even the damaged one, where UpgradeFile itself
    // returns 0. A wrong-size base, a damaged block list and an already-new file all leave an
    // empty temporary file, while a missing base leaves none.
    const Case cases[] = {
        {"the installed base becomes the new file", kBase, false, next, "\t\tUpgradeFile returned 1 for file X.DLL\n"},
        {"a file of the wrong size leaves an empty temporary file", "another version", false, "",
         "\t\tUpgradeFile returned 1 for file X.DLL\n"},
        {"a damaged block list leaves nothing partial", kBase, true, "", "\t\tUpgradeFile returned 0 for file X.DLL\n"},
        {"a missing installed file is skipped", nullopt, false, nullopt,
         "\t\tFailed to open the src file X.DLL. Skipping.\n"},
        // A second run after one cut short: nothing to build, nothing to warn of.
        {"a file that is already the new version stays", next, false, "",
         "\tCreateUpgradedFiles: X.DLL is already the version this run installs.\n"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        ResetInstallation();
        if (row.installed)
            WriteFile(Prog("X.DLL"), *row.installed);
        std::vector<std::uint8_t> payload;
        // Patch builds the entry and its delta payload from kBase to next; the same payload is
        // then used intact or damaged.
        const package::FileEntry e = Patch("X.DLL", kBase, next, &payload);
        AddEntry(1, e, row.damage ? DamageSecondBlock(payload) : payload);
        OpenPackage();

        EXPECT_EQ(CreateUpgradedFiles(1), 1);
        EXPECT_EQ(Content(Prog("UPTMP0001.TMP")), row.temp);
        // A patch reads the base in place, so the installed file is unchanged until the rename.
        EXPECT_EQ(Content(Prog("X.DLL")), row.installed) << "a patch moves nothing into a backup";
        EXPECT_THAT(Log(), HasSubstr(row.log));
        // A warning is expected only when an empty temporary file stands for a file left unbuilt.
        // Tracing the rows: a wrong size (installed "another version") warns, a damaged base
        // (kBase) warns, an installed next does not, and a missing file has no temporary file at
        // all, so it does not warn either.
        const bool passedOver = row.temp && row.temp->empty() && row.installed != next;
        EXPECT_EQ(gState.runWarnings, passedOver ? std::vector<std::string>{"X.DLL not upgraded"}
                                                 : std::vector<std::string>{});
        if (row.damage) {
            // The damage is in the second block, so the log names block 2.
            EXPECT_THAT(Log(), HasSubstr("UpgradeFile: block 2"));
        }

        // Unlike a replace entry, a patch makes no backup during the build.
        EXPECT_FALSE(fs::exists(Prog("Release2/X0001.IIB"))) << "the base stays in place until the rename";
        struct stat before {};
        const bool built = row.temp && !row.temp->empty();
        if (built) {
            // Records the installed file's inode so the backup can be shown to be the same file
            // after the rename.
            ASSERT_EQ(::stat(Prog("X.DLL").c_str(), &before), 0);
        }

        // What the rename pass installs: the new file, or nothing; the base
        // it replaces is moved, not copied, into its backup (read once, by
        // the patch).
        RenameList list(2);
        list[1] = {"X.DLL", package::DIR_PROGRAM};
        // Renames entry 1's temporary file; with an empty one the test expects the installed file
        // to be kept.
        EXPECT_EQ(RenameTempFiles(list, 1), 1);
        // A built row installs its temporary content; otherwise the installed file, or its
        // absence, stays.
        EXPECT_EQ(Content(Prog("X.DLL")), built ? row.temp : row.installed);
        EXPECT_EQ(Content(Prog("Release2/X0001.IIB")), built ? row.installed : nullopt);
        struct stat backup {};
        if (built && ::stat(Prog("Release2/X0001.IIB").c_str(), &backup) == 0) {
            // An equal inode shows the base was moved into the backup, not copied.
            EXPECT_EQ(backup.st_ino, before.st_ino);
        }
        if (built) {
            EXPECT_THAT(Log(), HasSubstr("\tBacked up X.DLL to Release2\\X0001.IIB\n"));
        }
    }
}

// In a directory another account may write, that account could keep a
// hard link to the installed file and rewrite a moved backup through it
// before a revert: the base is copied into its backup instead.
TEST_F(FilePassTest, APatchedBaseInADirectoryOthersMayWriteIsCopiedIntoItsBackup) {
    const std::string next = NewVersion();
    // The subdirectory gets every permission bit, so accounts other than the owner may write to
    // it.
    fs::create_directories(Prog("sub"));
    fs::permissions(Prog("sub"), fs::perms::all);
    WriteFile(Prog("sub/X.DLL"), kBase);
    struct stat installed {};
    // Kept to compare with the backup's inode after the rename.
    ASSERT_EQ(::stat(Prog("sub/X.DLL").c_str(), &installed), 0);
    std::vector<std::uint8_t> payload;
    AddEntry(1, Patch("sub\\X.DLL", kBase, next, &payload), payload);
    OpenPackage();
    ASSERT_EQ(CreateUpgradedFiles(1), 1);
    RenameList list(2);
    list[1] = {"sub\\X.DLL", package::DIR_PROGRAM};
    ASSERT_EQ(RenameTempFiles(list, 1), 1);

    EXPECT_EQ(Content(Prog("sub/X.DLL")), next);
    EXPECT_EQ(Content(Prog("Release2/X0001.IIB")), kBase);
    struct stat backup {};
    ASSERT_EQ(::stat(Prog("Release2/X0001.IIB").c_str(), &backup), 0);
    // A different inode shows the backup is a new copy, not the moved installed file.
    EXPECT_NE(backup.st_ino, installed.st_ino);
}

// Overrides the patch entry's recorded final checksum and checks which values the build accepts.
TEST_F(FilePassTest, FinalChecksumAcceptsTheRecordedValueZeroAndAllOnes) {
    const std::string next = NewVersion();
    struct Case {
        const char* name;
        // nullopt keeps the checksum Patch recorded, which matches next.
        std::optional<std::uint32_t> expected;  // nullopt: the right one
        int result;
    };
    const Case cases[] = {
        {"right checksum", nullopt, 1},
        {"wrong checksum", 0x12345678u, 0},
        {"0 accepts anything", 0u, 1},
        {"0xFFFFFFFF accepts anything", 0xFFFFFFFFu, 1},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        ResetInstallation();
        WriteFile(Prog("X.DLL"), kBase);
        std::vector<std::uint8_t> payload;
        package::FileEntry e = Patch("X.DLL", kBase, next, &payload);
        // Only rows with a value replace the recorded checksum.
        if (row.expected)
            e.newChecksum = *row.expected;
        AddEntry(1, e, payload);
        OpenPackage();
        EXPECT_EQ(CreateUpgradedFiles(1), row.result);
        // A failed check leaves the temporary file empty rather than holding the unverified
        // content.
        EXPECT_EQ(Content(Prog("UPTMP0001.TMP")), row.result ? next : "") << "nothing unverified stays";
        if (!row.result) {
            // The log reports the checksum actually computed over next, so the test computes the
            // same value to build the expected line.
            const auto found = static_cast<unsigned long>(ChecksumBytes(next.data(), next.size()));
            EXPECT_THAT(Log(), HasSubstr(Format("New file (UPTMP0001.TMP) failed at final checksum. (Found %#lx, "
                                                "Expected 0x12345678)\n",
                                                found)));
        }
    }
}

TEST_F(FilePassTest, RevertBringsTheBackupBackAndRunsTheDeltaBackwards) {
    // Mode 2 runs the pass as a revert.
    gState.mode = 2;
    const std::string next = NewVersion();
    // X.DLL stands installed with its replacement, and its backup holds the earlier content.
    WriteFile(Prog("X.DLL"), "new X");
    WriteFile(Prog("Release2/X0001.IIB"), "old X");
    // Y.DLL holds the patched version, so the revert must run the delta from next back to kBase.
    WriteFile(Prog("Y.DLL"), next);
    AddEntry(1, Replace("X.DLL", "new X"), Bytes("new X"));
    std::vector<std::uint8_t> payload;
    AddEntry(2, Patch("Y.DLL", kBase, next, &payload), payload);
    // Entry 3 has no backup, so its revert builds nothing and logs that.
    AddEntry(3, Replace("Z.DLL", "new Z"), Bytes("new Z"));  // no backup
    OpenPackage();

    // Three entries, and the pass still reports 1 though Z has nothing to revert.
    ASSERT_EQ(CreateUpgradedFiles(3), 1);
    // The backup stays until the whole revert is done: one cut short finds it.
    ExpectFiles(Prog(), {{"UPTMP0001.TMP", "old X"},
                         {"Release2/X0001.IIB", "old X"},
                         {"UPTMP0002.TMP", kBase},
                         {"UPTMP0003.TMP", nullopt}});
    // The backward delta gives its result a different fixed time stamp from the one an upgrade
    // uses.
    EXPECT_EQ(ModificationTime(Prog("UPTMP0002.TMP")), 900'000'000);
    const std::string log = Log();
    EXPECT_THAT(log, HasSubstr("\tReverting X.DLL...\n"));
    EXPECT_THAT(log, HasSubstr("\tMODE 2\n"));
    EXPECT_THAT(log, HasSubstr("\tRestored Release2\\X0001.IIB to UPTMP0001.TMP\n"));
    EXPECT_THAT(log, HasSubstr("\tFreeing memory while reverting...\n"));
    EXPECT_THAT(log, HasSubstr("\t\tRevertFile returned 1 for file Y.DLL\n"));
    // The backward run logs the base's checksum and size in hex as the targets it checks against.
    EXPECT_THAT(log, HasSubstr(Format("\tExpected Cksm  %lx; Expected size %lx\n",
                                      static_cast<unsigned long>(ChecksumBytes(kBase.data(), kBase.size())),
                                      static_cast<unsigned long>(kBase.size()))));
    EXPECT_THAT(log, HasSubstr("\tBackup file Release2\\Z0003.IIB doesn't exist\n"));

    RenameList list(4);
    list[1] = {"X.DLL", package::DIR_PROGRAM};
    list[2] = {"Y.DLL", package::DIR_PROGRAM};
    list[3] = {"Z.DLL", package::DIR_PROGRAM};
    // After the rename X and Y are back to their earlier content; Z.DLL was never installed and
    // stays absent.
    ASSERT_EQ(RenameTempFiles(list, 3), 1);
    ExpectFiles(Prog(), {{"X.DLL", "old X"}, {"Y.DLL", kBase}, {"Z.DLL", nullopt}});
}

// A replaced file comes back from its backup: the revert never looks at the
// payload, so a damaged or missing one stops nothing.
TEST_F(FilePassTest, RevertOfAReplaceEntryNeverLoadsItsPayload) {
    // Both entries are replace entries with backups in place, so a revert can take each from its
    // backup alone.
    gState.mode = 2;
    WriteFile(Prog("X.DLL"), "new X");
    WriteFile(Prog("Release2/X0001.IIB"), "old X");
    WriteFile(Prog("Y.DLL"), "new Y");
    WriteFile(Prog("Release2/Y0002.IIB"), "old Y");
    std::string error;
    // Registers entry 1's record directly instead of through AddEntry, so its UPDATE payload can
    // be chosen freely.
    resources_.push_back({"FILEENTRY", 1, *mkfix::WriteFileEntry(Replace("X.DLL", "new X"), &error)});
    resources_.push_back({"UPDATE", 1, {5, 0, 0, 0, 0, 7, 1, 2, 3}});  // a stream that does not decode
    // Entry 2 gets a record and no UPDATE resource at all, covering a missing payload next to a
    // damaged one.
    resources_.push_back({"FILEENTRY", 2, *mkfix::WriteFileEntry(Replace("Y.DLL", "new Y"), &error)});
    OpenPackage();

    // Both reverts succeed from the backups even though neither payload could be expanded.
    ASSERT_EQ(CreateUpgradedFiles(2), 1);
    ExpectFiles(Prog(), {{"UPTMP0001.TMP", "old X"}, {"UPTMP0002.TMP", "old Y"}});
    const std::string log = Log();
    EXPECT_THAT(log, Not(HasSubstr("UPDATE at"))) << "no payload is loaded";
    EXPECT_THAT(log, Not(HasSubstr("Failed to decompress buffer.")));
}

// A zstd delta: the upgrade builds the new file from the tested base and
// keeps the base as the backup; anything else is never installed.
TEST_F(FilePassTest, ZstdDeltaUpgradesOnlyTheTestedBase) {
    const std::string next = NewVersion();
    std::vector<std::uint8_t> frame;
    // ZstdPatch builds the entry and a zstd frame that turns kBase into next.
    const package::FileEntry e = ZstdPatch("X.DLL", kBase, next, &frame);
    ASSERT_FALSE(frame.empty());
    // A frame under 200 bytes shows it holds the two edits, not the 600,008-byte file.
    ASSERT_LT(frame.size(), 200u) << "two small edits must not carry the file";
    std::string changed = kBase;
    // Flipping one bit at offset 300,000 keeps the size and changes the checksum, so only the
    // checksum test can reject it.
    changed[300'000] ^= 1;
    // Dropping the last three bytes leaves a frame that ends before its data is complete.
    const std::vector<std::uint8_t> cut(frame.begin(), frame.end() - 3);
    struct Case {
        const char* name;
        std::string installed;
        std::vector<std::uint8_t> payload;
        std::string temp;
        std::string log;
    };
    // The base test happens before anything is written, so both failing rows leave an empty
    // temporary file rather than a partial one.
    const Case cases[] = {
        {"the installed base becomes the new file", kBase, frame, next, "\t\tUpgradeFile returned 1 for file X.DLL\n"},
        {"a base of the right size and another checksum is skipped", changed, frame, "",
         "\t\tUpgradeFile returned 1 for file X.DLL\n"},
        {"a frame cut short leaves nothing partial", kBase, cut, "", "UpgradeFile: the zstd frame ends early"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        ResetInstallation();
        WriteFile(Prog("X.DLL"), row.installed);
        AddFrame(1, e, row.payload);
        OpenPackage();

        EXPECT_EQ(CreateUpgradedFiles(1), 1);
        EXPECT_EQ(Content(Prog("UPTMP0001.TMP")), row.temp);
        EXPECT_THAT(Log(), HasSubstr(row.log));
        RenameList list(2);
        list[1] = {"X.DLL", package::DIR_PROGRAM};
        EXPECT_EQ(RenameTempFiles(list, 1), 1);
        // An empty temporary file means the rename keeps the installed file, whichever base it
        // was.
        EXPECT_EQ(Content(Prog("X.DLL")), row.temp.empty() ? row.installed : next);
        // The base is kept only for a file that was built.
        EXPECT_EQ(Content(Prog("Release2/X0001.IIB")), row.temp.empty() ? nullopt : std::optional(kBase));
    }
}

// A zstd delta cannot run backwards: its revert is the backup, tested
// against the entry's base. A missing or damaged backup leaves the new file
// in place and says so; nothing else is ever installed.
TEST_F(FilePassTest, ZstdDeltaRevertsFromTheTestedBackupOnly) {
    const std::string next = NewVersion();
    std::string damaged = kBase;
    // Flipping one bit at offset 1234 leaves the size equal and the content wrong.
    damaged[1234] ^= 0x20;
    struct Case {
        const char* name;
        std::optional<std::string> backup;
        std::optional<std::string> temp;
        std::string log;
    };
    // Only the first row restores; a damaged or short backup leaves an empty temporary file, and a
    // missing one leaves none.
    const Case cases[] = {
        {"the backup is the base", kBase, kBase, "\t\tRevertFile returned 1 for file X.DLL\n"},
        {"a damaged backup", damaged, "", "RevertFile: the backup is not the base file of this entry"},
        {"a backup cut short", kBase.substr(0, 1000), "", "RevertFile: the backup is not the base file of this entry"},
        {"no backup", nullopt, nullopt, "RevertFile: X.DLL cannot be reverted: its backup Release2\\X0001.IIB"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        ResetInstallation();
        gState.mode = 2;
        WriteFile(Prog("X.DLL"), next);
        if (row.backup)
            WriteFile(Prog("Release2/X0001.IIB"), *row.backup);
        std::vector<std::uint8_t> frame;
        AddFrame(1, ZstdPatch("X.DLL", kBase, next, &frame), frame);
        OpenPackage();

        EXPECT_EQ(CreateUpgradedFiles(1), 1);
        EXPECT_EQ(Content(Prog("UPTMP0001.TMP")), row.temp);
        EXPECT_THAT(Log(), HasSubstr(row.log));
        const bool restored = row.temp && !row.temp->empty();
        // A warning is expected exactly when the revert restored nothing.
        EXPECT_EQ(gState.runWarnings.empty(), restored);
        RenameList list(2);
        list[1] = {"X.DLL", package::DIR_PROGRAM};
        EXPECT_EQ(RenameTempFiles(list, 1), 1);
        // Without a restored base the rename leaves next installed.
        EXPECT_EQ(Content(Prog("X.DLL")), restored ? kBase : next);
        EXPECT_EQ(Content(Prog("Release2/X0001.IIB")), row.backup) << "the revert's end removes backups, not the pass";
    }
}

// A replace entry above 16 MiB: tested by one expansion that keeps nothing,
// then expanded again straight into its temporary file; its revert takes
// the backup and never expands the payload.
TEST_F(FilePassTest, ALargeReplaceEntryIsWrittenAsItIsExpandedAndRevertsFromItsBackup) {
    // LargeReplaceFile provides a file above 16 MiB, its container payload and its checksum.
    const LargeFile& large = LargeReplaceFile();
    const std::string old = "the version installed before";
    WriteFile(Prog("X.DLL"), old);
    package::FileEntry e = Replace("X.DLL", "");
    e.newSize = large.Size();
    e.newChecksum = large.Checksum();
    AddFrame(1, e, large.container);
    OpenPackage();

    ASSERT_EQ(CreateUpgradedFiles(1), 1);
    // EXPECT_TRUE on an equality keeps a mismatch from printing the whole file.
    EXPECT_TRUE(Content(Prog("UPTMP0001.TMP")) == large.Text()) << "the exact file";
    EXPECT_EQ(Content(Prog("Release2/X0001.IIB")), old);
    EXPECT_EQ(ModificationTime(Prog("UPTMP0001.TMP")), 1'000'000'000);
    EXPECT_THAT(Log(), HasSubstr("\t\tUpgradeFile returned 1 for file X.DLL\n"));
    // The file gauge's range and its final position both use GaugeRange of the file's size.
    EXPECT_THAT(fileProgress_.calls, ::testing::Contains(std::make_pair('r', base::GaugeRange(large.Size()))));
    EXPECT_THAT(fileProgress_.calls, ::testing::Contains(std::make_pair('p', base::GaugeRange(large.Size()))));
    RenameList list(2);
    list[1] = {"X.DLL", package::DIR_PROGRAM};
    ASSERT_EQ(RenameTempFiles(list, 1), 1);
    EXPECT_TRUE(Content(Prog("X.DLL")) == large.Text());

    // The revert runs on the installation the upgrade just produced, with X.DLL's backup from that
    // upgrade still in place.
    gState.mode = 2;
    ASSERT_EQ(CreateUpgradedFiles(1), 1);
    EXPECT_EQ(Content(Prog("UPTMP0001.TMP")), old);
    const std::string log = Log();
    const std::string lookup = "FindResource for UPDATE at 1,";
    // Equal first and last positions mean the lookup text appears at most once in the whole log,
    // from the upgrade; the revert adds no lookup.
    EXPECT_EQ(log.find(lookup), log.rfind(lookup)) << "only the upgrade loads the payload";
    ASSERT_EQ(RenameTempFiles(list, 1), 1);
    EXPECT_EQ(Content(Prog("X.DLL")), old);
}

// A damaged large container stops the pass at its entry before its target
// is touched: no backup, no temporary file, the reason in the log.
TEST_F(FilePassTest, ADamagedLargeReplaceEntryStopsThePassBeforeItsTargetIsTouched) {
    const LargeFile& large = LargeReplaceFile();
    const std::uint32_t size = large.Size(), crc = large.Checksum();
    // Dropping the last 64 bytes gives a stream that fails to decompress.
    const std::vector<std::uint8_t> cut(large.container.begin(), large.container.end() - 64);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> container;
        std::uint32_t newSize, newChecksum;
        std::string log;
    };
    // Each row damages the container or its entry in a different way, and each must be caught by
    // the first expansion, before any target file is touched.
    const Case cases[] = {
        {"a stream cut short", cut, size, crc, "Failed to decompress buffer.\n"},
        {"declares more than it holds", Declaring(large.container, size + 10), size + 10, crc,
         Format("ExpandPayload: the stream ends before the declared %u bytes.\n", size + 10)},
        {"holds more than it declares", Declaring(large.container, size - 1), size - 1, crc,
         Format("ExpandPayload: the stream holds more than the declared %u bytes.\n", size - 1)},
        {"declares more than its entry", Declaring(large.container, size + 1), size, crc,
         Format("ExpandPayload: declared size %u is more than the %u bytes its entry allows.\n", size + 1, size)},
        {"another checksum", large.container, size, crc ^ 1,
         Format("File X.DLL failed checksum. (Found %#lx, Expected %#lx)\n", static_cast<unsigned long>(crc),
                static_cast<unsigned long>(crc ^ 1))},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        ResetInstallation();
        WriteFile(Prog("X.DLL"), "installed");
        package::FileEntry e = Replace("X.DLL", "");
        e.newSize = row.newSize;
        e.newChecksum = row.newChecksum;
        AddFrame(1, e, row.container);
        OpenPackage();

        // Unlike a failed patch, a failed large replace entry fails the whole pass.
        EXPECT_EQ(CreateUpgradedFiles(1), 0);
        const std::string log = Log();
        EXPECT_THAT(log, HasSubstr(row.log));
        EXPECT_THAT(log, HasSubstr("\tExiting CreateUpgradedFiles: 0\n"));
        // The absence of the Upgrading line shows the pass never reached this entry's target.
        EXPECT_THAT(log, Not(HasSubstr("Upgrading X.DLL"))) << "no target is reached";
        ExpectFiles(Prog(), {{"X.DLL", "installed"}, {"Release2/X0001.IIB", nullopt}, {"UPTMP0001.TMP", nullopt}});
    }
}

// A replaced file is in its backup when its new content is written: a
// payload that fails then (a zstd frame cut short) stops the pass, for the
// run to be taken back, instead of leaving the name without its file.
TEST_F(FilePassTest, AReplaceEntryWhoseFrameFailsAsItIsWrittenStopsThePass) {
    std::string content;
    // Builds lines until the content reaches at least 20,000 bytes, so the compressed frame has
    // enough bytes for a cut to land inside its data.
    for (int i = 0; content.size() < 20000; ++i)
        content += "line " + std::to_string(i) + " of the new file\n";
    std::string error;
    const auto frame = mkfix::CompressZstd(Bytes(content), {}, &error);
    ASSERT_TRUE(frame) << error;
    // Dropping the last three bytes makes the frame end early only while it is being written.
    const std::vector<std::uint8_t> cut(frame->begin(), frame->end() - 3);
    WriteFile(Prog("X.DLL"), "installed");
    AddFrame(1, Replace("X.DLL", content), cut);
    OpenPackage();

    // The frame fails after the installed file is already in its backup, so the pass reports 0.
    EXPECT_EQ(CreateUpgradedFiles(1), 0);
    EXPECT_THAT(Log(), HasSubstr("UpgradeFile: the zstd frame ends early"));
    // The target name is gone, the backup holds the installed file, and the temporary file exists
    // but is empty.
    ExpectFiles(Prog(), {{"X.DLL", nullopt}, {"Release2/X0001.IIB", "installed"}, {"UPTMP0001.TMP", ""}});
}

// The second expansion, as the file is written, tests again what the first
// tested: a payload that changed in between is caught there, and nothing
// past the entry's size is written.
TEST_F(FilePassTest, AStreamedPayloadThatChangedAfterItsTestIsCaughtAsItIsWritten) {
    const LargeFile& large = LargeReplaceFile();
    // Content the same size as the large file with one bit flipped halfway through, so only its
    // checksum differs.
    std::vector<std::uint8_t> other = large.content;
    other[other.size() / 2] ^= 1;
    const std::vector<std::uint8_t> cut(large.container.begin(), large.container.end() - 64);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> container;
        std::string problem, log;
    };
    // The first row expects no problem and no particular log text; each of the other rows names
    // the problem string WriteStreamedPayload reports and the log line behind it.
    const Case cases[] = {
        {"the file it was tested to be", large.container, "", ""},
        {"cut short", cut, "UpgradeFile: X.DLL could not be expanded.", "Failed to decompress buffer.\n"},
        {"another content", mkfix::MakeContainer(other), "UpgradeFile: X.DLL is no longer the file its payload",
         "File X.DLL failed checksum."},
        {"holds more", Declaring(large.container, large.Size() - 1), "UpgradeFile: X.DLL could not be expanded.",
         "ExpandPayload: the stream holds more than the declared"},
    };
    package::FileEntry e = Replace("X.DLL", "");
    e.newSize = large.Size();
    e.newChecksum = large.Checksum();
    // Opens a package with no entries; each row calls WriteStreamedPayload directly with its own
    // payload.
    OpenPackage();
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EntryPayload payload;
        // The Streamed form is the one that is expanded straight into the output file.
        payload.form = EntryPayload::Form::Streamed;
        payload.bytes = row.container;
        // CreateTruncate starts each row with an empty output file.
        platform::File out = platform::File::Open(Prog("out").string(), platform::OpenMode::CreateTruncate);
        ASSERT_TRUE(out);
        std::string problem;
        base::NoProgress none;
        // Returns 1 on success and 0 on failure, filling problem in the failing case.
        EXPECT_EQ(WriteStreamedPayload("UpgradeFile", e, payload, out, none, &problem), row.problem.empty() ? 1 : 0);
        out.Close();
        EXPECT_THAT(problem, HasSubstr(row.problem));
        EXPECT_THAT(Log(), HasSubstr(row.log));
        // However the row fails, the output never grows past the entry's size.
        EXPECT_LE(fs::file_size(Prog("out")), large.Size());
        if (row.problem.empty()) {
            EXPECT_TRUE(Content(Prog("out")) == large.Text());
        }
    }
}

// Changes one byte of the package on disk when the file's writing starts,
// as another program writing to the executable under the run would: the
// package is mapped, so the second expansion reads the changed byte.
struct PackageChangedUnderTheRun final : base::Progress {
    // Acts only on the first SetRange call whose range equals when; done keeps it from acting
    // twice.
    void SetRange(std::uint32_t range) override {
        if (range != when || done)
            return;
        done = true;
        // Opening for both input and output keeps the existing content instead of truncating the
        // file.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(at);
        // Reads the byte at at and XORs it with 0x5A, so the written byte always differs from the
        // one read.
        const char c = static_cast<char>(f.get() ^ 0x5A);
        // Seeks back to the same offset, since reading the byte moved the position past it.
        f.seekp(at);
        f.put(c);
    }
    void SetPos(std::uint32_t) override {}
    fs::path path;
    std::streamoff at = 0;
    std::uint32_t when = 0;
    bool done = false;
};

TEST_F(FilePassTest, ALargePayloadThatChangesUnderTheRunStopsThePassWithNothingToInstall) {
    const LargeFile& large = LargeReplaceFile();
    WriteFile(Prog("X.DLL"), "installed");
    package::FileEntry e = Replace("X.DLL", "");
    e.newSize = large.Size();
    e.newChecksum = large.Checksum();
    AddFrame(1, e, large.container);
    OpenPackage();
    // Reads the package back to find where the container lies, so the change lands inside the
    // payload.
    const std::string package = ReadFile(dir_ / "package");
    const std::string container(large.container.begin(), large.container.end());
    const std::size_t at = package.find(container);
    ASSERT_NE(at, std::string::npos);
    PackageChangedUnderTheRun changer;
    changer.path = dir_ / "package";
    // Targets the middle of the container, past its start and before its end.
    changer.at = static_cast<std::streamoff>(at + container.size() / 2);
    // The file gauge is given this range as the entry's file starts to be written, which is after
    // the first expansion has tested the payload.
    changer.when = base::GaugeRange(large.Size());
    // Replaces the file gauge, so the change happens between the test and the writing.
    gState.fileProgress = &changer;

    // The second expansion reads the changed byte and fails, so the pass reports 0.
    EXPECT_EQ(CreateUpgradedFiles(1), 0);
    EXPECT_TRUE(changer.done);
    EXPECT_THAT(Log(), HasSubstr("\t\tUpgradeFile returned 0 for file X.DLL\n"));
    EXPECT_THAT(Log(), HasSubstr("\tExiting CreateUpgradedFiles: 0\n"));
    // The temporary file is left empty, so nothing unverified can be installed by a rename.
    EXPECT_EQ(Content(Prog("UPTMP0001.TMP")), "") << "nothing partial to install";
    EXPECT_EQ(Content(Prog("Release2/X0001.IIB")), "installed") << "the backup the run is taken back from";
}

TEST_F(FilePassTest, RevertBringsEachDataDirectoryItsOwnBackup) {
    // A revert of a DIR_DATA entry with backups beside the targets in a plain package.
    gState.mode = 2;
    gState.packageKind = package::KIND_PLAIN;
    WriteFile(dir_ / "data1" / "A0001.IIB", "old 1");
    WriteFile(dir_ / "data2" / "A0001.IIB", "old 2");
    // The payload "new" is never used; each data directory's temporary file comes from its own
    // backup.
    AddEntry(1, Replace("A.DLL", "new", package::DIR_DATA), Bytes("new"));
    OpenPackage();
    ASSERT_EQ(CreateUpgradedFiles(1), 1);
    // Each data directory gets its own backup's content, and prog gets nothing.
    ExpectFiles(dir_.path(), {{"data1/A0001.IIB", "old 1"},
                       {"data2/A0001.IIB", "old 2"},
                       {"data1/UPTMP0001.TMP", "old 1"},
                       {"data2/UPTMP0001.TMP", "old 2"},
                       {"prog/UPTMP0001.TMP", nullopt}});
}

TEST_F(FilePassTest, OldFixEntries) {
    struct Case {
        const char* name;
        // 1 runs an upgrade and 2 a revert.
        int mode;
        bool backup;
        std::optional<std::string> installed;  // after the pass
        std::string log;
    };
    // An upgrade leaves the file as it is. A revert writes the backup straight over the target,
    // with no temporary file, or logs a missing backup and leaves the file unchanged.
    const Case cases[] = {
        {"upgrade does nothing", 1, true, "fixed", "CreateUpgradedFiles: canTempName:= sub\\OLD.DLL\n"},
        {"revert restores the backup", 2, true, "before the fix",
         "\tRestored old fix Release2\\sub\\OLD0001.IIB to sub\\OLD.DLL\n"},
        {"revert without a backup", 2, false, "fixed", "\tBackup file for old fix Release2\\sub\\OLD0001.IIB doesn't exist\n"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        ResetInstallation();
        gState.mode = row.mode;
        WriteFile(Prog("sub/OLD.DLL"), "fixed");
        if (row.backup)
            WriteFile(Prog("Release2/sub/OLD0001.IIB"), "before the fix");
        // An ACTION_OLDFIX entry has an empty payload, so no UPDATE data exists to load.
        AddEntry(1, Entry("sub\\OLD.DLL", package::ACTION_OLDFIX), {});
        OpenPackage();
        EXPECT_EQ(CreateUpgradedFiles(1), 1);
        EXPECT_EQ(Content(Prog("sub/OLD.DLL")), row.installed);
        // Neither mode builds a temporary file for this kind of entry.
        EXPECT_FALSE(fs::exists(Prog("UPTMP0001.TMP")));
        EXPECT_THAT(Log(), HasSubstr(row.log));
        EXPECT_THAT(Log(), Not(HasSubstr("UPDATE at 1"))) << "no payload is loaded";
    }
}

// Entries 1 and 3 are valid while entry 2's record is missing, truncated or names a path outside
// the installation; each row must stop the pass at entry 2.
TEST_F(FilePassTest, DamagedRecordsStopThePass) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> record;
        std::string log;
    };
    package::FileEntry outside = Replace("..\\..\\evil.dll", "x");
    std::string error;
    const Case cases[] = {
        {"no FILEENTRY", {}, "Failed to load file entry resource.\n"},
        {"a name without its end", Bytes("NAME.DLL"), "Failed to load file entry resource.\n"},
        {"a name outside the installation", *mkfix::WriteFileEntry(outside, &error),
         "CreateUpgradedFiles: entry 2 names no file inside the installation.\n"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        ResetInstallation();
        AddEntry(1, Replace("A.DLL", "a"), Bytes("a"));
        if (!row.record.empty()) {
            // Only rows with a record register entry 2, and each gets a valid one-byte payload so
            // only the record can be at fault.
            resources_.push_back({"FILEENTRY", 2, row.record});
            resources_.push_back({"UPDATE", 2, mkfix::MakeContainer(Bytes("x"))});
        }
        AddEntry(3, Replace("C.DLL", "c"), Bytes("c"));
        OpenPackage();
        // The pass fails as a whole with 0 when one entry's record is bad.
        EXPECT_EQ(CreateUpgradedFiles(3), 0);
        EXPECT_THAT(Log(), HasSubstr(row.log));
        EXPECT_THAT(Log(), HasSubstr("\tExiting CreateUpgradedFiles: 0\n"));
        // Entry 1, built before the failure, keeps its temporary file.
        EXPECT_TRUE(fs::exists(Prog("UPTMP0001.TMP"))) << "entries done keep their files";
        EXPECT_FALSE(fs::exists(Prog("UPTMP0003.TMP"))) << "the pass stops at the failing entry";
        // The escaping name's file must never be created above the installation.
        EXPECT_FALSE(fs::exists(dir_ / "evil.dll"));
    }
}

}  // namespace

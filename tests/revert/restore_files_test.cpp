/*
 * Tests RestoreFiles, which reverts the installed release to a base release named in the patch
 * record. For each entry in that release's section it saves the version in place into the
 * installed release's backup directory, then copies the entry's backup over the installed file in
 * the program directory and in the data directories. Before anything changes, every path the
 * record lists is checked, and a refused entry makes the call change nothing and report 0. Entries
 * without a backup name are matched by checksum, missing backups are looked for in other recorded
 * releases, and faulted syscalls show that a failed copy is reported.
 */
#include "revert/restore_files.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "fileops/utils.h"
#include "platform/syscalls.h"
#include "tests/revert/revert_fixture.h"
#include "tests/support/syscalls_restored.h"
#include "tests/support/tree_snapshot.h"

using namespace testing_support;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Names a file in the backup directory the revert creates for the installed release.
class RestoreFilesTest : public RevertFixture {
protected:
    // The installed release's backup directory in the program directory.
    fs::path Saved(const std::string& name) const { return prog_ / "Release1101FP9HF17" / name; }
};

TEST_F(RestoreFilesTest, ASectionWithoutEntriesOrWithAnEmptyValue) {
    // A row: the record text to write, the expected result, and a log substring or nullptr when
    // the log is not checked.
    struct Case {
        const char* name;
        std::string record;
        int result;
        const char* log;
    };
    // A missing or empty section is nothing to do and gives 1; an empty BackupName or Checksum
    // value gives 0 with a logged read error.
    const Case cases[] = {
        {"section absent", LabelList("HOTFIXES", {kHotfix}), 1, nullptr},
        {"section empty", "[\"" + kBase + "\"]\r\n", 1, nullptr},
        {"empty backup name", "[\"" + kBase + "\"]\r\nBackupName001=\r\nFile001=vvelor.dll\r\n", 0,
         "Getting profile string for  BackupName001, section \"Release 11.0.1FP9|June 03, 2024\" in "},
        {"empty checksum", "[\"" + kBase + "\"]\r\nBackupName001=x.IIB\r\nFile001=vvelor.dll\r\nChecksum001=\r\n", 0,
         "Getting profile string for  Checksum001, section "},
    };
    WriteFile(prog_ / "vvelor.dll", "installed");
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        WriteRecord(row.record);
        const TreeSnapshot before = SnapshotTree(prog_);
        // The label carries trailing blanks; the rows that reach the entries show that it still
        // selects the section.
        EXPECT_EQ(RestoreFiles(kBase + "   "), row.result);
        // With no exclusions, the snapshot proves that no file under the program directory was
        // created, changed or removed in any row.
        EXPECT_EQ(ChangesOutside(before, SnapshotTree(prog_), {}), std::vector<std::string>{});
        if (row.log) {
            EXPECT_THAT(Log(), HasSubstr(row.log));
        }
    }
}

TEST_F(RestoreFilesTest, AProgramDirectoryFileIsRestoredInEveryDataDirectoryThatHasItAndSavedOnce) {
    WriteFile(prog_ / "vvelor.dll", "hotfix");
    WriteFile(data1_ / "vvelor.dll", "hotfix in data1");
    WriteFile(data2_ / "vvelor.dll", "hotfix in data2");
    // The base release's copy of the file, named by the entry below.
    WriteFile(prog_ / "Release1101FP9" / "vvelor0010.IIB", kVvelorBase);
    // Each data directory has its own ini, which the revert saves into a backup directory beside
    // that data directory.
    WriteFile(data1_ / "VELOR.INI", "[Velor]\r\nCFP_LP_CURRENT=1\r\n");
    WriteFile(data2_ / "VELOR.INI", "[Velor]\r\nCFP_LP_CURRENT=2\r\n");
    const std::string record =
        ReleaseSection(kBase, {{"vvelor.dll", Crc(kVvelorBase), "Release1101FP9\\vvelor0010.IIB"}});
    WriteRecord(record);

    // The backup replaces the installed file in the program directory and in both data
    // directories.
    EXPECT_EQ(RestoreFiles(kBase), 1);
    for (const fs::path& dir : {prog_, data1_, data2_})
        EXPECT_EQ(ReadFile(dir / "vvelor.dll"), kVvelorBase) << dir;
    // The backup directory is named from the installed release and recorded in the state.
    EXPECT_EQ(gState.backupDir, "Release1101FP9HF17");
    // Only the program directory's version is saved, not the data directories' versions.
    EXPECT_EQ(ReadFile(Saved("vvelor0010.IIB")), "hotfix");
    // The patch record in force before the revert is saved as PATCH_INI.BCK.
    EXPECT_EQ(ReadFile(Saved("PATCH_INI.BCK")), record);
    EXPECT_EQ(ReadFile(data1_ / "Release1101FP9HF17" / "VELOR_INI.BCK"), "[Velor]\r\nCFP_LP_CURRENT=1\r\n");
    EXPECT_EQ(ReadFile(data2_ / "Release1101FP9HF17" / "VELOR_INI.BCK"), "[Velor]\r\nCFP_LP_CURRENT=2\r\n");
    EXPECT_THAT(Log(), HasSubstr("\t\tCreated backup directory Release1101FP9HF17\n"));

    // A second revert in the same state keeps the first copies; a data
    // directory that is the program directory is passed over.
    gState.gpVelorData.push_back(prog_.string());
    gState.giPartitions = 3;
    // New content and a changed ini, so that any overwrite of the first copies would show.
    WriteFile(prog_ / "vvelor.dll", "hotfix again");
    WriteFile(data1_ / "vvelor.dll", "hotfix again");
    WriteFile(data1_ / "VELOR.INI", "[Velor]\r\nCFP_LP_CURRENT=changed\r\n");
    EXPECT_EQ(RestoreFiles(kBase), 1);
    EXPECT_EQ(ReadFile(prog_ / "vvelor.dll"), kVvelorBase);
    EXPECT_EQ(ReadFile(data1_ / "vvelor.dll"), kVvelorBase);
    EXPECT_THAT(Log(), HasSubstr("\tRestoreFiles(): data directory " + prog_.string() +
                                 " same as the program directory " + prog_.string() + "\n"));
    // The copies from the first revert keep their content.
    EXPECT_EQ(ReadFile(Saved("vvelor0010.IIB")), "hotfix");
    EXPECT_EQ(ReadFile(data1_ / "Release1101FP9HF17" / "VELOR_INI.BCK"), "[Velor]\r\nCFP_LP_CURRENT=1\r\n");
}

TEST_F(RestoreFilesTest, AFileOfTheDataDirectoriesIsRestoredInEachOfThem) {
    struct Case {
        const char* name;
        bool inData1;
        bool saved;  // only a file found in the first data directory is saved
    };
    // In the second row DATA1 lacks the file, yet it is restored there too.
    const Case cases[] = {{"in both", true, true}, {"only in the second", false, false}};
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Removing the backup directory lets each row check on its own whether a copy was saved.
        fs::remove_all(prog_ / "Release1101FP9HF17");
        // Clears the first row's file so the second row starts without it in DATA1.
        fs::remove(data1_ / "nvelor.dll");
        if (row.inData1)
            WriteFile(data1_ / "nvelor.dll", "hotfix 1");
        WriteFile(data2_ / "nvelor.dll", "hotfix 2");
        WriteFile(prog_ / "Release1101FP9" / "nvelor0012.IIB", "base nvelor");
        WriteRecord(ReleaseSection(kBase, {{"nvelor.dll", Crc("base nvelor"), "Release1101FP9\\nvelor0012.IIB"}}));

        EXPECT_EQ(RestoreFiles(kBase), 1);
        EXPECT_EQ(ReadFile(data1_ / "nvelor.dll"), "base nvelor");
        EXPECT_EQ(ReadFile(data2_ / "nvelor.dll"), "base nvelor");
        // A file of the data directories is never created in the program directory.
        EXPECT_FALSE(fs::exists(prog_ / "nvelor.dll"));
        EXPECT_EQ(fs::exists(Saved("nvelor0012.IIB")), row.saved);
        if (row.saved) {
            EXPECT_EQ(ReadFile(Saved("nvelor0012.IIB")), "hotfix 1");
        }
    }
}

TEST_F(RestoreFilesTest, AnEntryWithoutBackupNameTakesASimilarFileWithTheBaseChecksum) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // in the program directory
        int result;
        std::string restored;
    };
    const Case cases[] = {
        {"a copy beside it", {{"vvelor.dll", "hotfix"}, {"vvelor_orig.dll", kVvelorBase}}, 1, kVvelorBase},
        // The installed file is itself the base version: it must not be
        // copied onto itself, which would empty it.
        {"the installed file itself", {{"vvelor.dll", kVvelorBase}}, 1, kVvelorBase},
        {"no match", {{"vvelor.dll", "hotfix"}, {"vvelor_other.dll", "something else"}}, 0, "hotfix"},
    };
    // Kind 0 makes no backup directory, so the rows differ only in the program directory's files.
    gState.packageKind = 0;
    WriteRecord(ReleaseSection(kBase, {{"vvelor.dll", Crc(kVvelorBase), ""}}));
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Clears the program directory except the record written above, which every row shares.
        for (const auto& entry : fs::directory_iterator(prog_))
            if (entry.path().filename() != "PATCH.INI")
                fs::remove_all(entry.path());
        for (const auto& [name, content] : row.files)
            WriteFile(prog_ / name, content);
        EXPECT_EQ(RestoreFiles(kBase), row.result);
        EXPECT_EQ(ReadFile(prog_ / "vvelor.dll"), row.restored);
    }
    // Logged by the "no match" row, where no file carries the base checksum.
    EXPECT_THAT(Log(), HasSubstr("\tRestoreFiles(): bOK false for to " + prog_.string() + "\\vvelor.dll\n"));
}

// FindFileByChecksum looks in the directory named by the entry for another file whose content has
// that name's base checksum, and returns its path in backslash form, or an empty string when none
// is found.
TEST_F(RestoreFilesTest, FindFileByChecksumLooksWhereTheNameSays) {
    WriteFile(prog_ / "vvelor.dll", "hotfix");
    WriteFile(prog_ / "vvelor.bak", kVvelorBase);
    WriteFile(prog_ / "SUB" / "vvelor_1.dll", kVvelorBase);
    WriteFile(prog_ / "other.dll", kVvelorBase);  // the base checksum of another name
    struct Case {
        const char* fileName;
        const char* expected;
    };
    const Case cases[] = {
        {"vvelor.dll", "vvelor.bak"},
        {"SUB\\vvelor.dll", "SUB\\vvelor_1.dll"},
        {"other.dll", ""},
        {"missing.dll", ""},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.fileName);
        // A name with no matching file, or with no file at all, gives an empty string.
        EXPECT_EQ(FindFileByChecksum(row.fileName), row.expected);
    }
}

TEST_F(RestoreFilesTest, AMissingBackup) {
    struct Case {
        const char* file;
        int result;
        bool deleted;      // the installed file
        bool backupMade;   // the version in place became the backup
        const char* log;
    };
    // The first three names are deleted without a backup and vstrings.dll is left in place, all
    // with result 1; any other name fails with 0 and the version in place becomes the backup.
    const Case cases[] = {
        {"help.sym", 1, true, false, nullptr},
        {"driver.sys", 1, true, false, nullptr},
        {"vweb.exe", 1, true, false, nullptr},
        {"vstrings.dll", 1, false, false, nullptr},
        {"other.dll", 0, false, true, "\tRestoreFiles():checksum for  {prog}\\other.dll is 0x1a2b3c\n"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.file);
        fs::remove_all(prog_ / "Release1101FP9");
        fs::create_directories(prog_ / "Release1101FP9");
        WriteFile(prog_ / row.file, "hotfix content");
        // The backup name is the file's stem followed by 0007.IIB.
        const std::string backup = "Release1101FP9\\" + StripExtension(row.file) + "0007.IIB";
        // The checksum matches no file, so the backup is treated as missing.
        WriteRecord(ReleaseSection(kBase, {{row.file, "0x1a2b3c", backup}}));

        EXPECT_EQ(RestoreFiles(kBase), row.result);
        EXPECT_EQ(!fs::exists(prog_ / row.file), row.deleted);
        const fs::path backupPath = prog_ / "Release1101FP9" / (StripExtension(row.file) + "0007.IIB");
        EXPECT_EQ(fs::exists(backupPath), row.backupMade);
        if (row.backupMade) {
            EXPECT_EQ(ReadFile(backupPath), "hotfix content");
        }
        if (row.log) {
            std::string line = row.log;
            // Puts the program directory into the row's log pattern in place of its placeholder.
            line.replace(line.find("{prog}"), 6, prog_.string());
            EXPECT_THAT(Log(), HasSubstr("\tRestoreFiles(): bOK false for to " + prog_.string() + "\\" + row.file));
            EXPECT_THAT(Log(), HasSubstr(line));
        }
    }
}

TEST_F(RestoreFilesTest, AMissingBackupIsLookedForInTheRecordedReleases) {
    // FIXPACKS: a release without a backup directory, and one whose
    // directory lacks the file (it receives the version in place).
    // HOTFIXES: a release that kept the wanted version.
    const std::string fp8 = "Release 11.0.1FP8|March 01, 2024";
    const std::string fp7 = "Release 11.0.1FP7|January 01, 2024";
    const std::string hf3 = "Release 11.0.1FP9 HF3|July 01, 2024";
    // FP8 has an empty backup directory and FP7 none at all, which is logged.
    fs::create_directories(prog_ / "Release1101FP8");
    fs::create_directories(prog_ / "Release1101FP9");
    // Only the HF3 directory holds a copy with the entry's checksum.
    WriteFile(prog_ / "Release1101FP9HF3" / "other0011.IIB", "wanted");
    WriteFile(prog_ / "other.dll", "hotfix content");
    WriteRecord(LabelList("FIXPACKS", {fp7, fp8}) + LabelList("HOTFIXES", {hf3}) +
                ReleaseSection(kBase, {{"other.dll", Crc("wanted"), "Release1101FP9\\other0011.IIB"}}));
    gState.packageKind = 0;

    EXPECT_EQ(RestoreFiles(kBase), 1);
    EXPECT_EQ(ReadFile(prog_ / "other.dll"), "wanted");
    // The FP8 directory, which lacked the file, receives the version that was in place.
    EXPECT_EQ(ReadFile(prog_ / "Release1101FP8" / "other0011.IIB"), "hotfix content");
    EXPECT_EQ(ReadFile(prog_ / "Release1101FP9" / "other0011.IIB"), "wanted");  // the version in place
    EXPECT_THAT(Log(), HasSubstr("No backup dir for " + fp7 + "\n"));

    // A copy whose checksum is the fixes list's base checksum also serves.
    WriteFile(prog_ / "Release1101FP8" / "other0011.IIB", kOtherBase);
    fs::remove(prog_ / "Release1101FP9" / "other0011.IIB");
    // Called directly with the checksum "0x1", a copy in FP8 with the base content is found and
    // restored.
    EXPECT_EQ(FindBackupInLabels("other0011.IIB", prog_.string() + "\\other.dll", "0x1"), 1);
    EXPECT_EQ(ReadFile(prog_ / "other.dll"), kOtherBase);
}

// A record someone else wrote may name anything: every path it lists is
// checked before the revert changes a thing. The paths lead into the test's
// own directory, one level above the program directory.
TEST_F(RestoreFilesTest, ARecordNamingPathsOutsideTheInstallationChangesNothing) {
    struct Case {
        const char* name;
        RecordEntry entry;
        const char* refused;  // the key=value logged
    };
    // The good entry's backup, reused by most bad rows so that only the path under test differs.
    const std::string kept = "Release1101FP9\\vvelor0010.IIB";
    // The bad entry is the second in the section, so each refusal names a key ending in 002.
    const Case cases[] = {
        {"file outside", {"..\\outside.txt", Crc(kVvelorBase), kept}, "File002=..\\outside.txt"},
        {"added file outside, deleted", {"..\\outside.txt", "0", ""}, "File002=..\\outside.txt"},
        {"absolute file", {"/outside.txt", Crc(kVvelorBase), kept}, "File002=/outside.txt"},
        {"drive", {"C:\\outside.txt", Crc(kVvelorBase), kept}, "File002=C:\\outside.txt"},
        {"empty component", {"SUB\\\\vvelor.dll", Crc(kVvelorBase), kept}, "File002=SUB\\\\vvelor.dll"},
        {"dot component", {".\\vvelor.dll", Crc(kVvelorBase), kept}, "File002=.\\vvelor.dll"},
        {"control character", {"vvelor\x01.dll", Crc(kVvelorBase), kept}, "File002=vvelor\\x01.dll"},
        {"backup outside", {"vvelor.dll", Crc("secret"), "Release1101FP9\\..\\..\\secret.txt"},
         "BackupName002=Release1101FP9\\..\\..\\secret.txt"},
        {"backup beside the program directory", {"vvelor.dll", Crc("secret"), "..\\secret.txt"},
         "BackupName002=..\\secret.txt"},
        {"backup in a directory of the product", {"vvelor.dll", Crc("product"), "SUB\\product.dat"},
         "BackupName002=SUB\\product.dat"},
        {"backup below a backup directory", {"vvelor.dll", Crc("product"), "Release1101FP9\\SUB\\a.IIB"},
         "BackupName002=Release1101FP9\\SUB\\a.IIB"},
        {"backup without a name", {"vvelor.dll", Crc(kVvelorBase), "Release1101FP9\\"},
         "BackupName002=Release1101FP9\\"},
        {"backup without a directory", {"vvelor.dll", Crc(kVvelorBase), "vvelor0010.IIB"},
         "BackupName002=vvelor0010.IIB"},
    };
    // Files outside the program directory that a refused entry would reach.
    WriteFile(dir_ / "outside.txt", "someone else's");
    WriteFile(dir_ / "secret.txt", "secret");
    // Limits the permissions of the file that a backup path would read.
    fs::permissions(dir_ / "secret.txt", fs::perms::owner_read | fs::perms::owner_write);
    WriteFile(prog_ / "SUB" / "product.dat", "product");
    WriteFile(prog_ / "SUB" / "vvelor.dll", "hotfix");
    WriteFile(prog_ / "vvelor.dll", "hotfix");
    WriteFile(prog_ / "Release1101FP9" / "vvelor0010.IIB", kVvelorBase);
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // A good entry first: nothing is restored before the bad one is found.
        WriteRecord(LabelList("HOTFIXES", {kHotfix}) +
                    ReleaseSection(kBase, {{"vvelor.dll", Crc(kVvelorBase), kept}, row.entry}));
        // The snapshot covers the test's whole directory, so writes outside the program directory
        // show too.
        const TreeSnapshot before = SnapshotTree(dir_.path());
        // Reset so the check below sees whether this row's revert set it.
        gState.installationChanged = false;
        EXPECT_EQ(RestoreFiles(kBase), 0);
        EXPECT_FALSE(gState.installationChanged);
        // Only the upgrade log may change.
        EXPECT_EQ(ChangesOutside(before, SnapshotTree(dir_.path()), {"tmp/UPGRADE.LOG"}), std::vector<std::string>{});
        // The log names the section and the refused key with its value.
        EXPECT_THAT(Log(), HasSubstr("PATCH.INI: section \"" + kBase + "\", " + row.refused + " "));
    }
}

// Fails the creation of, or every write to, a file of one name.
struct CopyFault {
    static inline const char* name = nullptr;
    static inline bool failWrites = false;
    static inline int victim = -1;
    static int OpenAt(int dirFd, const char* file, int flags, mode_t mode) {
        // Hits only a create of a file with exactly the watched name; other opens pass through.
        const bool hit = (flags & O_CREAT) && std::strcmp(file, name) == 0;
        // Without failWrites the create itself fails with EACCES.
        if (hit && !failWrites) {
            errno = EACCES;
            return -1;
        }
        int fd = platform::DefaultSyscalls().openat(dirFd, file, flags, mode);
        // With failWrites the open succeeds and the descriptor is remembered, so every write to it
        // fails.
        if (hit)
            victim = fd;
        return fd;
    }
    static ssize_t Write(int fd, const void* buf, size_t count) {
        // A write to the remembered descriptor fails with ENOSPC, cutting the copy short.
        if (fd == victim) {
            errno = ENOSPC;
            return -1;
        }
        return platform::DefaultSyscalls().write(fd, buf, count);
    }
};

TEST_F(RestoreFilesTest, AFailedRestoreCopyIsReported) {
    struct Case {
        const char* name;
        bool fault, failWrites;
        int result;
    };
    const Case cases[] = {
        {"copied", false, false, 1},
        {"target cannot be created", true, false, 0},
        {"short copy", true, true, 0},
    };
    gState.packageKind = 0;
    // A large backup whose checksum the entry below records, so the restore must copy all of it.
    const std::string big(200000, 'b');
    WriteFile(prog_ / "Release1101FP9" / "vvelor0010.IIB", big);
    WriteRecord(ReleaseSection(kBase, {{"vvelor.dll", Crc(big), "Release1101FP9\\vvelor0010.IIB"}}));
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        WriteFile(prog_ / "vvelor.dll", "hotfix");
        {
            // Restores the real syscalls when the block ends, so the log checks and the next row
            // use them.
            SyscallsRestored restored;
            CopyFault::name = "vvelor.dll";
            CopyFault::failWrites = row.failWrites;
            // Reset so that a descriptor number left from an earlier row cannot be taken for this
            // row's target.
            CopyFault::victim = -1;
            if (row.fault) {
                platform::Sys().openat = CopyFault::OpenAt;
                platform::Sys().write = CopyFault::Write;
            }
            // Either failure makes the whole restore report 0.
            EXPECT_EQ(RestoreFiles(kBase), row.result);
        }
        if (row.result == 1)
            EXPECT_EQ(ReadFile(prog_ / "vvelor.dll"), big);
        else
            EXPECT_THAT(Log(), HasSubstr("\tRestoreFiles(): Failed to restore " + prog_.string() +
                                         "\\Release1101FP9\\vvelor0010.IIB to " + prog_.string() + "\\vvelor.dll\n"));
    }
    // A package of kind 0 keeps no copies of its own.
    EXPECT_EQ(gState.backupDir, "");
    EXPECT_FALSE(fs::exists(prog_ / "Release1101FP9HF17"));
}

}  // namespace

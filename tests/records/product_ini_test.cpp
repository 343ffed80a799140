/*
 * Exercises the routines that update or restore the product ini and the patch record around an
 * upgrade or a revert, against a throwaway installation. Each test sets the shared installer
 * state, lays files into the program and data directories, calls UpdateVelorIni, RestoreVelorIni
 * or the single-key helpers, then compares whole file contents and searches the upgrade log. The
 * table-driven tests wipe the program directory and reset the state fields a row may change before
 * every row, because gState and the directory outlive each row. Ini text is built with Velor so
 * that key order and CRLF line endings match byte for byte what the engine writes.
 */
#include "records/product_ini.h"

#include <cerrno>
#include <functional>
#include <optional>

#include "tests/records/records_fixture.h"

using namespace testing_support;

namespace {

// Builds one [Velor] section with CRLF after the header and after each line. For example
// Velor({"A=1"}) gives "[Velor]\r\nA=1\r\n", and Velor({}) gives only the header line, which is
// the content expected of a copy saved for a key that was absent.
std::string Velor(std::initializer_list<std::string> lines) {
    std::string text = "[Velor]\r\n";
    for (const std::string& line : lines)
        text += line + "\r\n";
    return text;
}

class ProductIniTest : public RecordsTest {
protected:
    // Numbering starts at 1, so Data(1) is DATA1, the first entry the fixture puts in gpVelorData.
    fs::path Data(int i) const { return dir_ / ("DATA" + std::to_string(i)); }
    // Where a file is after the step, or nullopt when it must not be there.
    void ExpectFile(const fs::path& path, const std::optional<std::string>& content) const {
        // One row checks up to three files; the trace names the one that differed.
        SCOPED_TRACE(path.string());
        // A nullopt asserts absence; an empty string would instead require an existing, empty
        // file.
        if (!content) {
            EXPECT_FALSE(fs::exists(path));
            return;
        }
        EXPECT_EQ(ReadFile(path), *content);
    }
};

// The upgrade from the base (kBaseLabel, backup directory Release1101FP9)
// to kHf17, with the installation at kHf16.
TEST_F(ProductIniTest, UpgradeMovesTheKeysOn) {
    // The backup directory the upgrade is expected to use under the program directory, as the
    // comment above the test names it.
    const fs::path copyDir = Prog() / "Release1101FP9";
    const std::string live = Velor({"Directory=C:\\DATA", "CFP_LP_CURRENT=" + kHf16});
    // A row: setUp lays the files for the row, ini is the live ini expected afterwards, the two
    // optionals are the expected copies (nullopt means none may exist), and logged is a substring
    // searched for in the log, left unchecked when empty.
    struct Case {
        const char* name;
        std::function<void()> setUp;
        std::string ini;                            // PROG\VELOR.INI after
        std::optional<std::string> iniCopy, patchCopy;  // in copyDir after
        std::string logged;
    };
    // Key order in the expected ini matters because the comparison is exact: keys already present
    // keep their place and missing ones are appended in the order the engine writes them, so with
    // no ini at all BASE_VERSION comes first, while with a live ini it comes last.
    const Case cases[] = {
        {"no ini anywhere: one is made, no copy", [] {},
         Velor({"CFP_LP_BASE_VERSION=" + kBaseLabel, "CFP_LP_CURRENT=" + kHf17, "CFP_LP_PREV=" + kHf16}), std::nullopt,
         std::nullopt, ""},
        {"an ini and a record: both copied first",
         [&] {
             // Both files exist here, so both copies must be made before any key changes; the
             // expected copies equal this pre-upgrade content.
             WriteFile(Prog() / "VELOR.INI", live);
             WriteFile(Prog() / "PATCH.INI", "[HOTFIXES]\r\n");
         },
         Velor({"Directory=C:\\DATA", "CFP_LP_CURRENT=" + kHf17, "CFP_LP_PREV=" + kHf16,
                "CFP_LP_BASE_VERSION=" + kBaseLabel}),
         live, "[HOTFIXES]\r\n",
         "\tUpdateVelorIni: backed up  " + EnginePath(Prog(), "PATCH.INI") + " to " +
             EnginePath(Prog(), "Release1101FP9\\PATCH_INI.BCK") + "\n"},
        {"current SKIP: the previous is the base version",
         [&] { WriteFile(Prog() / "VELOR.INI", Velor({"CFP_LP_CURRENT=SKIP", "CFP_LP_BASE_VERSION=" + kHf16})); },
         Velor({"CFP_LP_CURRENT=" + kHf17, "CFP_LP_BASE_VERSION=" + kBaseLabel, "CFP_LP_PREV=" + kHf16}),
         Velor({"CFP_LP_CURRENT=SKIP", "CFP_LP_BASE_VERSION=" + kHf16}), std::nullopt, ""},
        {"current SKIP and no base version: the previous is the base label",
         [&] { WriteFile(Prog() / "VELOR.INI", Velor({"CFP_LP_CURRENT=SKIP"})); },
         Velor({"CFP_LP_CURRENT=" + kHf17, "CFP_LP_PREV=" + kBaseLabel, "CFP_LP_BASE_VERSION=" + kBaseLabel}),
         Velor({"CFP_LP_CURRENT=SKIP"}), std::nullopt, ""},
        {"string 43 SKIP: current SKIP, base version the new label",
         [&] {
             // With the new-label string set to SKIP the expected ini has CURRENT=SKIP and
             // BASE_VERSION set to the version argument, kHf17, instead of the base label.
             gState.gpStrings[STRR_NEW_LABEL] = "SKIP";
             WriteFile(Prog() / "VELOR.INI", live);
         },
         Velor({"Directory=C:\\DATA", "CFP_LP_CURRENT=SKIP", "CFP_LP_PREV=" + kHf16, "CFP_LP_BASE_VERSION=" + kHf17}),
         live, std::nullopt, ""},
        {"string 43 SKIP and no ini: current is string 43", [] { gState.gpStrings[STRR_NEW_LABEL] = "SKIP"; },
         Velor({"CFP_LP_BASE_VERSION=" + kHf17, "CFP_LP_CURRENT=SKIP", "CFP_LP_PREV=" + kHf16}), std::nullopt,
         std::nullopt, ""},
        {"a second upgrade from the base keeps the first copies",
         [&] {
             WriteFile(Prog() / "VELOR.INI", live);
             WriteFile(Prog() / "PATCH.INI", "[HOTFIXES]\r\nLabel001=new\r\n");
             // Copies left by an earlier upgrade must survive unchanged; the log line "existed:
             // not overwritten" is the evidence checked.
             WriteFile(copyDir / "VELOR_INI.BCK", "first copy");
             WriteFile(copyDir / "PATCH_INI.BCK", "first record");
         },
         Velor({"Directory=C:\\DATA", "CFP_LP_CURRENT=" + kHf17, "CFP_LP_PREV=" + kHf16,
                "CFP_LP_BASE_VERSION=" + kBaseLabel}),
         "first copy", "first record",
         "\tUpdateVelorIni: backup " + EnginePath(Prog(), "Release1101FP9\\VELOR_INI.BCK") +
             " existed: not overwritten\n"},
        {"a plain package sets only the base version, saving its old value",
         [&] {
             // With packageKind 0 only BASE_VERSION changes, and the copy holds just that key's
             // old value, since only one key is saved.
             gState.packageKind = 0;
             WriteFile(Prog() / "VELOR.INI", Velor({"CFP_LP_CURRENT=" + kHf16, "CFP_LP_BASE_VERSION=" + kHf16}));
             fs::create_directories(copyDir);
         },
         Velor({"CFP_LP_CURRENT=" + kHf16, "CFP_LP_BASE_VERSION=" + kHf17}), Velor({"CFP_LP_BASE_VERSION=" + kHf16}),
         std::nullopt, ""},
    };
    // Every row starts from an empty program directory and the same state, since setUp lambdas and
    // earlier rows change both.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Leftover copies from an earlier row would otherwise send the upgrade down the "existed:
        // not overwritten" path.
        fs::remove_all(Prog());
        fs::create_directories(Prog());
        // These are the fields some rows overwrite in their setUp; resetting them keeps each row
        // independent of the one before.
        gState.gpStrings[STRR_NEW_LABEL] = kHf17;
        gState.packageKind = 1;
        gState.installedRelease = kHf16;
        c.setUp();
        // The upgrade reports success in every row, including the one where no ini existed
        // beforehand.
        EXPECT_EQ(UpdateVelorIni(kHf17, kBaseLabel), 1);
        ExpectFile(Prog() / "VELOR.INI", c.ini);
        ExpectFile(copyDir / "VELOR_INI.BCK", c.iniCopy);
        ExpectFile(copyDir / "PATCH_INI.BCK", c.patchCopy);
        // An empty logged string skips the log check for that row.
        if (!c.logged.empty())
            ExpectLogged(c.logged);
    }
}

TEST_F(ProductIniTest, EveryDataDirectoryHasItsIni) {
    // Two partitions make the upgrade visit DATA1 and DATA2 in turn.
    gState.giPartitions = 2;
    gState.installedRelease = kHf16;
    const std::string mine = Velor({"CFP_LP_CURRENT=" + kHf16});
    // Only DATA1 has its own ini; DATA2 has none and falls back to the program directory's ini.
    WriteFile(Data(1) / "VELOR.INI", mine);
    WriteFile(Prog() / "VELOR.INI", Velor({"Shared=1"}));
    EXPECT_EQ(UpdateVelorIni(kHf17, kBaseLabel), 1);
    ExpectFile(Data(1) / "VELOR.INI",
               Velor({"CFP_LP_CURRENT=" + kHf17, "CFP_LP_PREV=" + kHf16, "CFP_LP_BASE_VERSION=" + kBaseLabel}));
    // The copy of a data directory's ini goes under that data directory, not under the program
    // directory.
    ExpectFile(Data(1) / "Release1101FP9" / "VELOR_INI.BCK", mine);
    // The second has none of its own: the program directory's is used, its copy beside the data.
    ExpectFile(Prog() / "VELOR.INI", Velor({"Shared=1", "CFP_LP_PREV=" + kBaseLabel, "CFP_LP_BASE_VERSION=" + kBaseLabel,
                                            "CFP_LP_CURRENT=" + kHf17}));
    // The copy for DATA2 is stored beside DATA2 yet holds the program directory's pre-upgrade ini.
    ExpectFile(Data(2) / "Release1101FP9" / "VELOR_INI.BCK", Velor({"Shared=1"}));

    // A plain package stops after the first data directory.
    gState.packageKind = 0;
    // Puts DATA1's ini back to its pre-upgrade content so the plain-package run starts from a
    // known file.
    WriteFile(Data(1) / "VELOR.INI", mine);
    // Snapshot taken so the check below can prove the plain package never reached the ini used for
    // DATA2.
    const std::string programBefore = ReadFile(Prog() / "VELOR.INI");
    EXPECT_EQ(UpdateVelorIni(kHf18, kBaseLabel), 1);
    // Under a plain package CURRENT stays kHf16 and only BASE_VERSION takes the new version,
    // kHf18.
    ExpectFile(Data(1) / "VELOR.INI", Velor({"CFP_LP_CURRENT=" + kHf16, "CFP_LP_BASE_VERSION=" + kHf18}));
    ExpectFile(Prog() / "VELOR.INI", programBefore);
}

TEST_F(ProductIniTest, NoDataDirectoryTouchesNoIni) {
    // With no partitions there is no data directory to visit, so the call succeeds without
    // creating an ini.
    gState.giPartitions = 0;
    EXPECT_EQ(UpdateVelorIni(kHf17, kBaseLabel), 1);
    EXPECT_FALSE(fs::exists(Prog() / "VELOR.INI"));
}

// A revert from kHf17 back to kHf16 (backup directory Release1101FP9HF16),
// with kHf17 installed.
TEST_F(ProductIniTest, RevertPutsTheKeysBack) {
    // The backup directory of the release being returned to, as the comment above the test names
    // it.
    const fs::path copyDir = Prog() / "Release1101FP9HF16";
    // A record listing kHf16 among its hotfixes; it is both the backup copy and, in one row, the
    // live record.
    const std::string record = "[HOTFIXES]\r\nLabel001=\"" + kHf16 + "\"\r\n";
    // A row: patchIni is the expected live record or nullopt for none, the two flags say whether
    // the backup directory and the ini copy must remain, and each logged line must appear in the
    // log.
    struct Case {
        const char* name;
        std::function<void()> setUp;
        std::string ini;
        std::optional<std::string> patchIni;
        bool copyDirLeft, iniCopyLeft;
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {"live ini present: only the two keys come back, the copies go",
         [&] {
             // The live ini has keys added by the upgrade; after the revert only CURRENT comes
             // back from the copy, PREV becomes the release being left and BASE_VERSION is gone,
             // while Directory keeps its live value.
             WriteFile(Prog() / "VELOR.INI", Velor({"Directory=C:\\NEW", "CFP_LP_CURRENT=" + kHf17,
                                                    "CFP_LP_PREV=" + kHf16, "CFP_LP_BASE_VERSION=" + kBaseLabel}));
             WriteFile(copyDir / "VELOR_INI.BCK", Velor({"Directory=C:\\OLD", "CFP_LP_CURRENT=" + kHf16}));
             // A live record exists, so it is kept as it is and its copy is removed along with the
             // directory.
             WriteFile(Prog() / "PATCH.INI", "[HOTFIXES]\r\nlive\r\n");
             WriteFile(copyDir / "PATCH_INI.BCK", record);
         },
         Velor({"Directory=C:\\NEW", "CFP_LP_CURRENT=" + kHf16, "CFP_LP_PREV=" + kHf17}), "[HOTFIXES]\r\nlive\r\n",
         false, false, {}},
        {"copies missing: logged, the record removed, the previous still set",
         [&] {
             WriteFile(Prog() / "VELOR.INI", Velor({"CFP_LP_CURRENT=" + kHf17, "CFP_LP_PREV=" + kHf16}));
             WriteFile(Prog() / "PATCH.INI", record);
             // An unrelated file in the backup directory is what keeps that directory from being
             // removed in this row.
             WriteFile(copyDir / "a0001.IIB", "a backup");
         },
         Velor({"CFP_LP_CURRENT=" + kHf17, "CFP_LP_PREV=" + kHf17}), std::nullopt, true, false,
         {"\tRestoreVelorIni: no backup file  " + EnginePath(Prog(), "Release1101FP9HF16\\VELOR_INI.BCK") +
              ": can't restore LP settings\n",
          "\tVelor.ini coudl not be restored from the backup " +
              EnginePath(Prog(), "Release1101FP9HF16\\VELOR_INI.BCK") + "\n",
          "\tPATCH.ini could not be restored from the backup " +
              EnginePath(Prog(), "Release1101FP9HF16\\PATCH_INI.BCK") + " removing " + EnginePath(Prog(), "PATCH.INI")}},
        {"live ini and record missing: both copied back whole",
         [&] {
             // Without a live ini or record both copies are copied back whole, then PREV is set to
             // the release being left.
             WriteFile(copyDir / "VELOR_INI.BCK", Velor({"Directory=C:\\OLD", "CFP_LP_CURRENT=" + kHf16}));
             WriteFile(copyDir / "PATCH_INI.BCK", record);
         },
         Velor({"Directory=C:\\OLD", "CFP_LP_CURRENT=" + kHf16, "CFP_LP_PREV=" + kHf17}), record, true, true,
         {"\tRestoreVelorIni: copied  " + EnginePath(Prog(), "Release1101FP9HF16\\VELOR_INI.BCK") + " to " +
          EnginePath(Prog(), "VELOR.INI") + "\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Prog());
        fs::create_directories(Prog());
        // The tests use mode 2 for a revert; the arguments become the release returned to and the
        // release being left.
        gState.mode = 2;
        gState.installedRelease = kHf17;
        c.setUp();
        EXPECT_EQ(UpdateVelorIni(kHf16, kHf17), 1);
        ExpectFile(Prog() / "VELOR.INI", c.ini);
        ExpectFile(Prog() / "PATCH.INI", c.patchIni);
        // The backup directory goes only when nothing else is left in it, as the first and second
        // rows show.
        EXPECT_EQ(fs::exists(copyDir), c.copyDirLeft);
        // No copy holding only the previous label is left to pass for a saved original.
        EXPECT_EQ(fs::exists(copyDir / "VELOR_INI.BCK"), c.iniCopyLeft);
        for (const std::string& line : c.logged)
            ExpectLogged(line);
    }
}

TEST_F(ProductIniTest, ADiagnosticsPackageChangesNothing) {
    // With this hotfix string both routines return 1 and create nothing, in either mode.
    gState.gpStrings[STRR_HOTFIX] = "VSD";
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        gState.mode = mode;
        EXPECT_EQ(UpdateVelorIni(kHf17, kBaseLabel), 1);
        EXPECT_EQ(RestoreVelorIni(EnginePath(Prog(), "VELOR.INI"), EnginePath(Prog(), "nothing")), 1);
        // is_empty proves that neither an ini nor a backup directory was created.
        EXPECT_TRUE(fs::is_empty(Prog()));
    }
}

// A copy that fails half-way is removed, so that no later run takes it for
// the saved original; the keys are not touched.
TEST_F(ProductIniTest, AFailedCopyLeavesNoCopy) {
    // A row: writes whose buffer starts with failingContent fail, and recordCopied says whether
    // the record copy must survive.
    struct Case {
        const char* name;
        const char* failingContent;  // writes starting with it fail
        bool recordCopied;
        std::string logged;
    };
    // The record is copied before the ini: when the record copy fails no ini copy exists either,
    // and when the ini copy fails the record copy made earlier remains.
    const Case cases[] = {
        {"record copy", "[HOTFIXES]", false,
         "\tUpdatePatchIni: Couldn't backup  " + EnginePath(Prog(), "PATCH.INI") + " to " +
             EnginePath(Prog(), "Release1101FP9\\PATCH_INI.BCK") + "\n"},
        {"ini copy", "[Velor]", true,
         "\tUpdateVelorIni: Couldn't backup  " + EnginePath(Prog(), "VELOR.INI") + " to " +
             EnginePath(Prog(), "Release1101FP9\\VELOR_INI.BCK") + "\n"},
    };
    // Static so that the lambda below can read it without a capture.
    static const char* failing = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Prog());
        const std::string ini = Velor({"CFP_LP_CURRENT=" + kHf16});
        WriteFile(Prog() / "VELOR.INI", ini);
        WriteFile(Prog() / "PATCH.INI", "[HOTFIXES]\r\n");
        failing = c.failingContent;
        // The hook matches on the leading bytes of each buffer, so only a write whose content
        // starts with the row's prefix fails and every other write, such as to the log, goes
        // through.
        platform::Sys().write = [](int fd, const void* buf, size_t n) -> ssize_t {
            if (std::string_view(static_cast<const char*>(buf), n).starts_with(failing)) {
                // ENOSPC stands in for a full disk on the copy.
                errno = ENOSPC;
                return -1;
            }
            return platform::DefaultSyscalls().write(fd, buf, n);
        };
        // A failed copy makes the whole update report 0.
        EXPECT_EQ(UpdateVelorIni(kHf17, kBaseLabel), 0);
        // Restored right after the call, so the checks and the next row's file writes use the real
        // write.
        platform::Sys() = platform::DefaultSyscalls();
        EXPECT_EQ(fs::exists(Prog() / "Release1101FP9" / "PATCH_INI.BCK"), c.recordCopied);
        // In both rows the half-written ini copy is gone, so no later run can take it for the
        // saved original.
        EXPECT_FALSE(fs::exists(Prog() / "Release1101FP9" / "VELOR_INI.BCK"));
        // The live ini keeps its original keys, since the update stops before changing any.
        ExpectFile(Prog() / "VELOR.INI", ini);
        ExpectLogged(c.logged);
    }
}

TEST_F(ProductIniTest, SingleKeys) {
    // Paths are passed in the engine's backslash form, not as fs::path.
    const std::string ini = EnginePath(Prog(), "VELOR.INI");
    const std::string copy = EnginePath(Prog(), "COPY.BCK");
    // PREV is present but empty, which the first call must still save.
    WriteFile(Prog() / "VELOR.INI", Velor({"CFP_LP_PREV=", "CFP_LP_CURRENT=" + kHf16}));

    // The old value goes into a new copy first, an empty one as well; a
    // copy that exists is left alone.
    EXPECT_EQ(SetIniValueWithBackup("CFP_LP_PREV", kHf16, ini, copy), 1);
    // Reading an empty value is logged as an error, yet the call still succeeds and saves the key.
    ExpectLogged("\tGetting profile string for  CFP_LP_PREV: error: ");
    // The copy records PREV with its empty value, so a restore can tell it from a missing key.
    ExpectFile(Prog() / "COPY.BCK", Velor({"CFP_LP_PREV="}));
    // The copy already exists, so CURRENT's old value kHf16 is not added to it.
    EXPECT_EQ(SetIniValueWithBackup("CFP_LP_CURRENT", kHf17, ini, copy), 1);
    ExpectFile(Prog() / "COPY.BCK", Velor({"CFP_LP_PREV="}));
    ExpectFile(Prog() / "VELOR.INI", Velor({"CFP_LP_PREV=" + kHf16, "CFP_LP_CURRENT=" + kHf17}));

    // Restoring: a key the copy lacks is deleted; an empty one comes back empty.
    EXPECT_EQ(RestoreIniValue("CFP_LP_CURRENT", ini, copy), 1);
    // CURRENT is absent from the copy, so restoring it above deleted it; PREV comes back empty.
    EXPECT_EQ(RestoreIniValue("CFP_LP_PREV", ini, copy), 1);
    ExpectFile(Prog() / "VELOR.INI", Velor({"CFP_LP_PREV="}));
    // A copy that does not exist makes the restore report 0.
    EXPECT_EQ(RestoreIniValue("CFP_LP_PREV", ini, EnginePath(Prog(), "NONE.BCK")), 0);

    // A key the ini lacks is saved as an empty copy, in a directory made on
    // the way, so that restoring deletes the key again.
    const std::string fresh = EnginePath(Prog(), "FRESH\\COPY.BCK");
    // FRESH does not exist yet; the call creates it before writing the copy.
    EXPECT_EQ(SetIniValueWithBackup("CFP_LP_BASE_VERSION", kHf17, ini, fresh), 1);
    // The copy holds only the header: the key's absence is what is saved.
    ExpectFile(Prog() / "FRESH" / "COPY.BCK", Velor({}));
    // Because the copy lacks the key, restoring removes BASE_VERSION from the ini again.
    EXPECT_EQ(RestoreIniValue("CFP_LP_BASE_VERSION", ini, fresh), 1);
    ExpectFile(Prog() / "VELOR.INI", Velor({"CFP_LP_PREV="}));

    // A copy that exists is not made again.
    EXPECT_EQ(BackupIfMissing(copy, ini), 1);
    // The existing copy keeps its content.
    ExpectFile(Prog() / "COPY.BCK", Velor({"CFP_LP_PREV="}));
    // The first argument is the copy to make and the second its source; a missing copy is created
    // from the ini.
    EXPECT_EQ(BackupIfMissing(EnginePath(Prog(), "NEW.BCK"), ini), 1);
    ExpectFile(Prog() / "NEW.BCK", Velor({"CFP_LP_PREV="}));
    // A missing source gives 0 and leaves no copy behind.
    EXPECT_EQ(BackupIfMissing(EnginePath(Prog(), "NEW2.BCK"), EnginePath(Prog(), "ABSENT.INI")), 0);
    EXPECT_FALSE(fs::exists(Prog() / "NEW2.BCK"));
}

TEST_F(ProductIniTest, RemoveIniBackups) {
    const fs::path dir = Prog() / "Release1101FP9";
    WriteFile(dir / "VELOR_INI.BCK", "a");
    WriteFile(dir / "PATCH_INI.BCK", "b");
    // Both copies and then the emptied directory are removed, and the call reports 1.
    EXPECT_EQ(RemoveIniBackups(EnginePath(Prog(), "Release1101FP9")), 1);
    EXPECT_FALSE(fs::exists(dir));

    // The directory now holds only an unrelated file and neither copy.
    WriteFile(dir / "other.IIB", "c");
    // Removing the missing ini copy fails and is logged, the directory stays because it is not
    // empty, and the call reports 0.
    EXPECT_EQ(RemoveIniBackups(EnginePath(Prog(), "Release1101FP9")), 0);
    EXPECT_TRUE(fs::exists(dir / "other.IIB"));
    ExpectLogged("Failed to remove files from the backup velor.ini file " +
                 EnginePath(Prog(), "Release1101FP9\\VELOR_INI.BCK") + ", error: 2\n");
    ExpectLogged("Failed to remove backup directory " + EnginePath(Prog(), "Release1101FP9") + ": not empty\n");
    // A directory that does not exist also gives 0, with its own log line.
    EXPECT_EQ(RemoveIniBackups(EnginePath(Prog(), "Gone")), 0);
    ExpectLogged("Failed to remove backup directory " + EnginePath(Prog(), "Gone") + ": no such directory\n");
}

}  // namespace

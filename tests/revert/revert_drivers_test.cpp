/*
 * Checks RestoreBaseRelease and RestoreBadFixpack against the small installation RevertFixture
 * builds. Each test writes installed files, backups under a release directory and a patch record
 * section, then checks the return value, the file tree under prog_, the log, and the stamp left by
 * the recording release-string tool. Several tests loop over case tables; each row rewrites only
 * what it depends on, so files, record and gState it leaves alone carry over from the row before.
 * Message boxes are captured in boxes_ through Answer, which fixes the reply a box gets.
 */
#include "revert/revert_drivers.h"

#include "platform/profile.h"

#include "tests/revert/revert_fixture.h"
#include "tests/support/tree_snapshot.h"

using namespace testing_support;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Adds two helpers on top of RevertFixture: one that lays out a verified base backup of
// vvelor.dll, and one that scripts message-box replies.
class RevertDriversTest : public RevertFixture {
protected:
    // The fixture's SetUp must run first so prog_ and gState are ready; the recording tool then
    // replaces updateVersionPath, so a stamp leaves its arguments in stamped.txt.
    void SetUp() override {
        RevertFixture::SetUp();
        UseRecordingStringsTool();
    }
    // The target's backup directory keeps the base vvelor.dll.
    void PlaceBaseBackup(const std::string& dir, const std::string& label) {
        // The installed copy differs from the base, so a restore has content to change and the
        // result can be read back.
        WriteFile(prog_ / "vvelor.dll", "hotfix");
        WriteFile(prog_ / dir / "vvelor0010.IIB", kVvelorBase);
        // The record carries the base content's checksum, so the backup verifies against it; label
        // only names the section.
        WriteRecord(ReleaseSection(label, {{"vvelor.dll", Crc(kVvelorBase), dir + "\\vvelor0010.IIB"}}));
    }
    // Installs a renderer that appends each box's text, caption and type to boxes_ and returns
    // answer, for example platform::IDYES, as the user's choice.
    void Answer(int answer) {
        platform::SetMessageBoxRenderer([this, answer](std::string_view text, std::string_view caption, unsigned type) {
            boxes_.push_back({std::string(text), std::string(caption), type});
            return answer;
        });
    }
};

// A release already at the target is only checked: the result is 1 when the two releases compare
// equal and 0 otherwise, and prog_ is left unchanged in both cases.
TEST_F(RevertDriversTest, AnInstallationAtTheTargetIsCheckedNotRestored) {
    // tag goes into STRR_HOTFIX, where "CWA" switches to the looser comparison; cwaFix is the CWA
    // fix label recorded as installed.
    struct Case {
        const char* name;
        const char* tag;
        std::string installed, target;
        const char* cwaFix;
        bool same;
    };
    const Case cases[] = {
        {"same release", "string 42", kBase, kBase, "", true},
        {"another release", "string 42", kHotfix, kBase, "", false},
        // Release1101FP9HF17_CWA against Release1101FP9_CWA: the hotfix part
        // and the suffix are not compared for a CWA package.
        {"CWA hotfix part", "CWA", kHotfix, kBase, "", true},
        {"CWA suffix", "CWA", "Release 11.0.1FP9_CWA|June 03, 2024", kBase, "", true},
        {"CWA fix installed", "CWA", kHotfix, kBase, "Release 11.0.1FP9 CWA1|July 01, 2024", false},
        {"hotfix part, not CWA", "string 42", "Release 11.0.1FP9HF2|July 01, 2024", kBase, "", false},
    };
    // Written once; every row's record checksums this same content, so the installed file always
    // matches and only the release comparison varies.
    WriteFile(prog_ / "vvelor.dll", "installed");
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // With "CWA" the hotfix part and suffix are ignored, but a non-empty cwaFixLabel still
        // makes the row differ.
        gState.gpStrings[STRR_HOTFIX] = row.tag;
        gState.installedRelease = row.installed;
        gState.cwaFixLabel = row.cwaFix;
        WriteRecord(ReleaseSection(row.installed, {{"vvelor.dll", Crc("installed"), ""}}));
        // The log keeps growing across rows, so only text past this length belongs to the current
        // row.
        const std::string before = Log();
        const TreeSnapshot tree = SnapshotTree(prog_);

        EXPECT_EQ(RestoreBaseRelease(row.target, "unused"), row.same ? 1 : 0);
        // An empty list means nothing under prog_ was added, removed or changed.
        EXPECT_EQ(ChangesOutside(tree, SnapshotTree(prog_), {}), std::vector<std::string>{});
        const std::string log = Log().substr(before.size());
        // The refusal line appears exactly when the releases differ.
        EXPECT_EQ(log.find("can't restore to the base revision") == std::string::npos, row.same) << log;
        if (row.same) {
            EXPECT_THAT(log, HasSubstr("File " + prog_.string() + "\\vvelor.dll matches fix version"));
        }
    }
}

// An installed file whose checksum no longer matches its record makes the restore return 0, lists
// the file as overwritten in baserev_detail.txt and logs that the release string doesn't
// correspond.
TEST_F(RevertDriversTest, InstalledFilesThatDoNotCorrespondLeaveTheReport) {
    WriteFile(prog_ / "vvelor.dll", "changed since");
    WriteRecord(ReleaseSection(kHotfix, {{"vvelor.dll", Crc("installed"), ""}}));
    EXPECT_EQ(RestoreBaseRelease(kHotfix, ""), 0);
    EXPECT_THAT(ReadFile(prog_ / "baserev_detail.txt"), HasSubstr(prog_.string() + "\\vvelor.dll overwritten."));
    EXPECT_THAT(Log(), HasSubstr("Release version in vstrings.dll: " + kHotfix +
                                 " doesn't correspond to the installed files\n"));
}

// An installed release from another fixpack (FP10 against an FP9 target) is reverted only after a
// Yes/No box; No or an unattended run returns 0 and leaves the tree as it was.
TEST_F(RevertDriversTest, AHotfixForAnotherFixpackAsksFirst) {
    struct Case {
        const char* name;
        std::string installed, target;
        int answer;  // 0: the headless renderer of an unattended run
        bool asked;
        int result;
        int mode = 1;  // 0 while mode determination takes a fix out
    };
    const std::string fp10hf2 = "Release 11.0.1FP10 HF2|August 01, 2024";
    const Case cases[] = {
        {"No", fp10hf2, kBase, platform::IDNO, true, 0},
        {"Yes", fp10hf2, kBase, platform::IDYES, true, 1},
        {"unattended: No by default", fp10hf2, kBase, 0, false, 0},
        {"same fixpack", kHotfix, kBase, platform::IDNO, false, 1},
        {"no fixpack in either", "Release 11.0.1 HF2|May 01, 2024", "Release 11.0.1|April 01, 2024", platform::IDNO,
         false, 1},
        {"asked while the mode is being decided", fp10hf2, kBase, platform::IDNO, true, 0, 0},
        {"a revert takes its own release out without asking", fp10hf2, kBase, platform::IDNO, false, 1, 2},
    };
    // Unsets UPVELOR_ANSWERS, so the headless path has no prepared replies and the unattended row
    // gets its default No.
    ScopedEnv noAnswers("UPVELOR_ANSWERS", std::nullopt);
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        boxes_.clear();
        gState.mode = row.mode;
        // A zero answer marks the unattended row: OPT_NOUSER is set and the renderer removed, so
        // any reply must come from the headless path.
        gState.options = row.answer ? 0 : OPT_NOUSER;
        if (row.answer)
            Answer(row.answer);
        else
            platform::SetMessageBoxRenderer(nullptr);
        gState.installedRelease = row.installed;
        // For kBase this gives Release1101FP9, the directory PlaceBaseBackup fills.
        const std::string dir = LabelToDirName(row.target);
        PlaceBaseBackup(dir, row.target);
        const TreeSnapshot tree = SnapshotTree(prog_);

        EXPECT_EQ(RestoreBaseRelease(row.target, ""), row.result);
        // A wrong count ends the test here, so boxes_[0] is never read when no box was shown.
        ASSERT_EQ(boxes_.size(), row.asked ? 1u : 0u);
        if (row.asked) {
            EXPECT_EQ(boxes_[0].text,
                      "Warning! Installing Hotfix Release1101FP9 will revert Fixpack Release1101FP10HF2 already "
                      "installed.\n\nAre you sure you want to continue?");
            EXPECT_EQ(boxes_[0].caption, "Warning! Action will revert Fixpack!");
            // Only the button bits are compared, so icon or default-button flags in type don't
            // matter.
            EXPECT_EQ(boxes_[0].type & platform::MB_TYPEMASK, platform::MB_YESNO);
        }
        // A refusal leaves prog_ untouched and logs an incomplete backup; a restore copies the
        // base back and stamps program directory, target label and write, one per line.
        if (row.result == 0) {
            EXPECT_EQ(ChangesOutside(tree, SnapshotTree(prog_), {}), std::vector<std::string>{});
            EXPECT_THAT(Log(), HasSubstr("Backup is incomplete or failed checksum\n"));
        } else {
            EXPECT_EQ(ReadFile(prog_ / "vvelor.dll"), kVvelorBase);
            EXPECT_EQ(Stamped(), prog_.string() + "\n" + row.target + "\nwrite\n");
        }
    }
}

// For a hotfix (kind 1) a missing backup doesn't stop the restore; for a plain package (kind 0) a
// backup that fails its checksum does, unless OPT_FORCE is set.
TEST_F(RevertDriversTest, TheBackupVerdictDecidesWhetherTheRestoreRuns) {
    struct Case {
        const char* name;
        int kind;
        bool force;
        bool backupMatches;  // else the kept vvelor.dll differs from its record
        bool vwebKept;       // else the backup of vweb.exe is missing
        int result;
    };
    const Case cases[] = {
        {"hotfix, a backup missing", 1, false, true, false, 1},
        {"plain, a backup that differs", 0, false, false, true, 0},
        {"plain, a backup that differs, forced", 0, true, false, true, 1},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        gState.packageKind = row.kind;
        gState.options = row.force ? OPT_FORCE : 0;
        // The label the plain rows fall back to, since they pass a target that isn't a release.
        gState.gpStrings[STRR_RELEASE_TEXT] = kBase;
        // Rebuilt from nothing each row, so an earlier row's vweb backup can't satisfy a row that
        // omits it.
        fs::remove_all(prog_ / "Release1101FP9");
        const std::string kept = row.backupMatches ? kVvelorBase : "damaged";
        WriteFile(prog_ / "vvelor.dll", "hotfix");
        WriteFile(prog_ / "vweb.exe", "added by the fix");
        WriteFile(prog_ / "Release1101FP9" / "vvelor0010.IIB", kept);
        if (row.vwebKept)
            WriteFile(prog_ / "Release1101FP9" / "vweb0011.IIB", "base vweb");
        WriteRecord(ReleaseSection(kBase, {{"vvelor.dll", Crc(kVvelorBase), "Release1101FP9\\vvelor0010.IIB"},
                                           {"vweb.exe", Crc("base vweb"), "Release1101FP9\\vweb0011.IIB"}}));

        // A plain package returns to the release its strings name.
        EXPECT_EQ(RestoreBaseRelease(row.kind ? kBase : "not used", ""), row.result);
        // On success vvelor.dll takes whatever the backup held, damaged content included when
        // forced.
        EXPECT_EQ(ReadFile(prog_ / "vvelor.dll"), row.result ? kept : "hotfix");
        if (row.result) {
            // With its backup present vweb.exe is expected to remain; without one it is expected
            // to be gone.
            EXPECT_EQ(fs::exists(prog_ / "vweb.exe"), row.vwebKept);
        }
    }
}

// With packageKind 2 vstrings.dll is also put back from the release's backup directory when one is
// kept; if it can't be replaced the restore returns 0 and nothing is stamped.
TEST_F(RevertDriversTest, AFixpackTakesTheReleaseStringsLibraryFromTheBackup) {
    struct Case {
        const char* name;
        bool libraryKept;   // the release's backup directory holds a library
        bool unwritable;    // the installed library cannot be replaced
        int result;
    };
    // A release left by a hotfix keeps no library: the stamp alone gives
    // the installed one its label.
    const Case cases[] = {{"kept", true, false, 1}, {"not kept", false, false, 1}, {"unwritable", true, true, 0}};
    gState.packageKind = 2;
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        fs::remove_all(prog_ / "vstrings.dll");
        // A directory at the library's path makes the replacement fail.
        if (row.unwritable)
            fs::create_directories(prog_ / "vstrings.dll");
        else
            WriteFile(prog_ / "vstrings.dll", "fixpack strings");
        // Removed each row, so the final check sees only this row's stamp.
        fs::remove(dir_ / "stamped.txt");
        PlaceBaseBackup("Release1101FP9", kBase);
        // An earlier row may have left a library here; removing it lets libraryKept alone decide.
        fs::remove(prog_ / "Release1101FP9" / "vstrings.dll");
        if (row.libraryKept)
            WriteFile(prog_ / "Release1101FP9" / "vstrings.dll", "base strings");

        EXPECT_EQ(RestoreBaseRelease(kBase, ""), row.result);
        if (!row.unwritable) {
            EXPECT_EQ(ReadFile(prog_ / "vstrings.dll"), row.libraryKept ? "base strings" : "fixpack strings");
        }
        // A library that could not be put back is not stamped.
        EXPECT_EQ(fs::exists(dir_ / "stamped.txt"), row.result == 1);
    }
    // Clears the directory the unwritable row left at the library's path.
    fs::remove_all(prog_ / "vstrings.dll");
    EXPECT_THAT(Log(), HasSubstr("\tRestoreBaseRelease: vstrings.dll could not be restored from " + prog_.string() +
                                 "\\Release1101FP9\\vstrings.dll\n"));
}

// After restoring the files, RestoreBadFixpack rebuilds VELOR.INI when VELOR_INI.BCK was kept:
// CFP_LP_CURRENT comes from the copy, CFP_LP_BASE_VERSION goes, CFP_LP_PREV takes the fixpack's
// release, and other keys stay.
TEST_F(RevertDriversTest, AFixpackRevertPutsTheProductIniBackWhenACopyWasKept) {
    struct Case {
        const char* name;
        bool copyKept;
    };
    const Case cases[] = {{"with VELOR_INI.BCK", true}, {"without", false}};
    const std::string fp10 = "Release 11.0.1FP10|August 01, 2024";
    const std::string liveIni = "[Velor]\r\nCFP_LP_BASE_VERSION=" + kBase + "\r\nCFP_LP_CURRENT=" + fp10 +
                                "\r\nOTHER=kept\r\n";
    gState.packageKind = 2;
    // A single data directory, prog_, which is where VELOR.INI is written below.
    gState.giPartitions = 1;
    gState.gpVelorData = {prog_.string()};
    gState.installedRelease = fp10;
    // revertLabel names the release to return to; installedRelease is the fixpack being taken out
    // and ends up in CFP_LP_PREV.
    gState.revertLabel = kBase;
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        WriteFile(prog_ / "VELOR.INI", liveIni);
        PlaceBaseBackup("Release1101FP9", kBase);
        fs::remove(prog_ / "Release1101FP9" / "VELOR_INI.BCK");
        if (row.copyKept)
            WriteFile(prog_ / "Release1101FP9" / "VELOR_INI.BCK", "[Velor]\r\nCFP_LP_CURRENT=SKIP\r\n");

        EXPECT_EQ(RestoreBadFixpack(), 1);
        EXPECT_EQ(ReadFile(prog_ / "vvelor.dll"), kVvelorBase);
        EXPECT_EQ(Stamped(), prog_.string() + "\n" + kBase + "\nwrite\n");
        const std::string ini = (prog_ / "VELOR.INI").string();
        if (!row.copyKept) {
            EXPECT_EQ(ReadFile(prog_ / "VELOR.INI"), liveIni);
            // Without a kept copy the INI must be byte for byte as written, so the profile checks
            // are skipped.
            continue;
        }
        EXPECT_EQ(platform::GetProfileString("Velor", "CFP_LP_CURRENT", "DEFAULT", ini), "SKIP");
        EXPECT_EQ(platform::GetProfileString("Velor", "CFP_LP_BASE_VERSION", "DEFAULT", ini), "DEFAULT");
        EXPECT_EQ(platform::GetProfileString("Velor", "CFP_LP_PREV", "DEFAULT", ini), fp10);
        EXPECT_EQ(platform::GetProfileString("Velor", "OTHER", "DEFAULT", ini), "kept");
    }
}

// A record entry whose backup file doesn't exist in the release directory makes RestoreBadFixpack
// return 0, log the label it couldn't restore, and skip the stamp.
TEST_F(RevertDriversTest, AFixpackRevertStopsWhenItsFilesCannotBeRestored) {
    gState.packageKind = 2;
    gState.revertLabel = kBase;
    WriteFile(prog_ / "other.dll", "fixpack");
    fs::create_directories(prog_ / "Release1101FP9");
    WriteRecord(ReleaseSection(kBase, {{"other.dll", "0x1234", "Release1101FP9\\other0011.IIB"}}));
    EXPECT_EQ(RestoreBadFixpack(), 0);
    EXPECT_THAT(Log(), HasSubstr("Couldn't restore " + kBase + "\n"));
    EXPECT_FALSE(fs::exists(dir_ / "stamped.txt"));
}

}  // namespace

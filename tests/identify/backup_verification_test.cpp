/*
 * Tests VerifyLabels, which takes a package's parsed version record and new label, identifies the
 * installed release among the record's release entries, sets the backup directory in gState, and
 * walks each release's backups to count them, repair them from identical copies and collect the
 * labels a revert could return to. The fixture installs a sample base release and can run a real
 * upgrade to HF3, which leaves the base's backups in Release1101FP9; Verify then opens an HF17
 * package that also knows HF3 and FP8. A progress object hooked into gState records the label list
 * as each entry begins, so a test can tell at which entry a label appears or is withdrawn. Message
 * boxes are captured, and cases check gState, the backup files and the install log.
 */
#include "identify/backup_verification.h"

#include <gmock/gmock.h>

#include <functional>
#include <memory>

#include "fileops/package_access.h"
#include "package/labels.h"
#include "store/journal.h"
#include "tests/support/package_fixture.h"
#include "tests/support/sample_installation.h"
#include "upgrade/upgrade_driver.h"

using namespace testing_support;
using ::testing::HasSubstr;

namespace {

const std::string kHf3Label = "Release 11.0.1FP9 HF3|August 12, 2024";
const std::string kFp8Label = "Release 11.0.1FP8|December 04, 2023";

// The files both hotfixes touch, in package order: resource ids 1..6, so
// the backups are vweb0001.IIB, vvelor0002.IIB, readme0003.IIB,
// mail0004.IIB, vsys0005.IIB and tool0006.IIB.
std::vector<PackageFile> HotfixFiles() {
    // Index order gives the resource ids 1..6 used in the backup names; vvelor.dll is the only
    // entry patched rather than replaced.
    return {
        {"debug\\vweb.sym", "program", "replace"}, {"vvelor.dll", "program", "patch"},
        {"sub\\readme.txt", "program", "replace"}, {"forms\\mail.ntf", "data", "replace"},
        {"vsys.dll", "system", "replace"},         {"lib\\tool.jar", "program", "replace"},
    };
}

// Release entries of the package VerifyLabels reads: the release-strings
// file, then six per release in the order new (HF17), base, HF3, FP8.
constexpr std::size_t kFirstBaseEntry = 7;
// 25 is one release-strings entry plus six entries for each of four releases (1 + 4 × 6); the
// base's first entry is 7 because it follows that entry and HF17's six.
constexpr std::size_t kReleaseEntries = 25;

Release BaseTree() {
    // The two files missing from the sample base get fixed seeds 5 and 6, so every tree built here
    // agrees on them.
    Release tree = BaseRelease();
    tree["program/debug\\vweb.sym"] = RandomText(3000, 5);
    tree["program/lib\\tool.jar"] = RandomText(5000, 6);
    return tree;
}

// A hotfix release of the base: every file of the package changed.
Release HotfixTree(const std::string& tag, std::uint32_t seed) {
    Release tree = BaseTree();
    tree["program/debug\\vweb.sym"] = RandomText(3000, seed);
    // Overwrites as many bytes at offset 1000 as the tag has, so the dll keeps its length but
    // differs per tag.
    tree["program/vvelor.dll"].replace(1000, tag.size(), tag);
    tree["program/sub\\readme.txt"] = "release notes, " + tag + "\n";
    tree["data/forms\\mail.ntf"] = "form of " + tag + "\n";
    // Seeds follow from the tag's seed: HF3 with 30 gets 30, 31 and 32, HF17 with 170 gets 170 to
    // 172, all unlike the base's 5 and 6.
    tree["system/vsys.dll"] = RandomText(8000, seed + 1);
    tree["program/lib\\tool.jar"] = RandomText(5000, seed + 2);
    return tree;
}

// Records the revert labels as each entry's search begins, and lets a test
// act at one entry.
class LabelsAtEachEntry final : public base::Progress {
public:
    // A new search clears the record, so a Verify repeated in one loop starts from an empty list.
    void SetRange(std::uint32_t) override { before.clear(); }
    // The hook runs before the labels are recorded, so a change it makes is seen by that entry's
    // search; records are kept in call order, which the tests index as entry numbers.
    void SetPos(std::uint32_t pos) override {
        if (onEntry)
            onEntry(pos);
        before.push_back(gState.gpcanFixLabels);
    }
    std::vector<std::vector<std::string>> before;
    std::function<void(std::uint32_t)> onEntry;
};

class BackupVerificationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetInstallerState();
        // Every box is stored as "caption: text" and answered with IDOK, so no dialog waits for a
        // user.
        platform::SetMessageBoxRenderer([this](std::string_view text, std::string_view caption, unsigned) {
            boxes_.push_back(std::string(caption) + ": " + std::string(text));
            return platform::IDOK;
        });
        NewInstallation();
    }
    void TearDown() override {
        platform::SetMessageBoxRenderer(nullptr);
        platform::CloseResources();
        ResetInstallerState();
    }

    // A real hotfix run from the base release to HF3, which leaves the base
    // release's backups in Release1101FP9.
    void UpgradeToHf3() {
        PackageSpec pkg;
        pkg.base = BaseTree();
        pkg.next = HotfixTree("HF3", 30);
        pkg.newLabel = kHf3Label;
        pkg.files = HotfixFiles();
        inst_->Open(inst_->Package(pkg, "hf3"));
        inst_->PrepareRun(1, 1, kBaseLabel, "C:\\MIRAL\\CORVAN\\Release1101FP9");
        ASSERT_EQ(UpgradeVelorVersion(), 1) << inst_->LogText();
        // Closing the journal and resetting state make the following Verify start like a new
        // installer run over the upgraded files.
        journal::Close();
        ResetInstallerState();
    }

    // Opens the HF17 package, which also knows HF3 and FP8 (whose files are
    // the base release's), and verifies its labels as identification does
    // with this installed release text; -1 when the record cannot be read.
    int Verify(const std::string& installed, const std::map<int, std::string>& strings = {}) {
        PackageSpec pkg;
        pkg.base = BaseTree();
        pkg.next = HotfixTree("HF17", 170);
        pkg.files = HotfixFiles();
        pkg.strings = strings;
        // HF3's entries use the tree the upgrade installed, and FP8's the base tree, so FP8's
        // backups hold the same contents as the base's.
        pkg.releases = {{kHf3Label, HotfixTree("HF3", 30)}, {kFp8Label, BaseTree()}};
        inst_->Open(inst_->Package(pkg, "hf17"));
        // "unchanged" marks the backup directory, so cases that identify nothing can show
        // VerifyLabels left it alone.
        inst_->PrepareRun(0, 1, installed, "unchanged");
        gState.fileProgress = &progress_;
        // A missing VERSION resource or a record that fails to parse fails the test, and Verify
        // returns -1.
        std::optional<ResourceBytes> bytes = FindAndLoadRes(1, RES_VERSION);
        std::string error;
        std::optional<package::VersionRecord> record;
        if (bytes)
            record = package::ParseVersionRecord(*bytes, &error);
        EXPECT_TRUE(record) << error;
        if (!record)
            return -1;
        EXPECT_EQ(record->releases.size(), kReleaseEntries);
        std::string newLabel = record->header.newLabel;
        TrimLabel(newLabel);
        return VerifyLabels(*record, newLabel);
    }

    fs::path Backups() const { return inst_->Program() / "Release1101FP9"; }

    // A fresh installation at the base release; the old one goes first, so
    // that the environment it set is restored before the new one sets it.
    void NewInstallation() {
        inst_.reset();
        inst_ = std::make_unique<SampleInstallation>();
        inst_->Install(BaseTree());
    }

    std::unique_ptr<SampleInstallation> inst_;
    LabelsAtEachEntry progress_;
    std::vector<std::string> boxes_;
};

TEST_F(BackupVerificationTest, IdentifiesTheInstalledReleaseAmongTheEntries) {
    struct Case {
        const char* name;
        // Expected backup directories follow from the label's name part: "Release 11.0.1FP9
        // HF3|August 12, 2024" gives "Release1101FP9HF3", with spaces and dots dropped and the
        // date ignored.
        std::string installed;
        bool cwa;
        int found;
        std::string backupDir;
    } cases[] = {
        {"base release", kBaseLabel, false, 1, "Release1101FP9"},
        {"an older hotfix of the package", kHf3Label, false, 1, "Release1101FP9HF3"},
        {"the base release's name with another date", "Release 11.0.1FP9|June 04, 2024", false, 1, "Release1101FP9"},
        {"the new release is no revert source", kHotfixLabel, false, 0, "unchanged"},
        {"a release the package does not know", "Release 11.0.1FP7|May 01, 2023", false, 0, "unchanged"},
        {"an unknown hotfix of the base", "Release 11.0.1FP9 HF5|July 01, 2024", false, 0, "unchanged"},
        {"CWA: an installed hotfix identifies its base", "Release 11.0.1FP9 HF5|July 01, 2024", true, 1,
         "Release1101FP9_CWA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<int, std::string> strings;
        if (c.cwa)
            strings = {{STRR_HOTFIX, "CWA"}, {STRR_NEW_LABEL, "Release 11.0.1FP9 CWA2.2"}};
        EXPECT_EQ(Verify(c.installed, strings), c.found);
        EXPECT_EQ(gState.backupDir, c.backupDir);
        // Six is the number of files in HotfixFiles, logged for every case.
        EXPECT_THAT(inst_->LogText(), HasSubstr("VerifyLabels: dwNumFiles: 6"));
        ResetInstallerState();
    }
}

// What a test does to the installation between the upgrade and the search.
using Change = void (*)(const SampleInstallation&);

void NoChange(const SampleInstallation&) {}
void Damage(const SampleInstallation& inst, const char* backup) {
    WriteFile(inst.Program() / "Release1101FP9" / backup, "damaged");
}
// Backups of FP8 made by an earlier fixpack: the same files as the base's.
void KeepFp8Backups(const SampleInstallation& inst) {
    fs::copy(inst.Program() / "Release1101FP9", inst.Program() / "Release1101FP8");
}

// What a backup holds after the search: the base file, the installed HF3 file, nothing, or still
// the damaged text.
enum class Kept { Base, Installed, Missing, Damaged };

TEST_F(BackupVerificationTest, ChecksCountsAndRepairsTheBackupsOfEachRelease) {
    const std::vector<std::string> base = {kBaseLabel};
    const std::vector<std::string> baseAndFp8 = {kBaseLabel, kFp8Label};
    struct Case {
        const char* name;
        Change change;
        int fixEntryCount;
        std::vector<std::string> labels;
        // The counts compare with the 5 of intact backups: an FP8 copy adds its own entries and
        // label, a missing backup lowers the count, and a damaged data-file backup raises it by
        // one.
        std::size_t labelAddedAt;  // the entry whose search offers the base release
        const char* backup;        // in Release1101FP9
        std::string key;           // the backup's file in the trees
        Kept kept;
        std::string logLine;       // one that must be logged, when given
    } cases[] = {
        {"intact backups", NoChange, 5, base, kFirstBaseEntry, "vvelor0002.IIB", "program/vvelor.dll", Kept::Base,
         "Skipping file vsys.dll; bPresent: 1, dwDir: 3, dw: 11"},
        {"a missing backup copied from another release's identical backup",
         [](const SampleInstallation& inst) {
             KeepFp8Backups(inst);
             fs::remove(inst.Program() / "Release1101FP9" / "readme0003.IIB");
         },
         9, baseAndFp8, kFirstBaseEntry, "readme0003.IIB", "program/sub\\readme.txt", Kept::Base,
         "File Release1101FP9\\readme0003.IIB not  found in backup directory for Release1101FP9"},
        {"a missing backup without an identical copy stays missing",
         [](const SampleInstallation& inst) { fs::remove(inst.Program() / "Release1101FP9" / "readme0003.IIB"); }, 4,
         base, kFirstBaseEntry, "readme0003.IIB", "program/sub\\readme.txt", Kept::Missing, "l dw: 9"},
        {"a missing archive backup taken from the installed file that differs",
         [](const SampleInstallation& inst) { fs::remove(inst.Program() / "Release1101FP9" / "tool0006.IIB"); }, 4,
         base, kFirstBaseEntry, "tool0006.IIB", "program/lib\\tool.jar", Kept::Installed,
         "File Release1101FP9\\tool0006.IIB not  found in backup directory for Release1101FP9"},
        {"a damaged .sym backup is skipped and offers no label",
         [](const SampleInstallation& inst) { Damage(inst, "vweb0001.IIB"); }, 4, base, kFirstBaseEntry + 1,
         "vweb0001.IIB", "program/debug\\vweb.sym", Kept::Damaged,
         " File Release1101FP9\\vweb0001.IIB apparently was not installed in the original client configuration "
         "for version Release 11.0.1FP9|June 03, 2024: skipping"},
        {"a damaged backup is counted and the label kept",
         [](const SampleInstallation& inst) { Damage(inst, "readme0003.IIB"); }, 5, base, kFirstBaseEntry,
         "readme0003.IIB", "program/sub\\readme.txt", Kept::Damaged, ""},
        {"a damaged backup repaired from another release's identical backup",
         [](const SampleInstallation& inst) {
             KeepFp8Backups(inst);
             Damage(inst, "readme0003.IIB");
         },
         10, baseAndFp8, kFirstBaseEntry, "readme0003.IIB", "program/sub\\readme.txt", Kept::Base,
         ""},
        {"a damaged data-file backup counts twice",
         [](const SampleInstallation& inst) { Damage(inst, "mail0004.IIB"); }, 6, base, kFirstBaseEntry,
         "mail0004.IIB", "data/forms\\mail.ntf", Kept::Damaged, ""},
        {"a file no longer installed finds its backup through the file entries",
         [](const SampleInstallation& inst) { fs::remove(inst.Program() / "sub" / "readme.txt"); }, 5, base,
         kFirstBaseEntry, "readme0003.IIB", "program/sub\\readme.txt", Kept::Base,
         "The file sub\\readme.txt is not installed. Intentionally skipping (This is OK) "},
    };
    // Kept only for the Installed case, whose repaired backup must equal the HF3 file.
    const Release hf3 = HotfixTree("HF3", 30);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewInstallation();
        // Each case needs its own installation and upgrade, since the previous case removed or
        // damaged backups.
        UpgradeToHf3();
        c.change(*inst_);

        // HF3 is installed, so the search runs from HF3 while the backups checked are the base's
        // in Release1101FP9.
        EXPECT_EQ(Verify(kHf3Label), 1);
        EXPECT_EQ(gState.backupDir, "Release1101FP9HF3");
        EXPECT_EQ(gState.fixEntryCount, c.fixEntryCount);
        EXPECT_EQ(gState.gpcanFixLabels, c.labels);
        EXPECT_EQ(gState.labelCount, static_cast<int>(c.labels.size()));
        ASSERT_EQ(progress_.before.size(), kReleaseEntries);
        // The base label is missing as entry labelAddedAt begins and present at the next, so it is
        // added during that entry's search; a damaged .sym delays it by one entry.
        EXPECT_TRUE(progress_.before[c.labelAddedAt].empty());
        EXPECT_EQ(progress_.before[c.labelAddedAt + 1], base);
        if (!c.logLine.empty()) {
            EXPECT_THAT(inst_->LogText(), HasSubstr(c.logLine));
        }

        const fs::path backup = Backups() / c.backup;
        switch (c.kept) {
        case Kept::Base:
            EXPECT_EQ(ReadFile(backup), BaseTree().at(c.key));
            break;
        case Kept::Installed:
            EXPECT_EQ(ReadFile(backup), hf3.at(c.key));
            // Guards the Installed case: the installed file must really differ from the base one.
            EXPECT_NE(hf3.at(c.key), BaseTree().at(c.key));
            break;
        case Kept::Missing:
            EXPECT_FALSE(fs::exists(backup));
            break;
        case Kept::Damaged:
            EXPECT_EQ(ReadFile(backup), "damaged");
            break;
        }
        ResetInstallerState();
    }
}

// A repaired backup is what the revert installs: it keeps the mode of the
// copy it came from, not a new file's.
TEST_F(BackupVerificationTest, ARepairedBackupKeepsTheModeOfItsSource) {
    NewInstallation();
    UpgradeToHf3();
    KeepFp8Backups(*inst_);
    // The identical FP8 copy gets 0640 and the damaged backup 0644, so the repaired backup's mode
    // shows which file it came from.
    fs::permissions(inst_->Program() / "Release1101FP8" / "readme0003.IIB", static_cast<fs::perms>(0640));
    Damage(*inst_, "readme0003.IIB");
    fs::permissions(Backups() / "readme0003.IIB", static_cast<fs::perms>(0644));

    EXPECT_EQ(Verify(kHf3Label), 1);
    EXPECT_EQ(ReadFile(Backups() / "readme0003.IIB"), BaseTree().at("program/sub\\readme.txt"));
    EXPECT_EQ(fs::status(Backups() / "readme0003.IIB").permissions(), static_cast<fs::perms>(0640));
}

TEST_F(BackupVerificationTest, ABackupDirectoryGoneDuringTheSearchWithdrawsItsLabel) {
    UpgradeToHf3();
    // Runs as entry 8 begins, after entry 7 has added the base label.
    progress_.onEntry = [this](std::uint32_t entry) {
        if (entry == kFirstBaseEntry + 1)
            fs::remove_all(Backups());
    };
    EXPECT_EQ(Verify(kHf3Label), 1);
    ASSERT_EQ(progress_.before.size(), kReleaseEntries);
    // The label was held when the directory went, so the empty list below shows it was withdrawn,
    // not never added.
    EXPECT_EQ(progress_.before[kFirstBaseEntry + 1], std::vector<std::string>{kBaseLabel});
    EXPECT_TRUE(gState.gpcanFixLabels.empty());
    EXPECT_EQ(gState.labelCount, 0);
    EXPECT_EQ(gState.fixEntryCount, 1);  // the backup found before the directory went
}

// labelCount decides how much of the held list survives: labels past it are dropped, and new
// labels follow the kept ones.
TEST_F(BackupVerificationTest, LabelsAreAppendedAfterThoseCounted) {
    UpgradeToHf3();
    struct Case {
        const char* name;
        std::vector<std::string> held;
        int labelCount;
        std::vector<std::string> expected;
    } cases[] = {
        {"a reset count drops what the list still held", {"stale"}, 0, {kBaseLabel}},
        {"counted labels stay in front", {"earlier", "stale"}, 1, {"earlier", kBaseLabel}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gState.gpcanFixLabels = c.held;
        gState.labelCount = c.labelCount;
        EXPECT_EQ(Verify(kHf3Label), 1);
        EXPECT_EQ(gState.gpcanFixLabels, c.expected);
        EXPECT_EQ(gState.labelCount, static_cast<int>(c.expected.size()));
        ResetInstallerState();
    }
}

// A package whose file entries cannot all be read: the lookup of an id
// for a file that is not installed clears the identification.
class BackupVerificationPackageTest : public PackageFixture {
protected:
    // A hotfix package with these release entries and file table, and
    // FILEENTRY 1 for "other.dll".
    void Build(const std::vector<package::ReleaseEntry>& releases, std::vector<package::FileTableEntry> files) {
        // Each case builds its package anew, so a resource pushed for one case is gone in the
        // next.
        resources_.clear();
        AddStrings();
        package::VersionHeader h;
        h.baseLabel = "Release 1|Jan 01, 2024";
        h.newLabel = "Release 2|Feb 02, 2024";
        h.releaseCount = static_cast<std::uint32_t>(releases.size());
        // Both file counts are set to the size of the file table given.
        h.fileCount = h.fileCountKind = static_cast<std::uint32_t>(files.size());
        h.packageKind = package::KIND_HOTFIX;
        std::string error;
        // The record is written in the package's binary form and stored as VERSION resource 1.
        auto bytes = mkfix::WriteVersionRecord(h, releases, files, &error);
        ASSERT_TRUE(bytes) << error;
        resources_.push_back({"VERSION", 1, *bytes});
        AddFile(1, "other.dll", Bytes("other"));
    }
    int Verify() {
        std::string error;
        auto record = package::ParseVersionRecord(*FindAndLoadRes(1, RES_VERSION), &error);
        EXPECT_TRUE(record) << error;
        return record ? VerifyLabels(*record, "Release 2|Feb 02, 2024") : -1;
    }
};

TEST_F(BackupVerificationPackageTest, AFileEntryThatCannotBeReadClearsTheIdentification) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> secondEntry;  // empty: no resource
    } cases[] = {
        {"missing resource", {}},
        {"name without its end", Bytes("more.dll")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<package::FileTableEntry> files(2);
        files[0].name = "other.dll";
        files[0].resourceId = 1;
        files[1].name = "more.dll";
        files[1].resourceId = 2;
        // The single release entry names gone.dll, which is not installed, so its id is looked up
        // through the file entries, and entry 2 cannot be read in either case.
        Build({{5, "Release 1|Jan 01, 2024", "gone.dll"}}, files);
        if (!c.secondEntry.empty())
            resources_.push_back({"FILEENTRY", 2, c.secondEntry});
        Open();
        ASSERT_TRUE(platform::SetCurrentDirectory(dir_.str()));
        gState.installedRelease = "Release 1|Jan 01, 2024";

        EXPECT_EQ(Verify(), 0);
        // The name part "Release 1" becomes "Release1".
        EXPECT_EQ(gState.backupDir, "Release1");  // identified before the lookup failed
        EXPECT_THAT(Log(), HasSubstr("Failed to load file entry resource."));
        platform::CloseResources();
        ResetInstallerState();
    }
}

TEST_F(BackupVerificationPackageTest, ABackupNameThatLeavesTheProgramDirectoryIsNotWritten) {
    const fs::path program = dir_ / "miral" / "corvan";
    fs::create_directories(program / "Release1");
    WriteFile(dir_ / "outside.jar", "an archive outside the installation");
    // From the program directory, "../../outside.jar" climbs to dir_/outside.jar, a file that
    // exists.
    Build({{5, "Release 1|Jan 01, 2024", "../../outside.jar"}}, {});
    Open();
    ASSERT_TRUE(platform::SetCurrentDirectory(program.string()));
    gState.installedRelease = "Release 2|Feb 02, 2024";

    // Nothing may be written: no backup beside the program directory and none in Release1, and the
    // log names the reason.
    EXPECT_EQ(Verify(), 0);
    EXPECT_FALSE(fs::exists(dir_ / "miral" / "outside0000.IIB"));
    // An iterator equal to the end iterator means Release1 is empty.
    EXPECT_EQ(fs::directory_iterator(program / "Release1"), fs::directory_iterator());
    EXPECT_THAT(Log(), HasSubstr("names no file inside the installation."));
}

}  // namespace

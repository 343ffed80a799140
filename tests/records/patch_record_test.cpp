/*
 * Exercises the patch record, an INI-style file in the program directory, through its public
 * calls. UpdatePatchLabels lists a fix or fixpack label and writes the fix's section and the
 * base's. MakeBackupName builds backup names. VerifyFixChecksums and CheckInstalledFiles compare
 * recorded checksums with backups or installed files, and records naming paths outside their
 * places are refused. RemoveFixBackups purges backup directories. Cases share the global gState
 * and the fixture's program directory, build expected record text with Section and Q, and restore
 * any platform::Sys() hook before the next case reads files.
 */
#include "records/patch_record.h"

#include <gmock/gmock.h>

#include <cerrno>
#include <vector>

#include "base/format.h"
#include "package/checksum.h"
#include "tests/records/records_fixture.h"

using namespace testing_support;

namespace {

package::FileTableEntry Entry(std::string name, std::uint32_t id, std::uint32_t base, std::uint32_t next) {
    package::FileTableEntry e;
    // The base checksum lands in the base label's section and the new one in the fix's:
    // Entry("vvelor.dll", 10, 0x1a2b, 0x3c4d) gives Checksum001=0x1a2b under the base, 0x3c4d
    // under the fix, and the id 10 becomes the 0010 in both backup names.
    e.name = std::move(name);
    e.resourceId = id;
    e.baseChecksum = base;
    e.newChecksum = next;
    return e;
}

// Labels appear quoted both as section names and as Label values, so expected text must quote them
// the same way.
std::string Q(const std::string& label) { return "\"" + label + "\""; }

// "[section]" and its lines, CRLF-ended.
std::string Section(const std::string& name, std::initializer_list<std::string> lines) {
    // The header is not quoted here; callers pass Q(label) for a release section, while HOTFIXES
    // and FIXPACKS stay bare.
    std::string text = "[" + name + "]\r\n";
    for (const std::string& line : lines)
        text += line + "\r\n";
    return text;
}

class PatchRecordTest : public RecordsTest {
protected:
    // Reads whatever name gState.patchRecordName holds at call time, so a case that changes the
    // name must set it before calling.
    std::string Record() const { return ReadFile(Prog() / gState.patchRecordName); }
    void WriteRecord(const std::string& text) const { WriteFile(Prog() / gState.patchRecordName, text); }
};

// Each step installs a fix over the record the step before left.
TEST_F(PatchRecordTest, UpdatePatchLabelsRecordsEachFixOnce) {
    // The base section keeps the base checksums; a zero checksum is written as "0", not "0x0".
    const std::string base = Section(Q(kBaseLabel), {"File001=vvelor.dll", "Checksum001=0x1a2b",
                                                      "BackupName001=Release1101FP9\\vvelor0010.IIB",
                                                      "File002=data\\mail.ntf", "Checksum002=0",
                                                      "BackupName002=Release1101FP9\\mail0011.IIB"});
    // The fix section of the first step; backup names move to the directory named by the fix
    // label.
    const std::string hf17 = Section(Q(kHf17), {"File001=vvelor.dll", "Checksum001=0x3c4d",
                                                "BackupName001=Release1101FP9HF17\\vvelor0010.IIB",
                                                "File002=data\\mail.ntf", "Checksum002=0xff",
                                                "BackupName002=Release1101FP9HF17\\mail0011.IIB"});
    struct Step {
        const char* name;
        int packageKind;
        std::string newLabel;
        std::vector<package::FileTableEntry> table;
        // The whole expected file after the step, compared byte for byte.
        std::string record;
    };
    // Steps share one record file and run in order. Step 2 reinstalls kHf17 with one entry: it
    // stays Label001, its section is replaced, and the base is unchanged because vvelor.dll is
    // already there. Step 3 lists kHf18 as Label002, appends nnotes.dll to the base as File003
    // after its last entry without repeating vvelor.dll, and puts the new section at the end of
    // the file.
    const Step steps[] = {
        {"no record yet: created, label first, 0 written as \"0\"", 1, kHf17,
         {Entry("vvelor.dll", 10, 0x1a2b, 0x3c4d), Entry("data\\mail.ntf", 11, 0, 0xff)},
         Section("HOTFIXES", {"Label001=" + Q(kHf17)}) + hf17 + base},
        {"the same fix again: listed once, its section written afresh, no duplicates in the base", 1, kHf17,
         {Entry("vvelor.dll", 10, 0x1a2b, 0x3c4e)},
         Section("HOTFIXES", {"Label001=" + Q(kHf17)}) +
             Section(Q(kHf17), {"File001=vvelor.dll", "Checksum001=0x3c4e",
                                "BackupName001=Release1101FP9HF17\\vvelor0010.IIB"}) +
             base},
        {"a base that lists files: new ones appended after its last", 1, kHf18,
         {Entry("vvelor.dll", 10, 0x1a2b, 0x5e6f), Entry("nnotes.dll", 12, 0x77, 0x88)},
         Section("HOTFIXES", {"Label001=" + Q(kHf17), "Label002=" + Q(kHf18)}) +
             Section(Q(kHf17), {"File001=vvelor.dll", "Checksum001=0x3c4e",
                                "BackupName001=Release1101FP9HF17\\vvelor0010.IIB"}) +
             base + "File003=nnotes.dll\r\nChecksum003=0x77\r\n"
             "BackupName003=Release1101FP9\\nnotes0012.IIB\r\n" +
             Section(Q(kHf18), {"File001=vvelor.dll", "Checksum001=0x5e6f",
                                "BackupName001=Release1101FP9HF18\\vvelor0010.IIB", "File002=nnotes.dll",
                                "Checksum002=0x88", "BackupName002=Release1101FP9HF18\\nnotes0012.IIB"})},
    };
    for (const Step& s : steps) {
        // Names the failing step in gtest output, since all steps share one loop.
        SCOPED_TRACE(s.name);
        gState.packageKind = s.packageKind;
        // True means the record was written.
        EXPECT_TRUE(UpdatePatchLabels(kBaseLabel, s.newLabel, s.table));
        EXPECT_EQ(Record(), s.record);
    }
}

// Package kind 2 lists the label under FIXPACKS, numbered from 001 there; the existing HOTFIXES
// section is left as it was and FIXPACKS follows it.
TEST_F(PatchRecordTest, AFixpackIsListedUnderFixpacks) {
    WriteRecord(Section("HOTFIXES", {"Label001=" + Q(kHf17)}));
    gState.packageKind = 2;
    const std::string fp10 = "Release 11.0.1FP10|March 01, 2025";
    // Label "Release 11.0.1FP10|..." yields the backup directory Release1101FP10, while the base
    // entry keeps Release1101FP9.
    EXPECT_TRUE(UpdatePatchLabels(kBaseLabel, fp10, std::vector{Entry("a.dll", 1, 1, 2)}));
    EXPECT_EQ(Record(), Section("HOTFIXES", {"Label001=" + Q(kHf17)}) + Section("FIXPACKS", {"Label001=" + Q(fp10)}) +
                            Section(Q(fp10), {"File001=a.dll", "Checksum001=0x2",
                                              "BackupName001=Release1101FP10\\a0001.IIB"}) +
                            Section(Q(kBaseLabel), {"File001=a.dll", "Checksum001=0x1",
                                                    "BackupName001=Release1101FP9\\a0001.IIB"}));
}

TEST_F(PatchRecordTest, ACwaPackageKeepsItsOwnRecordAndBackupNames) {
    // With this string set, both backup directories gain the suffix "_CWA", as the expected names
    // show.
    gState.gpStrings[STRR_HOTFIX] = "CWA";
    gState.patchRecordName = "CWA.INI";
    EXPECT_TRUE(UpdatePatchLabels(kBaseLabel, kHf17, std::vector{Entry("cwa\\web.war", 3, 0xa, 0xb)}));
    EXPECT_EQ(ReadFile(Prog() / "CWA.INI"),
              Section("HOTFIXES", {"Label001=" + Q(kHf17)}) +
                  Section(Q(kHf17), {"File001=cwa\\web.war", "Checksum001=0xb",
                                     "BackupName001=Release1101FP9HF17_CWA\\web0003.IIB"}) +
                  Section(Q(kBaseLabel), {"File001=cwa\\web.war", "Checksum001=0xa",
                                          "BackupName001=Release1101FP9_CWA\\web0003.IIB"}));
    // The default record name is never created when another is set.
    EXPECT_FALSE(fs::exists(Prog() / "PATCH.INI"));
}

// Nothing is written when the record cannot be read as it should, or cannot
// be written: the label is never listed without its files.
TEST_F(PatchRecordTest, AFailedUpdateLeavesTheRecordAsItWas) {
    // renameFails hooks renameat so that the final replacement of the record fails; logged is the
    // text the failure must leave in the log.
    struct Case {
        const char* name;
        std::string record;
        std::string newLabel;
        bool renameFails;
        std::string logged;
    };
    // A valid one-label record, so the second and third cases fail only through the new label or
    // the write.
    const std::string hotfixes = Section("HOTFIXES", {"Label001=" + Q(kHf16)});
    // In order: an empty Label value is a read error, a label containing ']' cannot become a
    // section name, and a failed rename cannot replace the record.
    const Case cases[] = {
        {"a label key with an empty value", Section("HOTFIXES", {"Label001="}), kHf17, false,
         "\tGetting profile string for  Label001, section HOTFIXES patch.ini error: "},
        {"a label that cannot be a section name", hotfixes, "Release ]broken|x", false,
         "\tWriting profile section to  patch.ini error: 87\n"},
        {"the record cannot be replaced", hotfixes, kHf17, true,
         "\tWriting profile section to  patch.ini error: 5 (" + (Prog() / "PATCH.INI").string() +
             ": cannot be written (5))\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteRecord(c.record);
        if (c.renameFails)
            platform::Sys().renameat = [](int, const char*, int, const char*) {
                // Sets errno before returning -1, so the caller has an error code to log.
                errno = EACCES;
                return -1;
            };
        EXPECT_FALSE(UpdatePatchLabels(kBaseLabel, c.newLabel, std::vector{Entry("a.dll", 1, 1, 2)}));
        // Restored before Record() reads the file, so that read and later cases use the real
        // calls.
        platform::Sys() = platform::DefaultSyscalls();
        // Byte-identical to what was written before the call: no partial update survives.
        EXPECT_EQ(Record(), c.record);
        ExpectLogged(c.logged);
    }
}

TEST(MakeBackupName, StemOfTheLastComponentAndTheId) {
    // A plain TEST has no fixture to reset gState, so it is reset here before MakeBackupName reads
    // it.
    ResetInstallerState();
    struct Case {
        const char* label;
        const char* file;
        std::uint32_t id;
        const char* expected;
    };
    // The directory is the label up to '|' with spaces and dots dropped. The file part is the last
    // component after '\\' with its last extension removed ("mail.box.ntf" gives "mail.box"), then
    // the id padded to four digits (7 gives 0007; 12345 keeps all five), then ".IIB". A dot in a
    // directory ("dir.old") is not taken as an extension.
    const Case cases[] = {
        {"Release 11.0.1FP9|June 03, 2024", "vvelor.dll", 10, "Release1101FP9\\vvelor0010.IIB"},
        {"Release 11.0.1FP9 HF17|December 18, 2024", "data\\mail.box.ntf", 12345, "Release1101FP9HF17\\mail.box12345.IIB"},
        {"Release 2|x", "dir.old\\noext", 7, "Release2\\noext0007.IIB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(MakeBackupName(c.label, c.file, c.id), c.expected);
    }
}

// One entry of a release section for the checks below; the file (or its
// backup) is written with `content` unless that is null.
struct Recorded {
    std::string file;
    // With no content the key lines are still written but no file is created on disk.
    const char* content;  // nullptr: no file
    // Same records the checksum of the content, Other records that checksum plus one so it never
    // matches, and NoKey leaves out the Checksum line.
    enum { Same, Other, NoKey } checksum;
};

class ChecksumTest : public PatchRecordTest {
protected:
    // Writes the record of kHf17 with the entries, and the files under dir
    // (the backup directory or the program directory) by `nameOf`.
    template <typename NameOf>
    void Install(const std::vector<Recorded>& entries, const fs::path& dir, NameOf nameOf) {
        // Only kHf17's section is written, with no HOTFIXES list.
        std::string section = "[" + Q(kHf17) + "]\r\n";
        int k = 0;
        for (const Recorded& e : entries) {
            ++k;
            // Three-digit key numbers (001, 002, ...) as the record uses.
            const std::string n = Format("%03d", k);
            // The placeholder gives a missing file a checksum to record, but it is never written
            // to disk.
            const std::string content = e.content ? e.content : "never written";
            // Adding the comparison adds 1 for Other and 0 otherwise.
            const std::uint32_t crc = ChecksumBytes(content.data(), content.size()) + (e.checksum == Recorded::Other);
            section += "File" + n + "=" + e.file + "\r\n";
            if (e.checksum != Recorded::NoKey)
                section += "Checksum" + n + "=" + Format("%#lx", static_cast<unsigned long>(crc)) + "\r\n";
            // Backup names always point into kHf17's backup directory and end in the name nameOf
            // gives.
            section += "BackupName" + n + "=Release1101FP9HF17\\" + nameOf(e.file) + "\r\n";
            // The file goes under dir with the same name the BackupName line ends in, so record
            // and disk agree.
            if (e.content)
                WriteFile(dir / nameOf(e.file), content);
        }
        WriteRecord(section);
    }
};

// With package kind 1 a differing or missing backup gives -1, and with kind 0 a differing one
// gives 0. Backups ignored by extension or name, and missing ones ignored by extension or name,
// still give 1. Extensions are compared case-sensitively, so a.NSF gives -1.
TEST_F(ChecksumTest, VerifyFixChecksumsOverTheBackups) {
    using R = Recorded;
    struct Case {
        const char* name;
        int packageKind;
        std::vector<Recorded> entries;
        int result;
        // An empty string skips the log check.
        std::string logged;  // "" for nothing in particular
    };
    // The engine form of the backup directory, with its trailing separator, as it appears in the
    // log.
    const std::string backups = EnginePath(Prog(), "Release1101FP9HF17\\");
    const Case cases[] = {
        {"no section", 1, {}, 1, ""},
        {"matching", 1, {{"a.dll", "a", R::Same}}, 1, "File " + backups + "a.dll matches fix version " + kHf17 + "\n"},
        {"no checksum key counts as matching", 1, {{"a.dll", "a", R::NoKey}}, 1, "matches fix version"},
        {"differing, hotfix", 1, {{"a.dll", "a", R::Same}, {"b.dll", "b", R::Other}}, -1,
         "File " + backups + "b.dll (checksum 0x"},
        {"differing, plain package", 0, {{"b.dll", "b", R::Other}}, 0, " in version " + kHf17 + "\n"},
        {"differing but ignored by extension", 1,
         {{"a.nsf", "a", R::Other}, {"b.ntf", "b", R::Other}, {"c.sym", "c", R::Other}}, 1, ""},
        {"differing but ignored by path", 1,
         {{"vstrings.dll", "a", R::Other}, {"vdgts.exe", "b", R::Other}, {"kwpd.dat", "c", R::Other}}, 1, ""},
        {"extension compared exactly", 1, {{"a.NSF", "a", R::Other}}, -1, ""},
        {"missing but ignored", 1,
         {{"a.sys", nullptr, R::Same}, {"b.sym", nullptr, R::Same}, {"vstrings.dll", nullptr, R::Same},
          {"x\\vdgts.dll", nullptr, R::Same}},
         1, ""},
        {"missing", 1, {{"a.dll", nullptr, R::Same}}, -1, ""},
        {"a differing plain backup stays 0 when one is missing", 0,
         {{"b.dll", "b", R::Other}, {"a.dll", nullptr, R::Same}}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh program directory for each case, so files from earlier cases cannot be matched.
        fs::remove_all(Prog());
        fs::create_directories(Prog());
        gState.packageKind = c.packageKind;
        // The backup's name is the file's own here, so the path shows what is ignored.
        Install(c.entries, Prog() / "Release1101FP9HF17",
                [](const std::string& f) { return f.substr(f.rfind('\\') + 1); });
        // Seeded with -5 to show the call overwrites it: zero entries must leave 1, three entries
        // 4.
        gState.fixEntryCount = -5;
        // Trailing spaces on the label still find the section.
        EXPECT_EQ(VerifyFixChecksums(kHf17 + "   "), c.result);
        EXPECT_EQ(gState.fixEntryCount, static_cast<int>(c.entries.size()) + 1);
        if (!c.logged.empty())
            ExpectLogged(c.logged);
    }
}

// An empty value for any key makes VerifyFixChecksums return -1 and log the key.
// CheckInstalledFiles returns 2 when only BackupName is empty and 1 otherwise.
TEST_F(ChecksumTest, AnEmptyKeyStopsTheChecks) {
    const std::string section = "[" + Q(kHf17) + "]\r\n";
    struct Case {
        const char* name;
        std::string lines;
        std::string key;
    };
    const Case cases[] = {
        {"BackupName", "BackupName001=\r\n", "BackupName001"},
        {"Checksum", "File001=a.dll\r\nBackupName001=Release1101FP9HF17\\a0001.IIB\r\nChecksum001=\r\n",
         "Checksum001"},
        {"File", "File001=\r\nBackupName001=Release1101FP9HF17\\a0001.IIB\r\nChecksum001=0x1\r\n", "File001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteRecord(section + c.lines);
        const int verified = VerifyFixChecksums(kHf17);
        // The report is truncated on each case, so nothing carries over between cases.
        platform::File report = platform::File::Open((dir_ / "tmp" / "report.txt").string(), platform::OpenMode::CreateTruncate);
        const int checked = CheckInstalledFiles(kHf17, report);
        EXPECT_EQ(verified, -1);
        // The installed-file check reads File and Checksum only.
        EXPECT_EQ(checked, c.key == "BackupName001" ? 2 : 1);
        ExpectLogged("Getting profile string for  " + c.key + ", section " + Q(kHf17) + " in " +
                     EnginePath(Prog(), "PATCH.INI") + ": error: ");
    }
}

// A record someone else wrote may name anything: a File outside the
// installation, a BackupName outside a recorded release's backup
// directory. Neither is opened, listed or handed on.
TEST_F(ChecksumTest, PathsOutsideTheInstallationAreRefused) {
    struct Case {
        const char* name;
        std::string file, backup;
        int verified, checked;
        bool listed;  // by RecordedBackupNames
        std::string logged;
    };
    // The prefix every refusal message starts with.
    const std::string refused = "PATCH.INI: section " + Q(kHf17) + ", ";
    // The first two backups lie outside any recorded release's backup directory and the third file
    // lies outside the installation. The last backup sits in HF16's directory, which the HOTFIXES
    // list records, so it is accepted and listed.
    const Case cases[] = {
        {"backup outside", "a.dll", "Release1101FP9HF17\\..\\..\\secret.txt", -1, 2, false,
         refused + "BackupName001=Release1101FP9HF17\\..\\..\\secret.txt names no file in a recorded release's "
                   "backup directory; refused.\n"},
        {"backup in a directory of the product", "a.dll", "SUB\\secret.txt", -1, 2, false,
         refused + "BackupName001=SUB\\secret.txt "},
        {"file outside", "..\\secret.txt", "Release1101FP9HF17\\a0001.IIB", 1, 1, false,
         refused + "File001=..\\secret.txt names no file inside the installation; refused.\n"},
        {"backup of another recorded release", "a.dll", "Release1101FP9HF16\\a0001.IIB", 1, 2, true, ""},
    };
    // Every target holds "secret" and the recorded checksum is that of "secret", so any file
    // opened would match. The results and the report contents, not checksum mismatches, show what
    // was refused.
    WriteFile(dir_ / "secret.txt", "secret");
    WriteFile(Prog() / "SUB" / "secret.txt", "secret");
    WriteFile(Prog() / "Release1101FP9HF17" / "a0001.IIB", "secret");
    WriteFile(Prog() / "Release1101FP9HF16" / "a0001.IIB", "secret");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both labels are listed so that Release1101FP9HF16 counts as a recorded release's backup
        // directory.
        WriteRecord(Section("HOTFIXES", {"Label001=" + Q(kHf16), "Label002=" + Q(kHf17)}) +
                    Section(Q(kHf17), {"File001=" + c.file, "Checksum001=" + Format("%#lx", static_cast<unsigned long>(ChecksumBytes("secret", 6))),
                                       "BackupName001=" + c.backup}));
        EXPECT_EQ(VerifyFixChecksums(kHf17), c.verified);
        const fs::path reportPath = dir_ / "tmp" / "report.txt";
        platform::File report = platform::File::Open(reportPath.string(), platform::OpenMode::CreateTruncate);
        EXPECT_EQ(CheckInstalledFiles(kHf17, report), c.checked);
        // Closed before reading, so the contents are on disk when checked.
        report.Close();
        // A refused path never reaches the report.
        EXPECT_THAT(ReadFile(reportPath), ::testing::Not(::testing::HasSubstr("secret")));
        EXPECT_EQ(RecordedBackupNames(kHf17).size(), c.listed ? 1u : 0u);
        if (!c.logged.empty())
            ExpectLogged(c.logged);
    }
}

// A record that exists but cannot be read is no record without the release.
TEST_F(ChecksumTest, AnUnreadableRecordIsAnError) {
    // A value of 70000 characters cannot be read. VerifyFixChecksums returns -1 and
    // CheckInstalledFiles returns 1, and each logs the key it failed on.
    WriteRecord("[" + Q(kHf17) + "]\r\nFile001=" + std::string(70000, 'x') + "\r\n");
    EXPECT_EQ(VerifyFixChecksums(kHf17), -1);
    platform::File report = platform::File::Open((dir_ / "tmp" / "report.txt").string(), platform::OpenMode::CreateTruncate);
    EXPECT_EQ(CheckInstalledFiles(kHf17, report), 1);
    ExpectLogged("Getting profile string for  BackupName001, section " + Q(kHf17) + " in " +
                 EnginePath(Prog(), "PATCH.INI") + ": error: 13\n");
    ExpectLogged("Getting profile string for  File001, section " + Q(kHf17) + " in " +
                 EnginePath(Prog(), "PATCH.INI") + ": error: 13\n");
}

// A differing file returns 0 and is reported with " overwritten."; otherwise the result is 2.
// Present files are listed tab-indented under their engine paths. A differing vstrings.dll is not
// flagged, a missing file is logged but not listed, and a missing checksum key is listed like a
// match.
TEST_F(ChecksumTest, CheckInstalledFilesListsWhatIsThere) {
    using R = Recorded;
    struct Case {
        const char* name;
        std::vector<Recorded> entries;
        int result;
        std::string report;  // with P for the program directory's prefix
        std::string logged;
    };
    // The engine-form program directory prefix with its trailing separator, prefixed to each
    // report line.
    const std::string p = EnginePath(Prog(), "");
    const Case cases[] = {
        {"no section", {}, 2, "", ""},
        {"matching", {{"a.dll", "a", R::Same}}, 2, "\t" + p + "a.dll\n", "File " + p + "a.dll matches fix version " + kHf17},
        {"differing", {{"a.dll", "a", R::Same}, {"b.dll", "b", R::Other}}, 0,
         "\t" + p + "a.dll\n\t" + p + "b.dll overwritten.\n", " infix version " + kHf17 + "\n"},
        {"the release-strings library is stamped after every upgrade", {{"vstrings.dll", "v", R::Other}}, 2,
         "\t" + p + "vstrings.dll\n", ""},
        {"missing", {{"a.dll", nullptr, R::Same}}, 2, "",
         "Couldn't open the file " + p + "a.dll to verify the checksum"},
        {"no checksum key", {{"a.dll", "a", R::NoKey}}, 2, "\t" + p + "a.dll\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Prog());
        fs::create_directories(Prog());
        // The identity name puts each file in the program directory under its own name, as an
        // installed file.
        Install(c.entries, Prog(), [](const std::string& f) { return f; });
        const fs::path reportPath = dir_ / "tmp" / "report.txt";
        platform::File report = platform::File::Open(reportPath.string(), platform::OpenMode::CreateTruncate);
        EXPECT_EQ(CheckInstalledFiles(kHf17, report), c.result);
        report.Close();
        EXPECT_EQ(ReadFile(reportPath), c.report);
        if (!c.logged.empty())
            ExpectLogged(c.logged);
    }
}

TEST_F(ChecksumTest, AReportThatCannotBeWrittenIsNoSuccess) {
    Install({{"a.dll", "a", Recorded::Same}}, Prog(), [](const std::string& f) { return f; });
    // A default-constructed File is not open, so writing the report fails.
    platform::File closed;
    // Returns 1, the same value as for an unreadable record.
    EXPECT_EQ(CheckInstalledFiles(kHf17, closed), 1);
    ExpectLogged("CheckInstalledFiles: Couldn't write the report: ");
}

TEST_F(PatchRecordTest, RemoveFixBackupsPurgesEveryRecordedFix) {
    const std::string fp10 = "Release 11.0.1FP10|March 01, 2025";
    // Label002 is empty, and kHf17 has no directory on disk, so the walk must get past both.
    WriteRecord(Section("HOTFIXES", {"Label001=" + Q(kHf16), "Label002=", "Label003=" + Q(kHf17)}) +
                Section("FIXPACKS", {"Label001=" + Q(fp10)}));
    WriteFile(Prog() / "Release1101FP10" / "a0001.IIB", "a");
    // A subdirectory keeps Release1101FP10 from being removed once its .IIB is gone.
    fs::create_directories(Prog() / "Release1101FP10" / "sub");
    WriteFile(Prog() / "Release1101FP9HF16" / "b0002.IIB", "b");
    WriteFile(Prog() / "Release1101FP9HF16" / "PATCH_INI.BCK", "c");
    WriteFile(Prog() / "hotfix" / "license" / "license.txt", "licence");

    // The package kind is left as the fixture set it; this purge also removes the license file and
    // the record.
    RemoveFixBackups();
    EXPECT_FALSE(fs::exists(Prog() / "Release1101FP9HF16"));
    EXPECT_FALSE(fs::exists(Prog() / "Release1101FP10" / "a0001.IIB"));
    EXPECT_TRUE(fs::exists(Prog() / "Release1101FP10" / "sub"));
    EXPECT_FALSE(fs::exists(Prog() / "hotfix" / "license" / "license.txt"));
    EXPECT_FALSE(fs::exists(Prog() / "PATCH.INI"));
    const std::string log = Log();
    const std::size_t notEmpty = log.find("Failed to remove backup directory " +
                                          EnginePath(Prog(), "Release1101FP10") + ": not empty\n");
    const std::size_t emptyKey = log.find("Getting profile string for Label002, section HOTFIXES in " +
                                          EnginePath(Prog(), "PATCH.INI") + ": error: ");
    const std::size_t missing = log.find("Failed to remove backup directory " +
                                         EnginePath(Prog(), "Release1101FP9HF17") + ": no such directory\n");
    // ASSERT stops the test before the ordering checks compare npos, and prints the log on
    // failure.
    ASSERT_NE(notEmpty, std::string::npos) << log;
    ASSERT_NE(emptyKey, std::string::npos) << log;
    ASSERT_NE(missing, std::string::npos) << log;
    // Log positions show the order: fixpacks are walked before hotfixes.
    EXPECT_LT(notEmpty, emptyKey) << "fixpacks first";
    EXPECT_LT(emptyKey, missing) << "an empty key does not stop the walk";
}

// Labels someone else recorded may name no backup directory at all, or a
// directory of the product: the purge deletes only what runs make.
TEST_F(PatchRecordTest, RemoveFixBackupsDeletesOnlyWhatARunMadeInABackupDirectory) {
    // Names the strings file, so vstrings.dll in a backup directory counts as a file a run made.
    gState.gpStrings[STRR_STRINGS_FILE] = "vstrings.dll";
    // "." names no backup directory and "sub\\deeper|y" is refused. "sub|x" names the product's
    // own sub directory, so only run-made files go from it. "  |z" is blank.
    WriteRecord(Section("HOTFIXES", {"Label001=\".\"", "Label002=\"sub|x\"", "Label003=\"sub\\deeper|y\"",
                                     "Label004=\"  |z\"", "Label005=" + Q(kHf16)}));
    // Plain files the run did not make (data.dll, a .dll with a backup-like stem, notes.txt) stay
    // even inside a purged directory.
    const std::vector<std::string> kept = {"top.dll", "VELOR.INI", "sub/data.dll", "sub/deeper/data.dll",
                                           "sub/a0001.dll", "Release1101FP9HF16/notes.txt"};
    // Run-made names: .IIB backups, numbered _2 copies, *_INI.BCK record backups, the strings file
    // and .IIB.part leftovers.
    const std::vector<std::string> purged = {"sub/a0001.IIB", "sub/PATCH_INI.BCK", "Release1101FP9HF16/b0002.IIB",
                                             "Release1101FP9HF16/b0002_2.IIB", "Release1101FP9HF16/VELOR_INI.BCK",
                                             "Release1101FP9HF16/vstrings.dll", "Release1101FP9HF16/c0003.IIB.part"};
    // Each file's content is its own name.
    for (const auto& list : {kept, purged})
        for (const std::string& name : list)
            WriteFile(Prog() / name, name);
    gState.packageKind = 2;

    RemoveFixBackups();
    for (const std::string& name : kept)
        EXPECT_TRUE(fs::exists(Prog() / name)) << name;
    for (const std::string& name : purged)
        EXPECT_FALSE(fs::exists(Prog() / name)) << name;
    // Each refused label is logged with the directory it would have named.
    ExpectLogged("RemoveFixBackups: the label \".\" names no backup directory (\"\"); nothing removed for it.\n");
    ExpectLogged("RemoveFixBackups: the label \"sub\\deeper|y\" names no backup directory (\"sub\\deeper\")");
    ExpectLogged("RemoveFixBackups: " + EnginePath(Prog(), "Release1101FP9HF16") +
                 "\\notes.txt is no file a run made; left as it is.\n");
}

TEST_F(PatchRecordTest, RemoveFixBackupsKeepsTheRecordForAFixpack) {
    // A fixpack-only record with package kind 2: the backup directory goes, but the record and the
    // license file stay.
    WriteRecord(Section("FIXPACKS", {"Label001=" + Q(kHf16)}));
    WriteFile(Prog() / "Release1101FP9HF16" / "b0002.IIB", "b");
    WriteFile(Prog() / "hotfix" / "license" / "license.txt", "licence");
    gState.packageKind = 2;
    RemoveFixBackups();
    EXPECT_FALSE(fs::exists(Prog() / "Release1101FP9HF16"));
    EXPECT_TRUE(fs::exists(Prog() / "PATCH.INI"));
    EXPECT_TRUE(fs::exists(Prog() / "hotfix" / "license" / "license.txt"));
}

}  // namespace

// The installed-fix reports made from a patch record written by hand.
#include "identify/report_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/format.h"
#include "package/checksum.h"
#include "tests/support/sample_installation.h"

using namespace testing_support;
using ::testing::HasSubstr;

namespace {

// Labels are release text, '|', then a date, in the form the patch record lists them.
const std::string kFp10 = kFixpackLabel;
const std::string kFp11 = "Release 11.0.1FP11|June 20, 2025";
const std::string kHf17 = kHotfixLabel;
const std::string kCwa1 = "CWA 2.1|May 01, 2025";
const std::string kCwa2 = "CWA 2.2|July 01, 2025";

// Checksum text in the record's form, for example 0x1234.
std::string Hex(const std::string& content) {
    return Format("%#lx", static_cast<unsigned long>(ChecksumBytes(content.data(), content.size())));
}

// A release section of the record: each file with the checksum given.
std::string Section(const std::string& label, const std::vector<std::pair<std::string, std::string>>& files) {
    std::string text = "[\"" + label + "\"]\r\n";
    int k = 0;
    for (const auto& [name, checksum] : files) {
        const std::string n = Format("%03d", ++k);
        text += "File" + n + "=" + name + "\r\nChecksum" + n + "=" + checksum + "\r\nBackupName" + n + "=X\\" +
                name + "\r\n";
    }
    return text;
}

// A label section whose Label001, Label002 and further entries hold quoted labels in the order
// given.
std::string Labels(const char* section, const std::vector<std::string>& labels) {
    std::string text = std::string("[") + section + "]\r\n";
    int k = 0;
    for (const std::string& label : labels) {
        text += Format("Label%03d", ++k) + "=\"" + label + "\"\r\n";
    }
    return text;
}

class ReportFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetInstallerState();
        gState.gpStrings.assign(STRR_COUNT, "");
        gState.gpStrings[STRR_HOTFIX] = kHf17;
        ASSERT_EQ(OpenUpgradeLog(), 1);
        // Each box is recorded as "caption: text" and answered with IDOK, so tests can check
        // exactly which boxes were shown.
        platform::SetMessageBoxRenderer([this](std::string_view text, std::string_view caption, unsigned) {
            boxes_.push_back(std::string(caption) + ": " + std::string(text));
            return platform::IDOK;
        });
    }
    void TearDown() override {
        platform::SetMessageBoxRenderer(nullptr);
        ResetInstallerState();
    }

    SampleInstallation inst_;
    ScopedCwd cwd_{fs::current_path()};
    std::vector<std::string> boxes_;
};

// patch.txt lists a label only when every one of its files still matches. patch_detail.txt lists
// every label with its files and adds " overwritten." to those that do not match. result, when
// set, is a fragment of the returned text, which is also logged; candidates are the labels a CWA
// package may offer.
TEST_F(ReportFilesTest, ReportsFromThePatchRecord) {
    const Release base = BaseRelease();
    const std::string dll = Hex(base.at("program/vvelor.dll"));
    const std::string web = Hex(base.at("program/vweb.exe"));
    const std::string dllLine = "\tC:\\MIRAL\\CORVAN\\vvelor.dll\n";
    const std::string webLine = "\tC:\\MIRAL\\CORVAN\\vweb.exe\n";
    const std::string webOverwritten = "\tC:\\MIRAL\\CORVAN\\vweb.exe overwritten.\n";
    struct Case {
        const char* name;
        std::string tag;
        std::string record;
        std::string summary, detail;
        std::optional<std::string> result;  // a part of the text returned
        std::vector<std::string> candidates;
    } cases[] = {
        {"two fixpacks and a hotfix: both headings, each with an empty line", kHf17,
         Labels("FIXPACKS", {kFp10, kFp11}) + Labels("HOTFIXES", {kHf17}) + Section(kFp10, {{"vvelor.dll", dll}}) +
             Section(kFp11, {{"vweb.exe", web}}) + Section(kHf17, {{"vvelor.dll", dll}, {"vweb.exe", web}}),
         "Installed Fixpacks:\n\n" + kFp10 + "\n" + kFp11 + "\nInstalled Hotfixes:\n\n" + kHf17 + "\n",
         "Installed Fixpacks:\n\n" + kFp10 + "\n" + dllLine + kFp11 + "\n" + webLine + "Installed Hotfixes:\n\n" +
             kHf17 + "\n" + dllLine + webLine,
         std::nullopt, {}},
        {"a label whose files no longer match is in the details only", kHf17,
         Labels("FIXPACKS", {kFp10}) + Labels("HOTFIXES", {kHf17}) + Section(kFp10, {{"vvelor.dll", dll}}) +
             Section(kHf17, {{"vvelor.dll", dll}, {"vweb.exe", "0x1234"}}),
         "Installed Fixpacks:\n\n" + kFp10 + "\n",
         "Installed Fixpacks:\n\n" + kFp10 + "\n" + dllLine + "Installed Hotfixes:\n\n" + kHf17 + "\n" + dllLine +
             webOverwritten,
         std::nullopt, {}},
        {"no fix sections: the installed release's files", kHf17, Section(kBaseLabel, {{"vweb.exe", web}}), webLine,
         "", std::nullopt, {}},
        {"no fix sections and the installed release's files changed", kHf17,
         Section(kBaseLabel, {{"vweb.exe", "0x1234"}}), webOverwritten, "",
         "The installed " + std::string(kBaseLabel) + " version was corrupted", {}},
        {"an empty section is passed over", kHf17,
         "[FIXPACKS]\r\n" + Labels("HOTFIXES", {kHf17}) + Section(kHf17, {{"vweb.exe", web}}),
         "Installed Hotfixes:\n\n" + kHf17 + "\n", "Installed Hotfixes:\n\n" + kHf17 + "\n" + webLine, std::nullopt,
         {}},
        {"a CWA package offers the labels the installed release does not start with", "CWA",
         Labels("HOTFIXES", {kCwa1, kBaseLabel, kCwa2}) + Section(kCwa1, {{"vweb.exe", web}}) +
             Section(kBaseLabel, {{"vweb.exe", web}}) + Section(kCwa2, {{"vweb.exe", "0x1234"}}),
         "Installed Hotfixes:\n\n" + kCwa1 + "\n" + kBaseLabel + "\n",
         "Installed Hotfixes:\n\n" + kCwa1 + "\n" + webLine + kBaseLabel + "\n" + webLine + kCwa2 + "\n" +
             webOverwritten,
         std::nullopt, {kCwa1}},
        {"an empty label stops the reports where they are", kHf17,
         Labels("FIXPACKS", {kFp10}) + "[HOTFIXES]\r\nLabel001=\r\n" + Section(kFp10, {{"vweb.exe", web}}),
         "Installed Fixpacks:\n\n" + kFp10 + "\n", "Installed Fixpacks:\n\n" + kFp10 + "\n" + webLine,
         "Getting profile string for Label001, section HOTFIXES in C:\\MIRAL\\CORVAN\\", {}},
        {"a record with a line too long to read", kHf17,
         Labels("FIXPACKS", {kFp10}) + "Junk=" + std::string(70000, 'j') + "\r\n", "", "",
         "line 3 is longer than 65536 characters", {}},
    };
    // State is reset per case, and the record is named CWA.INI for a CWA package and PATCH.INI
    // otherwise.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetInstallerState();
        gState.gpStrings.assign(STRR_COUNT, "");
        gState.gpStrings[STRR_HOTFIX] = c.tag;
        gState.patchRecordName = c.tag == "CWA" ? "CWA.INI" : "PATCH.INI";
        ASSERT_EQ(OpenUpgradeLog(), 1);
        inst_.Install(base);
        inst_.PrepareRun(1, 1, kBaseLabel, "");
        // Both record names are removed first, so only this case's record exists when the reports
        // are made.
        for (const char* name : {"PATCH.INI", "CWA.INI"})
            fs::remove(inst_.Program() / name);
        WriteFile(inst_.Program() / gState.patchRecordName, c.record);

        std::optional<std::string> result = ReportInstalledFixes();
        if (c.result) {
            ASSERT_TRUE(result);
            EXPECT_THAT(*result, HasSubstr(*c.result));
            EXPECT_THAT(inst_.LogText(), HasSubstr(*result + "\n"));
        } else {
            EXPECT_FALSE(result) << *result;
        }
        // Each report is compared whole, so a heading or empty line out of place fails the case.
        EXPECT_EQ(ReadFile(inst_.Program() / "patch.txt"), c.summary);
        EXPECT_EQ(ReadFile(inst_.Program() / "patch_detail.txt"), c.detail);
        // labelCount must equal the number of candidate labels.
        EXPECT_EQ(gState.gpcanFixLabels, c.candidates);
        EXPECT_EQ(gState.labelCount, static_cast<int>(c.candidates.size()));
        // None of these cases shows a box; failures go through the returned text and the log.
        EXPECT_TRUE(boxes_.empty());
    }
}

// A directory placed where a report goes makes its creation fail. The run returns nothing and
// shows exactly one error box naming that report.
TEST_F(ReportFilesTest, AReportThatCannotBeCreatedIsSaidInABox) {
    struct Case {
        const char* name;
        const char* blocked;
        std::string box;
    } cases[] = {
        {"patch.txt", "patch.txt", "Error: Can't write patch information to a file patch.txt: error 5"},
        {"patch_detail.txt", "patch_detail.txt",
         "Error: Can't write patch information to a file patch_detail.txt: error 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inst_.PrepareRun(1, 1, kBaseLabel, "");
        gState.patchRecordName = "PATCH.INI";
        WriteFile(inst_.Program() / "PATCH.INI", Labels("HOTFIXES", {kHf17}));
        fs::remove_all(inst_.Program() / "patch.txt");
        fs::remove_all(inst_.Program() / "patch_detail.txt");
        fs::create_directories(inst_.Program() / c.blocked);  // a directory where the report goes
        boxes_.clear();

        EXPECT_FALSE(ReportInstalledFixes());
        EXPECT_EQ(boxes_, std::vector<std::string>{c.box});
        // The blocking directory is removed so the next case can create this report.
        fs::remove_all(inst_.Program() / c.blocked);
    }
}

}  // namespace

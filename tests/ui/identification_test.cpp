#include "ui/identification.h"

#include <gmock/gmock.h>

#include "platform/window.h"
#include "tests/support/package_fixture.h"
#include "tests/support/syscalls_restored.h"
#include "ui/wizard.h"

using namespace testing_support;
using namespace platform;
using ::testing::HasSubstr;

namespace {

class IdentificationTest : public PackageFixture {
protected:
    ScopedEnv driveC_{"UPVELOR_DRIVE_C", (dir_ / "C").string()};
    ScopedEnv driveD_{"UPVELOR_DRIVE_D", (dir_ / "D").string()};
    ScopedCwd cwd_{dir_.path()};

    void SetUp() override {
        PackageFixture::SetUp();
        ResetWindowSystem();
    }
    void TearDown() override {
        ResetWindowSystem();
        PackageFixture::TearDown();
    }

    // A package whose release record asks for this much space.
    void OpenPackage(std::uint32_t programKB, std::uint32_t dataKB) {
        AddStrings();
        package::VersionHeader h;
        h.baseLabel = "Release 1|Jan 01, 2024";
        h.newLabel = "Release 2|Feb 02, 2024";
        h.packageKind = package::KIND_HOTFIX;
        h.programDiskKB = programKB;
        h.dataDiskKB = dataKB;
        std::string error;
        auto record = mkfix::WriteVersionRecord(h, {}, {}, &error);
        ASSERT_TRUE(record) << error;
        resources_.push_back({"VERSION", 1, *record});
        Open();
    }

    // A fresh run of a hotfix with these revert labels found, its wizard up.
    void StartWithLabels(const std::string& tag, const std::string& installed, const std::vector<std::string>& labels) {
        TearDown();
        SetUp();
        resources_.clear();
        AddStrings();
        Open();
        gState.gpStrings[STRR_HOTFIX] = tag;
        gState.packageKind = 1;
        gState.installedRelease = installed;
        gState.gpcanFixLabels = labels;
        gState.labelCount = static_cast<int>(labels.size());
    }

    // The wizard, on the page where identification runs.
    void OpenWizard() {
        std::string licence = "The licence.";
        gState.licenceText.assign(licence.begin(), licence.end());
        gState.licenceSize = static_cast<unsigned>(licence.size());
        ASSERT_TRUE(CreateWizard());
    }
    std::optional<int> Pump() {
        Message m;
        while (PeekMessage(m, PM_REMOVE)) {
            if (m.message == WM_QUIT)
                return static_cast<int>(m.wParam);
            DispatchMessage(m);
        }
        return std::nullopt;
    }
    std::vector<std::string> Offered() {
        WindowView view;
        DescribeWindow(GetDlgItem(gState.mainWindow, IDC_REVERT_LABELS), view);
        return view.items;
    }
    void Select(const std::string& text) {
        WindowHandle list = GetDlgItem(gState.mainWindow, IDC_REVERT_LABELS);
        std::vector<std::string> items = Offered();
        auto at = std::find(items.begin(), items.end(), text);
        ASSERT_NE(at, items.end()) << text;
        SendMessage(list, LB_SETCURSEL, static_cast<WPARAM>(at - items.begin()), 0);
        OnRevertLabelSelected(gState.mainWindow);
    }
};

// The free space each drive reports, by the host directory of the drive.
std::map<std::string, std::uint64_t> g_freeKB;

int FakeStatvfs(const char* path, struct statvfs* st) {
    *st = {};
    st->f_frsize = 1024;
    for (const auto& [root, kb] : g_freeKB)
        if (std::string_view(path).starts_with(root))
            st->f_bavail = kb;
    return 0;
}

TEST_F(IdentificationTest, TheDiskSpaceEachDriveNeeds) {
    struct Case {
        const char* name;
        std::vector<std::string> dataDirs;
        std::uint64_t freeC, freeD;
        const char* lackingDir;  // nullptr: enough space
        const char* freeText;
        const char* neededText;
    } cases[] = {
        {"program 5000 and two data directories of 1000 on C: fit in 7000", {"C:\\DATA1", "C:\\DATA2"}, 7000, 0,
         nullptr, "", ""},
        {"... and not in 6999", {"C:\\DATA1", "C:\\DATA2"}, 6999, 0, "C:\\MIRAL\\CORVAN", "6999", "7000"},
        {"a data directory on D: needs its space there", {"C:\\DATA1", "D:\\DATA2"}, 6000, 1000, nullptr, "", ""},
        {"... and says so when D: lacks it", {"C:\\DATA1", "D:\\DATA2"}, 6000, 999, "D:\\DATA2", "999", "1000"},
        {"two data directories on D: add up", {"D:\\DATA1", "D:\\DATA2"}, 5000, 1999, "D:\\DATA1", "1999", "2000"},
        {"drive letters compare without case", {"c:\\DATA1"}, 5999, 0, "C:\\MIRAL\\CORVAN", "5999", "6000"},
    };
    OpenPackage(5000, 1000);
    SyscallsRestored restored;
    Sys().statvfs = FakeStatvfs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_freeKB = {{(dir_ / "C").string(), c.freeC}, {(dir_ / "D").string(), c.freeD}};
        gState.programDir = "C:\\MIRAL\\CORVAN";
        gState.gpVelorData = c.dataDirs;
        std::string current, target, lacking;
        const int result = IdentifyInstallation(current, target, &lacking);
        if (!c.lackingDir) {
            EXPECT_NE(result, IDENTIFY_NO_SPACE);
            continue;
        }
        EXPECT_EQ(result, IDENTIFY_NO_SPACE);
        EXPECT_EQ(lacking, c.lackingDir);
        EXPECT_EQ(current, c.freeText);
        EXPECT_EQ(target, c.neededText);
    }
}

// A release record cut short: identification stops with a line that says
// so, before it opens any installed file.
TEST_F(IdentificationTest, ADamagedReleaseRecordStopsIdentification) {
    AddStrings();
    package::VersionHeader h;
    h.releaseCount = 1000;  // more entries than the record holds
    std::string error;
    auto record = mkfix::WriteVersionRecord(h, {}, {}, &error);
    ASSERT_TRUE(record) << error;
    record->resize(package::kVerHeaderSize + 50);
    resources_.push_back({"VERSION", 1, *record});
    Open();
    gState.programDir = "C:\\MIRAL\\CORVAN";
    std::string current, target, lacking;
    EXPECT_EQ(IdentifyInstallation(current, target, &lacking), IDENTIFY_NO_RECORD);
    EXPECT_THAT(Log(), HasSubstr("IdentifyInstallation: the release record of this package is damaged ("));
    EXPECT_EQ(VerifyVelorVersion(), 0);
    EXPECT_THAT(Log(), HasSubstr("VerifyVelorVersion: the release record of this package is damaged ("));
}

const std::string kBase = "Release 11.0.1FP9|June 03, 2024";
const std::string kFp8 = "Release 11.0.1FP8|March 01, 2024";
const std::string kCwa20 = "Release 11.0.1FP9 CWA2.0|December 01, 2024";
const std::string kCwa21 = "Release 11.0.1FP9 CWA2.1|January 20, 2025";

TEST_F(IdentificationTest, TheReleasesOfferedAndTheOneChosen) {
    struct Case {
        const char* name;
        const char* tag;
        std::vector<std::string> labels;
        std::vector<std::string> offered;  // in the list box's order
        std::string selected;              // the entry chosen
        std::string revertLabel;           // what the choice means
    } cases[] = {
        {"each release once", "Release 11.0.1FP9 HF17", {kBase, kFp8, kBase}, {kFp8, kBase}, kBase, kBase},
        {"web access: the new component level is not offered, the base is offered as the installed release",
         "CWA",
         {kBase, kCwa21, kCwa20},
         {"Release 11.0.1FP9 CWA2.0|December 01, 2024", "Release 11.0.1FP9 HF5|February 02, 2025"},
         "Release 11.0.1FP9 HF5|February 02, 2025",
         kBase},
        {"web access: an entry after the left-out label means its own label", "CWA", {kBase, kCwa21, kCwa20},
         {kCwa20, "Release 11.0.1FP9 HF5|February 02, 2025"}, kCwa20, kCwa20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartWithLabels(c.tag, "Release 11.0.1FP9 HF5|February 02, 2025", c.labels);
        gState.gpStrings[STRR_NEW_LABEL] = kCwa21;
        OpenWizard();
        ASSERT_TRUE(ChooseRevertLabel(gState.mainWindow, kBase));
        EXPECT_EQ(Offered(), c.offered);
        if (std::string(c.tag) == "CWA") {
            EXPECT_EQ(gState.baseLabelIndex, 1);
        }
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(gState.mainWindow, IDC_NEXT)));
        Select(c.selected);
        EXPECT_EQ(gState.revertLabel, c.revertLabel);
        EXPECT_EQ(gState.backupDir, LabelToDirName(c.revertLabel));
        EXPECT_TRUE(IsWindowEnabled(GetDlgItem(gState.mainWindow, IDC_NEXT)));
        EXPECT_THAT(Log(), HasSubstr("\tSelected Label to revert to: " + c.revertLabel + "\n"));
    }
}

// Unattended, the label comes from the command line, or is the only one
// there is; otherwise the run says why and ends, instead of waiting.
TEST_F(IdentificationTest, AnUnattendedRevertTakesItsLabelOrEnds) {
    struct Case {
        const char* name;
        std::string given;
        std::vector<std::string> labels;
        bool goesOn;
        std::string revertLabel;  // taken, when it goes on
        std::string logged;
    } cases[] = {
        {"the label given, by its start", "Release 11.0.1FP8", {kBase, kFp8}, true, kFp8,
         "Revert label " + kFp8 + " \n"},
        {"the only label, none given", "", {kFp8}, true, kFp8, "Revert label " + kFp8 + " \n"},
        {"a label that is not offered", "Release 10", {kBase, kFp8}, false, "",
         "Release 10 is not valid version to revert to.\nValid labels:" + kBase + " " + kFp8 +
             " ; run again with revert and one of them.\n"},
        {"none given, several offered", "", {kBase, kFp8}, false, "",
         "You haven't specified release version to revert to. \nValid labels:" + kBase + " " + kFp8 +
             " ; run again with revert and one of them.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartWithLabels("Release 11.0.1FP9 HF17", "Release 11.0.1FP9 HF17|December 18, 2024", c.labels);
        gState.gpStrings[46] = "%s is not valid version to revert to.";
        gState.gpStrings[47] = "You haven't specified release version to revert to. ";
        OpenWizard();
        gState.options = OPT_NOUSER | OPT_REVERT;
        gState.revertLabel = c.given;
        while (Pump()) {
        }
        EXPECT_EQ(ChooseRevertLabel(gState.mainWindow, kBase), c.goesOn);
        EXPECT_THAT(Log(), HasSubstr(c.logged));
        if (c.goesOn) {
            EXPECT_EQ(gState.revertLabel, c.revertLabel);
        } else {
            EXPECT_EQ(Pump(), EXIT_STOPPED);
            EXPECT_THAT(Log(), HasSubstr("The unattended run stops here (exit status 1).\n"));
        }
    }
}

}  // namespace

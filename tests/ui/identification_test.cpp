#include "ui/identification.h"

#include <gmock/gmock.h>

#include "identify/mode.h"
#include "package/labels.h"
#include "platform/paths.h"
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

    struct Entry {
        const char* name;
        std::uint32_t action, dirKind, baseSize, newSize;
    };

    // A package whose release record asks for this much space, with these
    // payload entries (their descriptors only).
    void OpenPackage(std::uint32_t programKB, std::uint32_t dataKB, std::uint32_t kind = package::KIND_HOTFIX,
                     const std::vector<Entry>& entries = {}) {
        AddStrings();
        package::VersionHeader h;
        h.baseLabel = "Release 1|Jan 01, 2024";
        h.newLabel = "Release 2|Feb 02, 2024";
        h.packageKind = kind;
        h.programDiskKB = programKB;
        h.dataDiskKB = dataKB;
        h.fileCount = h.fileCountKind = static_cast<std::uint32_t>(entries.size());
        std::vector<package::FileTableEntry> table;
        std::string error;
        for (std::uint32_t id = 1; id <= entries.size(); ++id) {
            const Entry& e = entries[id - 1];
            table.push_back({0, e.action, e.dirKind, 0, 0, id, e.name});
            package::FileEntry entry;
            entry.name = e.name;
            entry.action = e.action;
            entry.dirKind = e.dirKind;
            entry.baseSize = e.baseSize;
            entry.newSize = e.newSize;
            auto bytes = mkfix::WriteFileEntry(entry, &error);
            ASSERT_TRUE(bytes) << error;
            resources_.push_back({"FILEENTRY", id, *bytes});
        }
        auto record = mkfix::WriteVersionRecord(h, {}, table, &error);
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

// The file systems of the test, by host directory (the longest that holds a
// path wins), and the free space of each.
std::map<std::string, dev_t> g_device;
std::map<dev_t, std::uint64_t> g_freeKB;

std::optional<dev_t> DeviceOf(std::string_view path) {
    std::optional<dev_t> device;
    std::size_t longest = 0;
    for (const auto& [dir, dev] : g_device)
        if (path.starts_with(dir) && dir.size() >= longest) {
            device = dev;
            longest = dir.size();
        }
    return device;
}

int FakeStat(const char* path, struct stat* st) {
    const int rc = DefaultSyscalls().stat(path, st);
    if (rc == 0)
        st->st_dev = DeviceOf(path).value_or(st->st_dev);
    return rc;
}

int FakeStatvfs(const char* path, struct statvfs* st) {
    *st = {};
    st->f_frsize = 1024;
    if (std::optional<dev_t> dev = DeviceOf(path))
        st->f_bavail = g_freeKB[*dev];
    return 0;
}

constexpr std::uint32_t KB = 1024;

// Each file system is checked for what it needs: the program directory's
// for the program space, each data directory's for the data space, by file
// system and not by drive letter, and each of them for the run's peak:
// every target's temporary file beside it, and the backups a hotfix keeps
// (the first target's in the program directory, a further data
// directory's in its own).
TEST_F(IdentificationTest, TheDiskSpaceEachFileSystemNeeds) {
    struct Case {
        const char* name;
        std::uint32_t kind;
        std::vector<std::pair<std::string, dev_t>> dataDirs;  // program directory on 1
        std::uint64_t free1, free2;
        const char* lackingDir;  // nullptr: enough space
        const char* freeText;
        const char* neededText;
    } cases[] = {
        // 5000 + 2 x 1000, and the peak: A.DLL's temporary file 200 and
        // backup copy 100, DATA.INI's temporary file 30 (its base, larger)
        // in each data directory.
        {"all on one file system: the peak counts", package::KIND_HOTFIX, {{"C:\\DATA1", 1}, {"C:\\DATA2", 1}},
         7360, 0, nullptr, "", ""},
        {"... and without it the figures alone (7000) would fit", package::KIND_HOTFIX,
         {{"C:\\DATA1", 1}, {"C:\\DATA2", 1}}, 7359, 0, "C:\\MIRAL\\CORVAN", "7359", "7360"},
        {"a plain package keeps no backup copies", package::KIND_PLAIN, {{"C:\\DATA1", 1}, {"C:\\DATA2", 1}},
         7259, 0, "C:\\MIRAL\\CORVAN", "7259", "7260"},
        // DATA2 builds and keeps its form on its own file system.
        {"a data directory on another file system", package::KIND_HOTFIX, {{"C:\\DATA1", 1}, {"D:\\DATA2", 2}},
         6330, 1030, nullptr, "", ""},
        {"... the program's lacks its share", package::KIND_HOTFIX, {{"C:\\DATA1", 1}, {"D:\\DATA2", 2}}, 6329,
         1030, "C:\\MIRAL\\CORVAN", "6329", "6330"},
        {"... and the other lacks its data space and its temporary file", package::KIND_HOTFIX,
         {{"C:\\DATA1", 1}, {"D:\\DATA2", 2}}, 6330, 1029, "D:\\DATA2", "1029", "1030"},
        // The first data directory's form moves into the program
        // directory's backup directory across file systems: 30 there.
        {"a file system mounted under C: is checked for itself", package::KIND_HOTFIX, {{"C:\\MNT\\DATA", 2}},
         9000, 1029, "C:\\MNT\\DATA", "1029", "1030"},
        {"... and the program's takes the moved backup", package::KIND_HOTFIX, {{"C:\\MNT\\DATA", 2}}, 5329, 9000,
         "C:\\MIRAL\\CORVAN", "5329", "5330"},
        {"two data directories on one file system add up, the first named", package::KIND_HOTFIX,
         {{"D:\\DATA1", 2}, {"D:\\DATA2", 2}}, 9000, 2059, "D:\\DATA1", "2059", "2060"},
        {"drive D: on the program's file system shares its space", package::KIND_HOTFIX,
         {{"D:\\DATA1", 1}, {"C:\\DATA2", 1}}, 7359, 9000, "C:\\MIRAL\\CORVAN", "7359", "7360"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        resources_.clear();
        OpenPackage(5000, 1000, c.kind,
                    {{"A.DLL", package::ACTION_PATCH, package::DIR_PROGRAM, 100 * KB, 200 * KB},
                     {"DATA.INI", package::ACTION_REPLACE, package::DIR_DATA, 30 * KB, 20 * KB},
                     {"OLD.TXT", package::ACTION_NOPAYLOAD, package::DIR_PROGRAM, 50 * KB, 0}});
        SyscallsRestored restored;
        Sys().stat = FakeStat;
        Sys().statvfs = FakeStatvfs;
        g_device = {{(dir_ / "C").string(), 1}, {(dir_ / "D").string(), 1}};
        g_freeKB = {{1, c.free1}, {2, c.free2}};
        gState.programDir = "C:\\MIRAL\\CORVAN";
        fs::create_directories(HostPath(gState.programDir));
        for (const auto& [dir, dev] : c.dataDirs) {
            fs::create_directories(HostPath(dir));
            g_device[HostPath(dir)] = dev;
            gState.gpVelorData.push_back(dir);
            gState.dataDirValid.push_back(1);
        }
        std::string current, target, lacking;
        const int result = IdentifyInstallation(current, target, &lacking);
        if (!c.lackingDir) {
            EXPECT_NE(result, IDENTIFY_NO_SPACE) << current << " " << target << " " << lacking;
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

// The directories confirmed on the wizard's page are not the ones the
// start-up checked: one that another account can change ends the wizard
// before the release is read (which runs a tool there).
TEST_F(IdentificationTest, AConfirmedProgramDirectoryAnotherAccountCanChangeEndsTheWizard) {
    OpenPackage(1, 1);
    fs::create_directories(dir_ / "C" / "CORVAN");
    fs::permissions(dir_ / "C" / "CORVAN", fs::perms::group_write, fs::perm_options::add);
    gState.programDir = "C:\\CORVAN";
    OpenWizard();
    OnIdentify(gState.mainWindow);
    EXPECT_EQ(Pump(), EXIT_STOPPED);
    ASSERT_FALSE(boxes_.empty());
    EXPECT_THAT(boxes_.back().text, HasSubstr("The directory C:\\CORVAN (mode 0775, owner uid "));
    EXPECT_THAT(Log(), HasSubstr("The directory C:\\CORVAN (mode 0775, owner uid "));
    EXPECT_THAT(Log(), ::testing::Not(HasSubstr("LoadCurrentVelorVersion64")));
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
        gState.gpStrings[25] = "Identified %s. Press Next to begin reverting to %s";
        gState.gpStrings[28] = "Reverting Velor...";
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
        // The page, and the next one while the revert runs, name the release it gives back.
        const std::string restored = LabelName(c.revertLabel);
        EXPECT_THAT(GetDlgItemText(gState.mainWindow, IDC_STATUS, 1000),
                    HasSubstr("Press Next to begin reverting to " + restored));
        gState.mode = MODE_REVERT;
        ASSERT_EQ(SetDlgState(gState.mainWindow, DLGSTATE_UPGRADE), 1);
        EXPECT_EQ(GetDlgItemText(gState.mainWindow, IDC_STATUS, 1000),
                  "Reverting Velor...\nReverting restores " + restored + ".");
        Message posted;
        while (PeekMessage(posted, PM_REMOVE)) {  // the revert itself is not this test's
        }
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

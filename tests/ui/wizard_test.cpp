/*
 * Drives the installer wizard dialog in process, through its licence, welcome and directory pages.
 * The fixture maps the drive letters C, D and E onto subdirectories of a scratch directory and
 * fills the string table, licence and directory lists in the global state. Tests send WM_COMMAND
 * synchronously through Command, then use Pump to dispatch whatever the handlers posted; Pump
 * returns the quit code once the wizard has ended. Message boxes are captured in boxes_ rather
 * than shown, so tests read their text, caption and style, and can script the answers.
 */
#include "ui/wizard.h"

#include "tests/support/hostile_user.h"
#include "tests/support/package_fixture.h"
#include "state/run_view.h"

using namespace testing_support;
using namespace platform;

namespace {

class WizardTest : public PackageFixture {
protected:
    // Each drive letter resolves to a subdirectory of dir_, so a path such as C:\MIRAL\CORVAN
    // names dir_/C/MIRAL/CORVAN on the host.
    ScopedEnv driveC_{"UPVELOR_DRIVE_C", (dir_ / "C").string()};
    ScopedEnv driveD_{"UPVELOR_DRIVE_D", (dir_ / "D").string()};
    ScopedEnv driveE_{"UPVELOR_DRIVE_E", (dir_ / "E").string()};
    // The run starts in dir_; tests compare the working directory with it to see whether the
    // wizard switched to the program directory.
    ScopedCwd cwd_{dir_.path()};

    // The base fixture's SetUp must run first, because the window system is reset and the package
    // opened on top of it.
    void SetUp() override {
        PackageFixture::SetUp();
        ResetWindowSystem();
        AddStrings();
        Open();
        gState.gpStrings[STRR_CAPTION] = "Incremental Installer";
        gState.gpStrings[STRR_TITLE] = "Release 1 -> Release 2";
        // The button labels come from these strings; the wizard adds an accelerator ampersand, so
        // "Next" reads as "&Next" on the button.
        gState.gpStrings[14] = "Next";
        gState.gpStrings[15] = "Back";
        gState.gpStrings[16] = "Close";
        std::string licence = "The licence.";
        gState.licenceText.assign(licence.begin(), licence.end());
        gState.licenceSize = static_cast<unsigned>(licence.size());
        gState.programDir = "C:\\MIRAL\\CORVAN";
        // The empty middle entry still counts toward giPartitions = 3; the combo box leaves it
        // out, and an unattended run drops it, leaving 2.
        gState.gpVelorData = {"D:\\DATA1", "", "E:\\DATA2"};
        gState.giPartitions = 3;
        // The configured program and data directories must exist on disk; a test deletes one of
        // them to make it invalid.
        fs::create_directories(dir_ / "C" / "MIRAL" / "CORVAN");
        fs::create_directories(dir_ / "D" / "DATA1");
        fs::create_directories(dir_ / "E" / "DATA2");
    }
    void TearDown() override {
        ResetWindowSystem();
        PackageFixture::TearDown();
    }

    // Dispatches what is queued, as the entry's loop would; the quit value
    // when the quit message came.
    std::optional<int> Pump() {
        Message m;
        // IsDialogMessage gets each message before the normal translate and dispatch, as in the
        // wizard's own loop.
        while (PeekMessage(m, PM_REMOVE)) {
            // Returning at WM_QUIT leaves any later messages queued; its wParam is the wizard's
            // exit code, for example EXIT_STOPPED after a failed identification.
            if (m.message == WM_QUIT)
                return static_cast<int>(m.wParam);
            if (!IsDialogMessage(gState.mainWindow, m)) {
                TranslateMessage(m);
                DispatchMessage(m);
            }
        }
        return std::nullopt;
    }
    void Command(int id, unsigned code = BN_CLICKED) {
        // The handler runs before this returns, so its direct effects are visible at once;
        // anything it posts waits for Pump.
        SendMessage(gState.mainWindow, WM_COMMAND, MakeWParam(id, code), 0);
    }
    std::string Text(int id) { return GetDlgItemText(gState.mainWindow, id, 1024); }
    bool Visible(int id) { return IsWindowVisible(GetDlgItem(gState.mainWindow, id)); }
    bool Enabled(int id) { return IsWindowEnabled(GetDlgItem(gState.mainWindow, id)); }
    std::vector<std::string> ComboEntries() {
        // The combo box's list comes from the window description, not from its edit text.
        WindowView view;
        DescribeWindow(GetDlgItem(gState.mainWindow, IDC_DATA_DIRS), view);
        return view.items;
    }
};

// What the engine shows goes to the wizard's controls while its window is
// up, and nowhere once it is gone.
TEST_F(WizardTest, TheEngineShowsItsWorkOnTheWizardThroughTheRunView) {
    ASSERT_TRUE(CreateWizard());
    WindowHandle dialog = gState.mainWindow;
    ShowWindow(dialog, SW_SHOWNORMAL);
    View().ShowStatus("Renaming temporary files");
    EXPECT_EQ(Text(IDC_STATUS), "Renaming temporary files");
    EXPECT_TRUE(Visible(IDC_STATUS));
    View().ShowGauge(RunView::Gauge::Total, true);
    EXPECT_TRUE(IsWindowVisible(gState.totalGauge));
    View().ShowGaugeLabel(RunView::Gauge::Total, true);
    EXPECT_TRUE(Visible(IDC_TOTAL_LABEL));
    View().ShowCurrentFile("Current file: A.DLL");
    EXPECT_EQ(Text(IDC_FILE_LABEL), "Current file: A.DLL");
    View().ShowGaugeLabel(RunView::Gauge::Total, false);
    EXPECT_FALSE(Visible(IDC_TOTAL_LABEL));
    View().HideStatus();
    EXPECT_FALSE(Visible(IDC_STATUS));
    // Ask returns the answer of the captured message box.
    EXPECT_EQ(View().Ask("Can't rename old X.DLL: access problem", "Error", MB_OKCANCEL), IDOK);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].caption, "Error");

    EndWizard(dialog, 0);
    // EndWizard clears mainWindow, and the view decides where output goes by checking it.
    ASSERT_EQ(gState.mainWindow, nullptr);
    View().ShowStatus("after the wizard");  // nothing to draw on: ignored
    // With no wizard window, Ask still produces a message box and returns its answer.
    EXPECT_EQ(View().Ask("a question", "Info", MB_OK), IDOK);
    EXPECT_EQ(boxes_.size(), 2u);
}

TEST_F(WizardTest, LicenceThenWelcomeWithTheDirectoriesFound) {
    ASSERT_TRUE(CreateWizard());
    WindowHandle dialog = gState.mainWindow;
    ShowWindow(dialog, SW_SHOWNORMAL);
    // The window caption joins STRR_CAPTION and STRR_TITLE with a single space.
    EXPECT_EQ(GetWindowText(dialog), "Incremental Installer Release 1 -> Release 2");
    EXPECT_EQ(Text(IDC_VERSION), "FI1.01");
    EXPECT_EQ(Text(IDC_NEXT), "&Next");
    EXPECT_EQ(Text(IDC_BACK), "&Back");
    EXPECT_EQ(Text(IDC_CLOSE), "&Close");
    EXPECT_EQ(Text(IDC_HEADING), "string 49");
    EXPECT_EQ(Text(IDC_LICENCE), "The licence.");
    // Both Next and Back stay disabled until the licence is accepted; declining keeps Next
    // disabled.
    EXPECT_FALSE(Enabled(IDC_NEXT));
    EXPECT_FALSE(Enabled(IDC_BACK));
    EXPECT_NE(gState.fileGauge, nullptr);
    EXPECT_FALSE(Visible(IDC_FILE_GAUGE));  // the gauge took the placeholder's place

    Command(IDC_DECLINE);
    EXPECT_FALSE(Enabled(IDC_NEXT));
    Command(IDC_ACCEPT);
    EXPECT_TRUE(Enabled(IDC_NEXT));
    Command(IDC_NEXT);
    EXPECT_EQ(Pump(), std::nullopt);
    EXPECT_EQ(gState.wizardState, DLGSTATE_WELCOME);
    EXPECT_EQ(Text(IDC_HEADING), "string 17");
    EXPECT_EQ(Text(IDC_PROGRAM_LABEL), "string 18");
    EXPECT_EQ(Text(IDC_DATA_LABEL), "string 19");
    EXPECT_EQ(Text(IDC_CLOSING_LINE), "string 20");
    EXPECT_EQ(Text(IDC_PROGRAM_DIR), "C:\\MIRAL\\CORVAN");
    EXPECT_TRUE(Visible(IDC_PROGRAM_DIR));
    EXPECT_FALSE(Visible(IDC_LICENCE));
    EXPECT_FALSE(Visible(IDC_ACCEPT));
    // The empty data directory entry is left out of the list, so three slots give two entries.
    EXPECT_EQ(ComboEntries(), (std::vector<std::string>{"D:\\DATA1", "E:\\DATA2"}));
    EXPECT_TRUE(Enabled(IDC_NEXT));
    // Back stays disabled on the welcome page.
    EXPECT_FALSE(Enabled(IDC_BACK));
}

TEST_F(WizardTest, TheComboBoxAddsTypedAndRemovesClearedDirectories) {
    ASSERT_TRUE(CreateWizard());
    Command(IDC_ACCEPT);
    Command(IDC_NEXT);
    WindowHandle combo = GetDlgItem(gState.mainWindow, IDC_DATA_DIRS);
    // Select the second entry, then clear the text: the entry goes.
    SendMessage(combo, CB_SETCURSEL, 1, 0);
    // CBN_SELENDOK stores the list index the user chose in comboSelection.
    Command(IDC_DATA_DIRS, CBN_SELENDOK);
    EXPECT_EQ(gState.comboSelection, 1);
    SetDlgItemText(gState.mainWindow, IDC_DATA_DIRS, "");
    // An edit change that leaves the text empty removes the selected entry and resets the
    // selection to -1.
    Command(IDC_DATA_DIRS, CBN_EDITCHANGE);
    EXPECT_EQ(ComboEntries(), (std::vector<std::string>{"D:\\DATA1"}));
    EXPECT_EQ(gState.comboSelection, -1);
    // Type a new directory and open the list: it is added, once.
    SetDlgItemText(gState.mainWindow, IDC_DATA_DIRS, "F:\\NEW");
    Command(IDC_DATA_DIRS, CBN_EDITCHANGE);
    // A typed directory joins the list when the list is dropped down; the second drop-down finds
    // it already present and adds nothing.
    Command(IDC_DATA_DIRS, CBN_DROPDOWN);
    Command(IDC_DATA_DIRS, CBN_DROPDOWN);
    EXPECT_EQ(ComboEntries(), (std::vector<std::string>{"D:\\DATA1", "F:\\NEW"}));
}

TEST_F(WizardTest, CloseAsksFirstAndNoKeepsTheWizard) {
    // The scripted renderer answers each box in turn: the first IDNO keeps the wizard open, and
    // the second IDYES closes it.
    std::vector<int> answers = {IDNO, IDYES};
    SetMessageBoxRenderer([&](std::string_view text, std::string_view caption, unsigned type) {
        boxes_.push_back({std::string(text), std::string(caption), type});
        int answer = answers.front();
        answers.erase(answers.begin());
        return answer;
    });
    ASSERT_TRUE(CreateWizard());
    Command(IDC_CLOSE);
    EXPECT_EQ(Pump(), std::nullopt);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, "string 38");
    EXPECT_EQ(boxes_[0].type, MB_YESNO | MB_ICONQUESTION);
    EXPECT_TRUE(IsWindow(gState.mainWindow));
    Command(IDC_CLOSE);
    // After confirmation the wizard ends with quit code 0 and clears mainWindow.
    EXPECT_EQ(Pump(), 0);
    EXPECT_EQ(gState.mainWindow, nullptr);
}

// This package has no release record: identification stops the run, which
// ends at once instead of waiting for a user.
TEST_F(WizardTest, AnUnattendedRunConfirmsTheDirectoriesThenStopsWithoutARecord) {
    // With OPT_NOUSER, CreateWizard moves through the pages without any clicks, so the first Pump
    // already sees the quit message.
    gState.options = OPT_NOUSER | OPT_NOCHECKSUM;
    ASSERT_TRUE(CreateWizard());
    EXPECT_EQ(Pump(), EXIT_STOPPED);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, "string 32");
    std::string log = Log();
    // Every configured slot is logged, the empty one included; only the two non-empty directories
    // are then reported as in use.
    EXPECT_NE(log.find("\tDLGSTATE_DIRS: Before Freeing the memory for giPartitions = 3\n"
                       "\tDLGSTATE_DIRS: Before Freeing the memory from  = D:\\DATA1\n"
                       "\tDLGSTATE_DIRS: Before Freeing the memory from  = \n"
                       "\tDLGSTATE_DIRS: Before Freeing the memory from  = E:\\DATA2\n"
                       "\tDLGSTATE_DIRS:  Before Freeing the memory from  gpVelorData\n"
                       "Using Velor program directory C:\\MIRAL\\CORVAN\n"
                       "Using Velor data directory D:\\DATA1\n"
                       "Using Velor data directory E:\\DATA2\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("string 32\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Unable to identify release.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("The unattended run stops here (exit status 1).\n"),
              std::string::npos)
        << log;
    // The empty slot was dropped, so three partitions become two, and both remaining directories
    // are marked valid.
    EXPECT_EQ(gState.giPartitions, 2);
    EXPECT_EQ(gState.dataDirValid, (std::vector<std::uint8_t>{1, 1}));
    // The program directory became the working directory.
    EXPECT_EQ(fs::current_path(), fs::canonical(dir_ / "C" / "MIRAL" / "CORVAN"));
}

TEST_F(WizardTest, ADirectoryThatDoesNotExistKeepsTheWelcomePage) {
    // With E:\DATA2 gone, that entry fails validation when Next is pressed on the welcome page.
    fs::remove(dir_ / "E" / "DATA2");
    ASSERT_TRUE(CreateWizard());
    Command(IDC_ACCEPT);
    Command(IDC_NEXT);
    SetDlgItemText(gState.mainWindow, IDC_DATA_DIRS, "D:\\TYPED");
    Command(IDC_NEXT);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, "Invalid Data Directory = E:\\DATA2");
    EXPECT_EQ(boxes_[0].caption, "Info");
    EXPECT_EQ(gState.wizardState, DLGSTATE_WELCOME);
    // The typed directory was taken although the list was never opened.
    EXPECT_EQ(gState.gpVelorData, (std::vector<std::string>{"D:\\DATA1", "E:\\DATA2", "D:\\TYPED"}));
    // Validity follows gpVelorData index by index; the typed directory does not exist, so it is
    // marked invalid too.
    EXPECT_EQ(gState.dataDirValid, (std::vector<std::uint8_t>{1, 0, 0}));

    SetDlgItemText(gState.mainWindow, IDC_PROGRAM_DIR, "C:\\NOWHERE");
    // A program directory that does not exist is reported as an error box, and the page stays on
    // welcome.
    Command(IDC_NEXT);
    ASSERT_EQ(boxes_.size(), 2u);
    EXPECT_EQ(boxes_[1].text, "string 21");
    EXPECT_EQ(boxes_[1].type, MB_OK | MB_ICONERROR);
    EXPECT_EQ(gState.wizardState, DLGSTATE_WELCOME);
}

TEST_F(WizardTest, ADiagnosticsToolPackageOffersItsProgramDirectoryOnce) {
    gState.gpStrings[STRR_HOTFIX] = "VSD";
    // The single data directory is the program directory itself, and giPartitions starts at zero.
    gState.gpVelorData = {"C:\\MIRAL\\CORVAN"};
    gState.giPartitions = 0;
    ASSERT_TRUE(CreateWizard());
    Command(IDC_ACCEPT);
    Command(IDC_NEXT);
    // The combo box lists the program directory only once.
    EXPECT_EQ(ComboEntries(), (std::vector<std::string>{"C:\\MIRAL\\CORVAN"}));
    Command(IDC_NEXT);
    EXPECT_TRUE(boxes_.empty());
    EXPECT_EQ(gState.gpVelorData, (std::vector<std::string>{"C:\\MIRAL\\CORVAN"}));
    // Next accepts it without any box, leaves one data directory, and sets the partition count to
    // 1.
    EXPECT_EQ(gState.giPartitions, 1);
}

TEST_F(WizardTest, ADirectoryOwnedByAnotherUserIsReported) {
    // Changing a directory's owner with chown needs root.
    SKIP_UNLESS_ROOT();
    ASSERT_EQ(chown((dir_ / "E" / "DATA2").c_str(), kNobody, kNobody), 0);
    ASSERT_TRUE(CreateWizard());
    Command(IDC_ACCEPT);
    Command(IDC_NEXT);
    // The ownership problem goes to the log only: the second Next shows no box.
    Command(IDC_NEXT);
    EXPECT_TRUE(boxes_.empty());
    const std::string log = Log();
    EXPECT_NE(log.find("\tThe directory E:\\DATA2 is owned by user 65534, not by root or the installing user.\n"),
              std::string::npos)
        << log;
    // The check is made per directory, so D:\DATA1, which stays with its original owner, is not
    // mentioned.
    EXPECT_EQ(log.find("The directory D:\\DATA1 is owned"), std::string::npos);
}

TEST_F(WizardTest, AnEmptyProgramDirectoryIsRefused) {
    ASSERT_TRUE(CreateWizard());
    Command(IDC_ACCEPT);
    Command(IDC_NEXT);
    SetDlgItemText(gState.mainWindow, IDC_PROGRAM_DIR, "");
    Command(IDC_NEXT);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, "string 21");
    EXPECT_EQ(gState.wizardState, DLGSTATE_WELCOME);
    // A refused program directory does not become the working directory.
    EXPECT_EQ(fs::current_path(), fs::canonical(dir_.path()));
}

TEST_F(WizardTest, NoLicenceTextEndsTheWizard) {
    gState.licenceText.clear();
    gState.licenceSize = 0;
    // Without licence text CreateWizard returns null and still queues a quit message with code 0.
    EXPECT_EQ(CreateWizard(), nullptr);
    EXPECT_EQ(Pump(), 0);
}

}  // namespace

namespace {

// After identification failed, Close ends the wizard at once, and with the
// status of a run that stopped, not of one that was done.
TEST_F(WizardTest, CloseAfterAFailedIdentificationEndsNonZeroWithoutAsking) {
    ASSERT_TRUE(CreateWizard());
    Command(IDC_ACCEPT);
    Command(IDC_NEXT);
    // The second Next starts identification, which fails because the package has no release
    // record.
    Command(IDC_NEXT);
    EXPECT_EQ(Pump(), std::nullopt);  // identification ran: no release record
    EXPECT_EQ(gState.wizardState, DLGSTATE_DIRS);
    // The wizard stays on the directory page, and Back becomes enabled so the user can return.
    EXPECT_TRUE(Enabled(IDC_BACK));
    // The release the package needs follows the message.
    const std::string status = Text(IDC_STATUS);
    // An rfind starting at position 0 checks only whether the status text begins with the message
    // and the needed release.
    EXPECT_EQ(status.rfind("string 26\nThis package needs release Release 1 (it upgrades it to Release 2);", 0), 0u)
        << status;
    boxes_.clear();
    Command(IDC_CLOSE);
    // Once identification has failed, Close asks nothing and ends the wizard with EXIT_STOPPED
    // instead of 0.
    EXPECT_TRUE(boxes_.empty());
    EXPECT_EQ(Pump(), EXIT_STOPPED);
}

}  // namespace

/*
 * Runs the installer's wizard: one dialog built from a fixed template, whose controls each page
 * shows, hides and relabels as gState.wizardState moves with Next and Back. MainDlgProc routes
 * commands to Step, which calls SetDlgState for the new page and puts the old state back when the
 * page refuses. Long work goes through posted messages: the directories page posts WM_IDENTIFY and
 * the upgrade page posts WM_RUNUPGRADE, whose handler posts Next on success to reach the result
 * page. The pages share gState with the upgrade engine, and EndWizard posts the exit status with
 * the quit message that ends RunWizard's loop.
 */
#include "ui/wizard.h"

#include <algorithm>

#include "base/format.h"
#include "fileops/utils.h"
#include "identify/mode.h"
#include "log/upgrade_log.h"
#include "package/labels.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/msgbox.h"
#include "platform/terminal.h"
#include "state/installer_state.h"
#include "ui/gauge.h"
#include "ui/dialog_items.h"
#include "ui/gauge_progress.h"
#include "ui/identification.h"
#include "upgrade/upgrade_driver.h"

using namespace platform;

namespace {

constexpr const char* kInstallerVersion = "FI1.01";
constexpr std::size_t kMaxComboText = 520;

// The layout is in dialog units. Controls flagged WS_VISIBLE start shown, and the rest wait for a
// page to show them. Both gauge entries are placeholders that PlaceGauges covers with real gauge
// windows.
DialogTemplate MakeTemplate() {
    using K = ControlKind;
    constexpr unsigned V = WS_VISIBLE;
    return DialogTemplate{
        "Dialog",
        {0, 0, 239, 231},
        {
            {IDC_TOTAL_GAUGE, K::Static, "Progress2", {8, 177, 149, 12}, 0},
            {IDC_NEXT, K::DefPushButton, "&Next", {116, 204, 50, 14}, V},
            {IDC_BACK, K::PushButton, "&Back", {66, 204, 50, 14}, V | WS_DISABLED},
            {IDC_CLOSE, K::PushButton, "&Close", {183, 204, 50, 14}, V},
            {IDC_HEADING, K::Static, "Text1", {7, 7, 225, 19}, 0},
            {IDC_PROGRAM_LABEL, K::Static, "Text2", {8, 93, 225, 10}, 0},
            {IDC_PROGRAM_DIR, K::Edit, "", {8, 107, 149, 14}, 0},
            {IDC_PROGRAM_BROWSE, K::PushButton, "...", {160, 108, 18, 12}, 0},
            {IDC_DATA_LABEL, K::Static, "Text3", {8, 131, 225, 13}, 0},
            {IDC_DATA_DIRS, K::DropDownCombo, "", {8, 146, 149, 44}, 0},
            {IDC_DATA_BROWSE, K::PushButton, "...", {160, 146, 18, 12}, 0},
            // Under the heading, where the open list of data directories
            // cannot cover it, and with room for its two lines.
            {IDC_CLOSING_LINE, K::Static, "Text4", {8, 26, 225, 16}, 0},
            {IDC_ICON, K::Icon, "MAIN", {8, 194, 20, 20}, V},
            {IDC_VERSION, K::Static, "V4.0", {7, 218, 30, 10}, V},
            {IDC_STATUS, K::Static, "Text5", {8, 7, 225, 119}, 0},
            {IDC_FILE_LABEL, K::Static, "Text6", {8, 134, 225, 12}, 0},
            {IDC_FILE_GAUGE, K::Static, "Progress1", {8, 147, 149, 12}, 0},
            {IDC_TOTAL_LABEL, K::Static, "Text7", {10, 162, 149, 12}, 0},
            {IDC_REVERT_LABELS, K::SortedListBox, "", {11, 58, 149, 60}, 0},
            {IDC_REVERT_PROMPT, K::Static, "Text9", {14, 39, 146, 19}, 0},
            {IDC_LICENCE, K::ReadOnlyMultiLineEdit, "", {12, 21, 221, 159}, V},
            {IDC_ACCEPT, K::AutoRadioButton, "I accept", {71, 187, 42, 10}, V | WS_GROUP},
            {IDC_DECLINE, K::AutoRadioButton, "I don't accept", {154, 187, 59, 10}, V},
            {IDC_ACCEPT_FRAME, K::GroupBox, "", {66, 181, 167, 19}, V},
        },
    };
}

bool Unattended() { return (gState.options & OPT_NOUSER) != 0; }

// Sends a message to the data-directory combo box; every combo operation in the wizard goes
// through here.
LRESULT ComboMessage(WindowHandle dialog, unsigned message, WPARAM wParam = 0, LPARAM lParam = 0) {
    return SendMessage(Item(dialog, IDC_DATA_DIRS), message, wParam, lParam);
}

// The gauges lie exactly over their placeholders, whatever cells the
// dialog's layout gives them: one row each where rows are scarce.
void PlaceGauges(WindowHandle dialog) {
    const std::pair<WindowHandle, int> gauges[] = {{gState.fileGauge, IDC_FILE_GAUGE},
                                                   {gState.totalGauge, IDC_TOTAL_GAUGE}};
    for (const auto& [gauge, placeholder] : gauges) {
        Rect rect;
        // A gauge that is not created yet, or was already cleared by EndWizard, is skipped. The
        // placeholder's rectangle is in screen units, so its top-left corner is converted to
        // dialog coordinates. The height is raised to at least 1 so that a placeholder squeezed to
        // zero rows still leaves a gauge.
        if (!gauge || !GetWindowRect(Item(dialog, placeholder), rect))
            continue;
        int x = rect.left, y = rect.top;
        ScreenToClient(dialog, x, y);
        MoveWindow(gauge, x, y, rect.Width(), std::max(1, rect.Height()));
    }
}

void CentreOnScreen(WindowHandle dialog) {
    Rect rect;
    GetWindowRect(dialog, rect);
    Size screen = GetScreenSize();
    // Centres the dialog in screen units: a 400-wide dialog on a 1024-wide screen goes to x = 312.
    MoveWindow(dialog, (screen.width - rect.Width()) / 2, (screen.height - rect.Height()) / 2, rect.Width(),
               rect.Height());
}

void InitDialog(WindowHandle dialog) {
    SetWindowText(dialog, Format("%s %s", GetString(STRR_CAPTION).c_str(), GetString(STRR_TITLE).c_str()));
    SetDlgItemText(dialog, IDC_VERSION, kInstallerVersion);
    // Button texts come from the string table with & put in front, which makes their first letter
    // the access key.
    SetDlgItemText(dialog, IDC_BACK, Format("&%s", GetString(15).c_str()));
    SetDlgItemText(dialog, IDC_NEXT, Format("&%s", GetString(14).c_str()));
    SetDlgItemText(dialog, IDC_CLOSE, Format("&%s", GetString(16).c_str()));
    // The gauges are created here, before PlaceGauges moves them over their placeholders.
    gState.fileGauge = CreateGauge(dialog, IDC_FILE_GAUGE);
    gState.totalGauge = CreateGauge(dialog, IDC_TOTAL_GAUGE);
    PlaceGauges(dialog);
    ConnectGaugeProgress(true);
    ConnectWizardView(true);
    // The state is set before SetDlgState so that Step, acting on the first Next, starts from the
    // licence page. A comboSelection of -1 means no entry is recorded as selected.
    gState.wizardState = DLGSTATE_LICENSE;
    gState.comboSelection = -1;
    SetDlgState(dialog, DLGSTATE_LICENSE);
    CentreOnScreen(dialog);
    // An unattended run gets its first Next from the queue, so it moves on once the message loop
    // runs.
    if (Unattended())
        PostCommand(dialog, IDC_NEXT);
    SetFocus(Item(dialog, IDC_NEXT));
}

int ShowLicencePage(WindowHandle dialog) {
    if (Unattended()) {
        PostCommand(dialog, IDC_NEXT);
        return 1;
    }
    SetDlgItemText(dialog, IDC_HEADING, GetString(49));
    // With no licence text, the wizard ends with status 0. Returning 1 leaves the state alone, and
    // gState.mainWindow is already null by then.
    if (gState.licenceText.empty()) {
        EndWizard(dialog, 0);
        return 1;
    }
    std::string text(gState.licenceText.begin(), gState.licenceText.begin() + gState.licenceSize);
    SetDlgItemText(dialog, IDC_LICENCE, text);
    EnableItem(dialog, IDC_BACK, false);
    EnableItem(dialog, IDC_NEXT, false);
    ShowItems(dialog, {IDC_HEADING}, true);
    // Next waits for the licence to be accepted: the text has the focus,
    // so that it shows where the keys go and the arrows scroll it.
    SetFocus(Item(dialog, IDC_LICENCE));
    // From here on, Close asks before ending (see OnClose).
    gState.closeWithoutAsking = 0;
    return 1;
}

void FillDataDirectories(WindowHandle dialog) {
    // The list is rebuilt from gState.gpVelorData each time the page is shown, and empty entries
    // are skipped.
    ComboMessage(dialog, CB_RESETCONTENT);
    for (const std::string& dir : gState.gpVelorData)
        if (!dir.empty())
            ComboMessage(dialog, CB_ADDSTRING, 0, TextParam(dir.c_str()));
    // A diagnostics-tool package without partitions has the program
    // directory as its first entry; the loop above offers it already, and a
    // second copy would count as a second data directory.
}

int ShowWelcomePage(WindowHandle dialog) {
    EnableItem(dialog, IDC_BACK, false);
    EnableItem(dialog, IDC_NEXT, true);
    ShowItems(dialog, {IDC_STATUS, IDC_ACCEPT_FRAME, IDC_LICENCE, IDC_ACCEPT, IDC_DECLINE}, false);
    ShowWindow(gState.fileGauge, SW_HIDE);
    ShowItems(dialog,
         {IDC_HEADING, IDC_PROGRAM_LABEL, IDC_DATA_LABEL, IDC_CLOSING_LINE, IDC_PROGRAM_DIR, IDC_DATA_DIRS, IDC_BACK,
          IDC_NEXT},
         true);
    SetDlgItemText(dialog, IDC_HEADING, GetString(17));
    SetDlgItemText(dialog, IDC_PROGRAM_LABEL, GetString(18));
    SetDlgItemText(dialog, IDC_DATA_LABEL, GetString(19));
    SetDlgItemText(dialog, IDC_CLOSING_LINE, GetString(20));
    SetDlgItemText(dialog, IDC_PROGRAM_DIR, gState.programDir);
    FillDataDirectories(dialog);
    // The data-directory list opens at once, so every directory found is visible.
    ComboMessage(dialog, CB_SHOWDROPDOWN, 1);
    SetFocus(Item(dialog, IDC_NEXT));
    gState.closeWithoutAsking = 0;
    return 1;
}

std::vector<std::string> ComboEntries(WindowHandle dialog) {
    std::vector<std::string> entries;
    int count = static_cast<int>(ComboMessage(dialog, CB_GETCOUNT));
    // Reads each entry's text back from the box, in the box's own order.
    for (int i = 0; i < count; ++i) {
        std::string entry;
        ComboMessage(dialog, CB_GETLBTEXT, static_cast<WPARAM>(i), OutParam(&entry));
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Case matters here, unlike the combo box's own search.
bool IsExactEntry(const std::vector<std::string>& entries, const std::string& text) {
    return std::find(entries.begin(), entries.end(), text) != entries.end();
}

// The entries, and the typed text when it is not one of them yet (it is
// added to the list too).
std::vector<std::string> ComboEntriesWithTypedText(WindowHandle dialog) {
    std::vector<std::string> entries = ComboEntries(dialog);
    std::string typed = GetDlgItemText(dialog, IDC_DATA_DIRS, kMaxComboText);
    // The match is exact and case-sensitive, so the same text never appears twice. A typed name
    // that differs from an entry only in case is added as a new entry.
    if (!typed.empty() && !IsExactEntry(entries, typed)) {
        ComboMessage(dialog, CB_ADDSTRING, 0, TextParam(typed.c_str()));
        entries.push_back(typed);
    }
    return entries;
}

void ReleaseDataDirectoryList() {
    // Each entry is logged before the list is cleared, so the log keeps what was replaced.
    LogLine(Format("DLGSTATE_DIRS: Before Freeing the memory for giPartitions = %d", gState.giPartitions), 1);
    for (const std::string& dir : gState.gpVelorData)
        LogLine(Format("DLGSTATE_DIRS: Before Freeing the memory from  = %s", dir.c_str()), 1);
    LogLine("DLGSTATE_DIRS:  Before Freeing the memory from  gpVelorData", 1);
    gState.gpVelorData.clear();
}

// Another account that owns a directory the run writes into can change
// what is there behind its back: worth an administrator's look.
void ReportForeignOwner(const std::string& dir) {
    platform::FileOwner owner;
    // Logs only when the owner could be read and is neither root nor the current user; a failed
    // lookup stays silent.
    if (platform::GetFileOwner(dir, &owner) && !owner.isRoot && !owner.isCurrentUser)
        LogLine(Format("The directory %s is owned by user %u, not by root or the installing user.", dir.c_str(),
                       static_cast<unsigned>(owner.uid)),
                1);
}

// The directories as the user confirmed them; 0 (page refused) when one of
// them does not exist.
int ConfirmDirectories(WindowHandle dialog) {
    // The list is replaced before any check, so a refused page keeps the typed entries for the
    // next try. Every valid flag starts at 0.
    std::vector<std::string> entries = ComboEntriesWithTypedText(dialog);
    ReleaseDataDirectoryList();
    gState.gpVelorData = entries;
    if (!entries.empty())
        ComboMessage(dialog, CB_SETCURSEL, 0);
    // giPartitions counts the confirmed entries, including one that was just typed.
    gState.giPartitions = static_cast<int>(entries.size());
    gState.dataDirValid.assign(entries.size(), 0);

    gState.programDir = GetDlgItemText(dialog, IDC_PROGRAM_DIR, kMaxPath);
    // A missing program directory refuses the page: Step puts the state back, and focus goes to
    // the field so it can be corrected.
    if (!DirExists(gState.programDir)) {
        MessageBox(dialog, GetString(21), GetString(STRR_CAPTION), MB_OK | MB_ICONERROR);
        SetFocus(Item(dialog, IDC_PROGRAM_DIR));
        return 0;
    }
    for (std::size_t i = 0; i < gState.gpVelorData.size(); ++i) {
        // Directories are checked in order, and the first missing one stops the check. Flags after
        // it stay 0, while those before it are already 1.
        if (!DirExists(gState.gpVelorData[i])) {
            MessageBox(dialog, Format("Invalid Data Directory = %s", gState.gpVelorData[i].c_str()), "Info",
                       MB_OK | MB_ICONERROR);
            ComboMessage(dialog, CB_SHOWDROPDOWN, 1);
            SetFocus(Item(dialog, IDC_DATA_DIRS));
            return 0;
        }
        gState.dataDirValid[i] = 1;
    }
    // A failed change of directory is only logged, and the run goes on from the directory it was
    // in.
    if (!SetCurrentDirectory(gState.programDir))
        LogLine(Format("DLGSTATE_DIRS: Can't change to %s (%ld).", gState.programDir.c_str(),
                       static_cast<long>(platform::GetLastError())),
                0);
    LogLine(Format("Using Velor program directory %s", gState.programDir.c_str()), 0);
    ReportForeignOwner(gState.programDir);
    for (const std::string& dir : gState.gpVelorData) {
        LogLine(Format("Using Velor data directory %s", dir.c_str()), 0);
        ReportForeignOwner(dir);
    }
    return 1;
}

int ShowDirectoriesPage(WindowHandle dialog) {
    // A refusal returns 0 straight away and leaves the directory controls shown.
    if (!ConfirmDirectories(dialog))
        return 0;
    SetDlgItemText(dialog, IDC_STATUS, GetString(23));
    ShowItems(dialog, {IDC_STATUS}, true);
    EnableItem(dialog, IDC_NEXT, false);
    EnableItem(dialog, IDC_BACK, false);
    ShowItems(dialog,
              {IDC_PROGRAM_DIR, IDC_DATA_DIRS, IDC_PROGRAM_BROWSE, IDC_DATA_BROWSE, IDC_HEADING, IDC_PROGRAM_LABEL,
               IDC_DATA_LABEL, IDC_CLOSING_LINE},
              false);
    // Mode 2 with a packageKind above 0 also shows the revert prompt and list, and keeps Next off.
    if (gState.mode == 2 && gState.packageKind > 0) {
        SetDlgItemText(dialog, IDC_REVERT_PROMPT, GetString(44));
        ShowItems(dialog, {IDC_REVERT_PROMPT, IDC_REVERT_LABELS}, true);
        EnableItem(dialog, IDC_REVERT_LABELS, true);
        EnableItem(dialog, IDC_NEXT, false);
    }
    SetFocus(Item(dialog, IDC_NEXT));
    gState.closeWithoutAsking = 0;
    // Identification runs in OnIdentify, from the message loop, once this page's changes are done.
    PostMessage(dialog, WM_IDENTIFY, 0, 0);
    return 1;
}

// The release a revert gives back, named on its page; "" when the package
// does not name one (a custom fix restores its own backup).
std::string RestoredRelease() {
    // Returns empty outside mode 2, for a packageKind of 0, when no label is chosen, or when the
    // STRR_HOTFIX string is "Custom Fix".
    if (gState.mode != 2 || gState.packageKind == 0 || gState.revertLabel.empty() ||
        GetString(STRR_HOTFIX) == "Custom Fix")
        return "";
    return LabelName(gState.revertLabel);
}

int ShowUpgradePage(WindowHandle dialog) {
    // Mode 1 takes string 27, and any other mode takes string 28.
    std::string status = GetString(gState.mode == 1 ? 27 : 28);
    if (const std::string restored = RestoredRelease(); !restored.empty())
        status += Format("\nReverting restores %s.", restored.c_str());
    SetDlgItemText(dialog, IDC_STATUS, status);
    SetDlgItemText(dialog, IDC_FILE_LABEL, GetString(30));
    SetDlgItemText(dialog, IDC_TOTAL_LABEL, GetString(31));
    ShowItems(dialog, {IDC_STATUS, IDC_FILE_LABEL, IDC_TOTAL_LABEL}, true);
    ShowWindow(gState.totalGauge, SW_SHOW);
    // The upgrade itself starts from the queue, after this call has returned.
    PostMessage(dialog, WM_RUNUPGRADE, 0, 0);
    SetFocus(Item(dialog, IDC_NEXT));
    return 1;
}

void HideProgress(WindowHandle dialog) {
    ShowWindow(gState.fileGauge, SW_HIDE);
    ShowWindow(gState.totalGauge, SW_HIDE);
    ShowItems(dialog, {IDC_FILE_LABEL, IDC_TOTAL_LABEL}, false);
}

// What else the run left undone, for the result text; "" when nothing.
std::string RunWarning() {
    std::string what;
    // Warnings are joined with "; ": warnings a and b give " WARNING: a; b. Please, see
    // UPGRADE.log for details."
    for (const std::string& item : gState.runWarnings)
        what += (what.empty() ? "" : "; ") + item;
    if (what.empty())
        return "";
    return Format(" WARNING: %s. Please, see UPGRADE.log for details.", what.c_str());
}

void OnRunUpgrade(WindowHandle dialog) {
    SetCursor(Cursor::Wait);
    if (gState.packageKind > 0) {
        ShowItems(dialog, {IDC_REVERT_PROMPT, IDC_REVERT_LABELS}, false);
        EnableItem(dialog, IDC_REVERT_LABELS, false);
    }
    EnableItem(dialog, IDC_BACK, false);
    EnableItem(dialog, IDC_NEXT, false);
    // Only a package that carries a Java runtime diff can leave it behind.
    gState.jvmOk = 1;
    // jvmOk and both failure lists are reset before the run, so the result texts describe only
    // this run; the engine fills them while it works.
    gState.failedComponents.clear();
    gState.runWarnings.clear();
    // A result of 1 is success, and Next is posted so the result page follows. Any other value
    // ends on this page with the failure text.
    if (UpgradeVelorVersion() == 1) {
        PostCommand(dialog, IDC_NEXT);
    } else {
        HideProgress(dialog);
        const std::string text = GetString(34) + RunWarning();
        SetDlgItemText(dialog, IDC_STATUS, text);
        LogString(34, 0);
        if (!gState.runWarnings.empty())
            LogLine(text, 0);
        // Without a terminal, the text also goes to standard error.
        if (!platform::TerminalActive())
            platform::WriteStandardError(text + "\n");
        // After a failure, Close ends the wizard without asking, and the exit status becomes the
        // failure status. An unattended run ends right here.
        gState.mode = MODE_FAILED;
        gState.closeWithoutAsking = 1;
        SetCloseStatus(FailureExitStatus());
        if (Unattended()) {
            LogLine(Format("The unattended run stops here (exit status %d). The backups of the replaced files are "
                           "kept: run the installer again, or revert.",
                           CloseStatus()),
                    0);
            EndWizard(dialog, CloseStatus());
        }
    }
    SetCursor(Cursor::Arrow);
}

// The components other than the Java runtime (which has its own warning)
// whose step failed, for the result text; "" when none did.
std::string ComponentWarning(bool upgraded) {
    std::string names;
    for (const std::string& name : gState.failedComponents)
        if (name != "Java runtime")
            names += (names.empty() ? "" : ", ") + name;
    if (names.empty())
        return "";
    return Format(" WARNING: not %s: %s. Please, see UPGRADE.log for details.", upgraded ? "upgraded" : "reverted",
                  names.c_str());
}

std::string ResultText(bool upgraded) {
    std::string text;
    // Strings 36 and 37 open the text for an upgrade and for a revert. A cleared jvmOk adds its
    // own warning after that string.
    if (upgraded)
        text = gState.jvmOk ? GetString(36)
                            : Format("%s %s", GetString(36).c_str(),
                                     "WARNING: JVM was not upgraded. Please, see UPGRADE.log and jvmpatcher.log for "
                                     "details.");
    else
        text = gState.jvmOk ? GetString(37)
                            : Format("%s %s", GetString(37).c_str(),
                                     "WARNING: JVM was not reverted. Please, see UPGRADE.log for details");
    return text + ComponentWarning(upgraded) + RunWarning();
}

int ShowDonePage(WindowHandle dialog) {
    HideProgress(dialog);
    // Mode 1 counts as an upgrade, and any other mode as a revert.
    const bool upgraded = gState.mode == 1;
    const std::string text = ResultText(upgraded);
    // A component left as it was is no success: the run ends as one that
    // failed after changing the installation (revert, or run again).
    const bool complete = gState.jvmOk && gState.failedComponents.empty() && gState.runWarnings.empty();
    if (complete) {
        LogLine(upgraded ? "Velor has been successfully upgraded." : "Velor has been successfully reverted.", 0);
    } else {
        LogLine(text, 0);
        // Without a screen the result page is seen by nobody.
        if (!platform::TerminalActive())
            platform::WriteStandardError(text + "\n");
    }
    SetDlgItemText(dialog, IDC_STATUS, text);
    SetFocus(Item(dialog, IDC_CLOSE));
    gState.closeWithoutAsking = 1;
    // EXIT_DONE is given only for a complete run; any warning or failed component gives
    // EXIT_FAILED_AFTER_CHANGE.
    SetCloseStatus(complete ? EXIT_DONE : EXIT_FAILED_AFTER_CHANGE);
    // Unattended runs close by themselves, and closeWithoutAsking skips the question.
    if (Unattended())
        PostCommand(dialog, IDC_CLOSE);
    return 1;
}

void OnComboNotification(WindowHandle dialog, unsigned code) {
    switch (code) {
    case CBN_EDITCHANGE: {
        std::string text = GetDlgItemText(dialog, IDC_DATA_DIRS, kMaxComboText);
        // Clearing the text of a selected entry deletes that entry and reopens the list. With
        // entries A and B, choosing B and then emptying the field removes B.
        if (text.empty() && gState.comboSelection != -1) {
            ComboMessage(dialog, CB_DELETESTRING, static_cast<WPARAM>(gState.comboSelection));
            ComboMessage(dialog, CB_SHOWDROPDOWN, 1);
        }
        // Any edit ends the recorded selection.
        gState.comboSelection = -1;
        break;
    }
    case CBN_DROPDOWN: {
        int selection = static_cast<int>(ComboMessage(dialog, CB_GETCURSEL));
        gState.comboSelection = selection;
        // With no selection, text that was typed but is not in the list is added when the list
        // opens, and its new index is recorded.
        if (selection != CB_ERR)
            break;
        std::string text = GetDlgItemText(dialog, IDC_DATA_DIRS, kMaxComboText);
        if (!text.empty() && !IsExactEntry(ComboEntries(dialog), text))
            gState.comboSelection = static_cast<int>(ComboMessage(dialog, CB_ADDSTRING, 0, TextParam(text.c_str())));
        break;
    }
    case CBN_SELENDOK:
        gState.comboSelection = static_cast<int>(ComboMessage(dialog, CB_GETCURSEL));
        break;
    }
}

void OnClose(WindowHandle dialog) {
    // Asks with string 38 unless closeWithoutAsking is set; any answer other than Yes keeps the
    // wizard open.
    if (!gState.closeWithoutAsking &&
        MessageBox(dialog, GetString(38), GetString(STRR_CAPTION), MB_YESNO | MB_ICONQUESTION) != IDYES)
        return;
    EndWizard(dialog, CloseStatus());
}

void Step(WindowHandle dialog, int delta) {
    int previous = gState.wizardState;
    gState.wizardState += delta;
    // A refused page restores the previous state, so Next or Back can be tried again. When the
    // page ended the wizard (mainWindow is null), the new state is kept.
    if (!SetDlgState(dialog, gState.wizardState) && gState.mainWindow)
        gState.wizardState = previous;
}

void OnCommand(WindowHandle dialog, unsigned id, unsigned code) {
    switch (id) {
    case IDC_CLOSE: OnClose(dialog); break;
    case IDC_BACK: Step(dialog, -1); break;
    case IDC_NEXT: Step(dialog, +1); break;
    case IDC_DATA_DIRS: OnComboNotification(dialog, code); break;
    // Only a change of selection in the revert list is passed on.
    case IDC_REVERT_LABELS:
        if (code == LBN_SELCHANGE)
            OnRevertLabelSelected(dialog);
        break;
    case IDC_ACCEPT: EnableItem(dialog, IDC_NEXT, true); break;
    case IDC_DECLINE: EnableItem(dialog, IDC_NEXT, false); break;
    }
}

}  // namespace

void EndWizard(WindowHandle dialog, int status) {
    // The quit message is posted before the window goes, carrying the status that RunWizard
    // returns. Clearing mainWindow and the gauges makes later view calls and PlaceGauges do
    // nothing.
    PostQuitMessage(status);
    DestroyWindow(dialog);
    gState.mainWindow = nullptr;
    gState.fileGauge = gState.totalGauge = nullptr;
    ConnectGaugeProgress(false);
    ConnectWizardView(false);
}

const DialogTemplate& WizardTemplate() {
    // Built once, on first use.
    static const DialogTemplate wizard = MakeTemplate();
    return wizard;
}

LRESULT MainDlgProc(WindowHandle dialog, unsigned message, WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG:
        // Stored before InitDialog so the view functions, which act on gState.mainWindow, already
        // reach this dialog during set-up.
        gState.mainWindow = dialog;
        InitDialog(dialog);
        return 0;
    case WM_SIZE:
        // On a resize, the gauges follow their placeholders.
        PlaceGauges(dialog);
        return 0;
    case WM_COMMAND:
        OnCommand(dialog, LowWord(wParam), HighWord(wParam));
        return 0;
    case WM_IDENTIFY:
        OnIdentify(dialog);
        return 0;
    case WM_RUNUPGRADE:
        OnRunUpgrade(dialog);
        return 0;
    }
    // Every message is answered with 0, whether handled or not.
    return 0;
}

int SetDlgState(WindowHandle dialog, int state) {
    switch (state) {
    case DLGSTATE_LICENSE: return ShowLicencePage(dialog);
    case DLGSTATE_WELCOME: return ShowWelcomePage(dialog);
    case DLGSTATE_DIRS: return ShowDirectoriesPage(dialog);
    case DLGSTATE_UPGRADE: return ShowUpgradePage(dialog);
    case DLGSTATE_DONE: return ShowDonePage(dialog);
    default: return 1;
    }
}

WindowHandle CreateWizard() {
    // The gauge class is registered before the dialog is made, because InitDialog creates the
    // gauges.
    RegisterGaugeClass();
    return CreateDialog(WizardTemplate(), nullptr, MainDlgProc, 0);
}

int RunWizard() {
    bool terminal = StartTerminal();
    WindowHandle dialog = CreateWizard();
    if (!dialog) {
        if (terminal)
            StopTerminal();
        // A wizard that ended while it was being made (no licence text) has
        // already posted its quit message; anything else is a failure.
        Message quit;
        if (PeekMessage(quit, PM_REMOVE) && quit.message == WM_QUIT)
            return static_cast<int>(quit.wParam);
        MessageBox(nullptr, GetString(STRR_NO_DIALOG), GetString(STRR_CAPTION), MB_OK | MB_ICONERROR);
        return 1;
    }
    ShowWindow(dialog, SW_SHOWNORMAL);
    Message message;
    int got;
    while ((got = GetMessage(message)) == GM_MESSAGE) {
        // The dialog sees each message first so its keyboard navigation runs; any other message
        // goes through translation and dispatch.
        if (!IsDialogMessage(gState.mainWindow, message)) {
            TranslateMessage(message);
            DispatchMessage(message);
        }
    }
    if (terminal)
        StopTerminal();
    // GM_QUIT returns the status that EndWizard posted. Any other result of GetMessage is logged
    // as a run that needed input without a terminal, and ends with the failure status.
    if (got == GM_QUIT)
        return static_cast<int>(message.wParam);
    LogLine("The installer needed an answer from the user, but no terminal is attached. Run it on a terminal, "
            "or unattended with nouser.",
            0);
    // The dialog is destroyed here only if EndWizard has not already done it.
    if (gState.mainWindow)
        DestroyWindow(gState.mainWindow);
    return FailureExitStatus();
}

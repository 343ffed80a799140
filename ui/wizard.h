// The wizard: one modeless dialog walked with Next and Back through the
// licence, the welcome page with the directories found, identification,
// the upgrade and the result; unattended runs post Next to themselves.
//
// Owns gState.wizardState, comboSelection, closeWithoutAsking, mainWindow,
// fileGauge and totalGauge; writes programDir, gpVelorData, giPartitions.
#pragma once

#include "platform/window.h"
#include "ui/wizard_view.h"

enum : int {
    DLGSTATE_LICENSE = 0,
    DLGSTATE_WELCOME = 1,
    DLGSTATE_DIRS = 2,
    DLGSTATE_UPGRADE = 3,
    DLGSTATE_DONE = 4,
};

enum : unsigned {
    WM_IDENTIFY = platform::WM_USER + 1,
    WM_RUNUPGRADE = platform::WM_USER + 2,
};

// The dialog template, control for control.
const platform::DialogTemplate& WizardTemplate();

// The dialog procedure.
platform::LRESULT MainDlgProc(platform::WindowHandle dialog, unsigned message, platform::WPARAM wParam,
                              platform::LPARAM lParam);

// Shows the page of a state: 1 when it was entered, 0 when the page refused
// it. A number outside 0 to 4 is accepted and shows nothing.
int SetDlgState(platform::WindowHandle dialog, int state);

// Ends the wizard: posts the quit message with the exit status and
// destroys the dialog.
void EndWizard(platform::WindowHandle dialog, int status);

// Creates the wizard (gauge class registered first) and stores it in
// gState.mainWindow; null when it cannot be created.
platform::WindowHandle CreateWizard();

// Start-up step 18: creates the wizard and runs the message loop until the
// quit message; returns its value as the exit status. 1 when the dialog
// cannot be created (after string 13 is shown), or when a run without a
// terminal would wait for input that can never come (logged).
int RunWizard();

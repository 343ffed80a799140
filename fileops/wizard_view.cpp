/*
 * Forwards wizard display calls to platform window functions, each first checking
 * gState.mainWindow so that nothing happens without a wizard; ShowStatusText combines the two
 * helpers.
 */
#include "fileops/wizard_view.h"

#include "platform/window.h"
#include "state/installer_state.h"

void SetWizardText(int id, std::string_view text) {
    if (gState.mainWindow)
        platform::SetDlgItemText(gState.mainWindow, id, text);
}

void ShowWizardItem(int id, bool show) {
    if (!gState.mainWindow)
        return;
    if (platform::WindowHandle item = platform::GetDlgItem(gState.mainWindow, id))
        platform::ShowWindow(item, show ? platform::SW_SHOW : platform::SW_HIDE);
}

void ShowStatusText(std::string_view text) {
    // The text is set before the control is shown, so it never appears with its previous text.
    SetWizardText(IDC_STATUS, text);
    ShowWizardItem(IDC_STATUS, true);
}

void ShowGauge(platform::WindowHandle gauge, bool show) {
    if (gauge)
        platform::ShowWindow(gauge, show ? platform::SW_SHOW : platform::SW_HIDE);
}

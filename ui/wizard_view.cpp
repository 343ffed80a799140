/*
 * Connects the wizard's controls to the run's view. The free setters act on gState.mainWindow's
 * controls and do nothing once it is null. WizardView maps each RunView call onto those setters,
 * picking the file or total gauge and label by the Gauge value. ConnectWizardView installs one
 * static WizardView with SetRunView, or clears the view with null.
 */
#include "ui/wizard_view.h"

#include "platform/window.h"
#include "state/installer_state.h"
#include "state/run_view.h"

void SetWizardText(int id, std::string_view text) {
    if (gState.mainWindow)
        platform::SetDlgItemText(gState.mainWindow, id, text);
}

void ShowWizardItem(int id, bool show) {
    if (!gState.mainWindow)
        return;
    // When GetDlgItem finds no window for the id, the show is skipped.
    if (platform::WindowHandle item = platform::GetDlgItem(gState.mainWindow, id))
        platform::ShowWindow(item, show ? platform::SW_SHOW : platform::SW_HIDE);
}

void ShowStatusText(std::string_view text) {
    SetWizardText(IDC_STATUS, text);
    ShowWizardItem(IDC_STATUS, true);
}

void ShowGauge(platform::WindowHandle gauge, bool show) {
    if (gauge)
        platform::ShowWindow(gauge, show ? platform::SW_SHOW : platform::SW_HIDE);
}

namespace {

// Any gauge other than File maps to the total gauge.
platform::WindowHandle GaugeWindow(RunView::Gauge gauge) {
    return gauge == RunView::Gauge::File ? gState.fileGauge : gState.totalGauge;
}

class WizardView final : public RunView {
public:
    void ShowStatus(std::string_view text) override { ShowStatusText(text); }
    void HideStatus() override { ShowWizardItem(IDC_STATUS, false); }
    void ShowGauge(Gauge gauge, bool show) override { ::ShowGauge(GaugeWindow(gauge), show); }
    void ShowGaugeLabel(Gauge gauge, bool show) override {
        ShowWizardItem(gauge == Gauge::File ? IDC_FILE_LABEL : IDC_TOTAL_LABEL, show);
    }
    void ShowCurrentFile(std::string_view text) override { SetWizardText(IDC_FILE_LABEL, text); }
    // Owned by the wizard: the box is modal to it.
    int Ask(std::string_view text, std::string_view caption, unsigned type) override {
        return platform::MessageBox(gState.mainWindow, text, caption, type);
    }
};

}  // namespace

void ConnectWizardView(bool connect) {
    static WizardView wizard;
    SetRunView(connect ? &wizard : nullptr);
}

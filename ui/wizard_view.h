// The wizard's controls, and its answer to what the engine shows while it
// works (state/run_view.h): the status and current-file texts, which
// controls and gauges are visible, its message boxes. Without a wizard
// (gState.mainWindow null) each setter does nothing.
#pragma once

#include <string_view>

#include "platform/msgbox.h"

// Controls of the wizard's template.
enum : int {
    IDC_CLOSE = 2,
    IDC_BACK = 1001,
    IDC_NEXT = 1002,
    IDC_HEADING = 1003,
    IDC_PROGRAM_LABEL = 1004,
    IDC_PROGRAM_DIR = 1005,
    IDC_PROGRAM_BROWSE = 1006,
    IDC_DATA_LABEL = 1007,
    IDC_DATA_DIRS = 1008,
    IDC_DATA_BROWSE = 1009,
    IDC_CLOSING_LINE = 1010,
    IDC_VERSION = 1011,
    IDC_STATUS = 1012,
    IDC_FILE_GAUGE = 1013,
    IDC_TOTAL_GAUGE = 1014,
    IDC_FILE_LABEL = 1015,
    IDC_TOTAL_LABEL = 1016,
    IDC_ICON = 1017,
    IDC_REVERT_PROMPT = 1018,
    IDC_REVERT_LABELS = 1019,
    IDC_LICENCE = 1020,
    IDC_ACCEPT = 1021,
    IDC_DECLINE = 1022,
    IDC_ACCEPT_FRAME = 1023,
};

// Sets the text of a control of the wizard.
void SetWizardText(int id, std::string_view text);
// Shows or hides a control of the wizard.
void ShowWizardItem(int id, bool show);
// The status line (IDC_STATUS): sets the text and shows it.
void ShowStatusText(std::string_view text);
// Shows or hides one of the two gauges (gState.fileGauge, totalGauge).
void ShowGauge(platform::WindowHandle gauge, bool show);

// Makes the wizard the run's view (state/run_view.h) while its window is
// up, or gives the view back to the run without a wizard.
void ConnectWizardView(bool connect);

// What long operations of the engine show in the wizard while they run:
// the status and current-file texts, which controls and gauges are
// visible. Without a wizard (gState.mainWindow null) each call does
// nothing, so the engine runs the same unattended and in tests.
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

// A dialog with a gauge at 50 of 100 over 149 cells and, on Next, a message
// box, drawn by the terminal renderer. The terminal test drives it under
// tmux. Ends with 7 when the box was answered OK and then Close was
// pressed, 3 when Close came without that; 1 when no key can come; 2 when
// there is no terminal. With the word "long" the box's text has 40 lines,
// more than a small terminal shows at once.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/terminal.h"
#include "platform/window.h"
#include "ui/gauge.h"

using namespace platform;

namespace {

enum : int { ID_NEXT = 1002, ID_CLOSE = 2, ID_TEXT = 1003, ID_PLACEHOLDER = 1013 };

WindowHandle gauge = nullptr;
bool answeredOk = false;
std::string boxText = "Press Enter to fill the gauge.";

LRESULT DemoProc(WindowHandle dialog, unsigned message, WPARAM wParam, LPARAM) {
    if (message != WM_COMMAND)
        return 0;
    switch (LowWord(wParam)) {
    case ID_NEXT:
        if (MessageBox(dialog, boxText, "Gauge demo", MB_OKCANCEL) == IDOK) {
            answeredOk = true;
            GaugeCommand(gauge, GAUGE_SET_POS, 100);
            SetDlgItemText(dialog, ID_TEXT, "Filled. Press Esc to close.");
        }
        return 0;
    case ID_CLOSE:
        PostQuitMessage(answeredOk ? 7 : 3);
        DestroyWindow(dialog);
        return 0;
    default: return 0;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "long") == 0) {
        boxText.clear();
        for (int i = 1; i <= 40; ++i)
            boxText += "Line " + std::to_string(i) + " of a long message.\n";
    }
    if (!StartTerminal()) {
        std::fprintf(stderr, "gauge_demo: standard input and output must be a terminal\n");
        return 2;
    }
    RegisterGaugeClass();
    DialogTemplate demo{"Gauge demo",
                        {0, 0, 640, 96},
                        {
                            {ID_TEXT, ControlKind::Static, "Press Enter for a message box.", {8, 8, 400, 8}, WS_VISIBLE},
                            // 592 units: 148 cells, and the gauge one more.
                            {ID_PLACEHOLDER, ControlKind::Static, "Progress1", {8, 32, 592, 8}, WS_VISIBLE},
                            {ID_NEXT, ControlKind::DefPushButton, "&Next", {480, 72, 50, 8}, WS_VISIBLE},
                            {ID_CLOSE, ControlKind::PushButton, "&Close", {560, 72, 50, 8}, WS_VISIBLE},
                        }};
    WindowHandle dialog = CreateDialog(demo, nullptr, DemoProc, 0);
    gauge = CreateGauge(dialog, ID_PLACEHOLDER);
    Rect r;
    GetWindowRect(dialog, r);
    Size screen = GetScreenSize();
    MoveWindow(dialog, (screen.width - r.Width()) / 2, (screen.height - r.Height()) / 2, r.Width(), r.Height());
    ShowWindow(gauge, SW_SHOW);
    GaugeCommand(gauge, GAUGE_SET_RANGE, 100);
    GaugeCommand(gauge, GAUGE_SET_POS, 50);
    ShowWindow(dialog, SW_SHOWNORMAL);
    SetFocus(GetDlgItem(dialog, ID_NEXT));

    Message message;
    int got;
    while ((got = GetMessage(message)) == GM_MESSAGE) {
        if (!IsDialogMessage(dialog, message)) {
            TranslateMessage(message);
            DispatchMessage(message);
        }
    }
    StopTerminal();
    if (got == GM_NO_INPUT) {
        std::fprintf(stderr, "gauge_demo: user input was needed\n");
        return 1;
    }
    return static_cast<int>(message.wParam);
}

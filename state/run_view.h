// What the engine shows while it works, without knowing who shows it: the
// status line, the two gauges and their labels, the file being worked on,
// and the questions and notices that wait for an answer. The wizard draws
// them on its page; a run without a wizard shows only the message boxes
// (on the terminal, or as lines on standard error answered from
// UPVELOR_ANSWERS); tests record them.
#pragma once

#include <string_view>

class RunView {
public:
    enum class Gauge { File, Total };

    // The status line says text (and is shown), or is hidden.
    virtual void ShowStatus(std::string_view text) = 0;
    virtual void HideStatus() = 0;
    // A gauge, and the label beside it that says what it counts.
    virtual void ShowGauge(Gauge gauge, bool show) = 0;
    virtual void ShowGaugeLabel(Gauge gauge, bool show) = 0;
    // The file gauge's label names the file being worked on; "" clears it.
    virtual void ShowCurrentFile(std::string_view text) = 0;
    // A message box: type and the answer are platform/msgbox.h's MB_ and
    // ID values.
    virtual int Ask(std::string_view text, std::string_view caption, unsigned type) = 0;

protected:
    ~RunView() = default;
};

// The view set with SetRunView, or the one of a run without a wizard.
RunView& View();
// The wizard sets its view while its window is up; nullptr goes back to
// the view without a wizard.
void SetRunView(RunView* view);

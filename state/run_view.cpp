/*
 * Sends the engine's display calls to the view the wizard registers, or else to a windowless view
 * that drops every drawing call and puts each question in a platform message box with no owner
 * window.
 */
#include "state/run_view.h"

#include "platform/msgbox.h"

namespace {

// Nothing to draw on: only what waits for an answer is shown.
class WindowlessView final : public RunView {
public:
    void ShowStatus(std::string_view) override {}
    void HideStatus() override {}
    void ShowGauge(Gauge, bool) override {}
    void ShowGaugeLabel(Gauge, bool) override {}
    void ShowCurrentFile(std::string_view) override {}
    int Ask(std::string_view text, std::string_view caption, unsigned type) override {
        return platform::MessageBox(nullptr, text, caption, type);
    }
};

RunView* g_view = nullptr;

}  // namespace

RunView& View() {
    static WindowlessView windowless;
    return g_view ? *g_view : windowless;
}

void SetRunView(RunView* view) { g_view = view; }

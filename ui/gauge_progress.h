// The wizard's answer to progress reports: each report becomes a gauge
// command, followed by the message pump so that the dialog repaints and
// Close is seen.
#pragma once

#include "base/progress.h"
#include "platform/msgbox.h"

class GaugeProgress final : public base::Progress {
public:
    // The gauge is read at each report, so it may come and go.
    explicit GaugeProgress(platform::WindowHandle* gauge) : gauge_(gauge) {}
    void SetRange(std::uint32_t range) override;
    void SetPos(std::uint32_t pos) override;

private:
    platform::WindowHandle* gauge_;
};

// Points gState.fileProgress and gState.totalProgress at the wizard's two
// gauges, or back at nothing.
void ConnectGaugeProgress(bool connect);

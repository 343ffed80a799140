/*
 * Turns each progress report into a gauge command and then pumps messages, while
 * ConnectGaugeProgress points the global progress slots at two static reporters or clears them.
 */
#include "ui/gauge_progress.h"

#include "state/installer_state.h"
#include "ui/gauge.h"
#include "fileops/pump.h"

void GaugeProgress::SetRange(std::uint32_t range) {
    GaugeCommand(*gauge_, GAUGE_SET_RANGE, range);
    PumpMessages();
}

void GaugeProgress::SetPos(std::uint32_t pos) {
    GaugeCommand(*gauge_, GAUGE_SET_POS, pos);
    PumpMessages();
}

void ConnectGaugeProgress(bool connect) {
    // The statics hold the addresses of gState's gauge handles, so a gauge created or cleared
    // later is still the one each report reaches.
    static GaugeProgress file(&gState.fileGauge);
    static GaugeProgress total(&gState.totalGauge);
    gState.fileProgress = connect ? &file : nullptr;
    gState.totalProgress = connect ? &total : nullptr;
}

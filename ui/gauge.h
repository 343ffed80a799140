// The progress gauge: a window of class "GasGauge" that fills from the left
// in proportion to a position within a range and prints the percentage of
// filled cells in its middle.
#pragma once

#include <cstdint>

#include "platform/msgbox.h"

enum : int {
    GAUGE_SET_BAR_COLOR = 100,
    GAUGE_SET_BACK_COLOR = 101,
    GAUGE_SET_RANGE = 102,
    GAUGE_SET_POS = 103,
};

// The child id every gauge window has.
inline constexpr int kGaugeChildId = 8888;

// Registers the "GasGauge" window class (once, before the wizard exists).
// True when it is registered, also when it already was.
bool RegisterGaugeClass();

// Creates a gauge over the dialog's placeholder control: same place, one
// more in width and height, child id 8888, not yet visible; the
// placeholder is hidden. Null when the dialog has no such control or the
// class is not registered.
platform::WindowHandle CreateGauge(platform::WindowHandle dialog, int placeholderId);

// Sends a gauge command. Does nothing for a null gauge (no wizard, as in
// tests of the engine and listing modes). A colour repaints the gauge at
// once. A range or position repaints it only when the filled width (and so
// the percentage) changes, since long operations step it far more often
// than a cell fills; the screen shows the paint at the pace the message
// calls keep (platform/window.h), except that a gauge reaching its range
// is shown at once, as a pause may follow.
void GaugeCommand(platform::WindowHandle gauge, int code, std::uint32_t value);

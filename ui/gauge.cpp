#include "ui/gauge.h"

#include <algorithm>
#include <climits>

#include "base/format.h"
#include "platform/errors.h"
#include "platform/window.h"

using namespace platform;

namespace {

// Byte offsets of the six 32-bit slots in the gauge's own storage.
enum : int {
    SLOT_RANGE = 0,
    SLOT_POS = 4,
    SLOT_WIDTH = 8,
    SLOT_HEIGHT = 12,
    SLOT_BACK_COLOR = 16,
    SLOT_BAR_COLOR = 20,
    // What the last paint drew, in the storage's two spare slots: the
    // filled width + 1 (0: nothing drawn yet) and the width.
    SLOT_DRAWN_FILLED = 24,
    SLOT_DRAWN_WIDTH = 28,
};
constexpr int kGaugeStorageBytes = 32;

constexpr Color kWhite = Rgb(255, 255, 255);
constexpr Color kBlue = Rgb(0, 0, 255);
constexpr Color kBlack = Rgb(0, 0, 0);

std::uint32_t Slot(WindowHandle gauge, int offset) {
    return static_cast<std::uint32_t>(GetWindowLong(gauge, offset));
}

void SetSlot(WindowHandle gauge, int offset, std::uint32_t value) {
    SetWindowLong(gauge, offset, static_cast<std::int32_t>(value));
}

int AsCoordinate(std::uint32_t value) { return static_cast<int>(std::min<std::uint32_t>(value, INT_MAX)); }

// position / range × width in floating point, truncated; a range of 0 (where
// the quotient is no number) fills nothing.
std::uint32_t FilledWidth(std::uint32_t range, std::uint32_t position, std::uint32_t width) {
    if (range == 0)
        return 0;
    double filled = static_cast<double>(position) / static_cast<double>(range) * static_cast<double>(width);
    if (filled >= 4294967296.0)
        return width;
    return std::min(static_cast<std::uint32_t>(filled), width);
}

void Paint(WindowHandle gauge) {
    Surface& surface = BeginPaint(gauge);
    std::uint32_t width = Slot(gauge, SLOT_WIDTH), height = Slot(gauge, SLOT_HEIGHT);
    std::uint32_t filled = FilledWidth(Slot(gauge, SLOT_RANGE), Slot(gauge, SLOT_POS), width);
    int w = AsCoordinate(width), h = AsCoordinate(height), f = AsCoordinate(filled);

    // The filled part's pen stays blue whatever its colour, as it always did.
    surface.DrawRectangle({0, 0, f, h}, kBlue, Slot(gauge, SLOT_BAR_COLOR));
    if (filled < width)
        surface.DrawRectangle({f, 0, w, h}, kWhite, Slot(gauge, SLOT_BACK_COLOR));

    std::string label = width == 0 ? std::string("100%")
                                   : Format("%d%%", static_cast<int>(std::uint64_t{filled} * 100 / width));
    SetSlot(gauge, SLOT_DRAWN_FILLED, filled + 1);
    SetSlot(gauge, SLOT_DRAWN_WIDTH, width);
    Size text = surface.MeasureText(label);
    // Halved as unsigned numbers: a label wider than the gauge lands far off.
    std::uint32_t x = (width - static_cast<std::uint32_t>(text.width)) >> 1;
    std::uint32_t y = (height - static_cast<std::uint32_t>(text.height)) >> 1;
    surface.DrawText(AsCoordinate(x), AsCoordinate(y), label, kBlack);
    EndPaint(gauge);
}

// The label is the percentage of filled cells, so the drawing changes only
// with the filled width or the width.
bool DrawingChanged(WindowHandle gauge) {
    std::uint32_t width = Slot(gauge, SLOT_WIDTH);
    std::uint32_t filled = FilledWidth(Slot(gauge, SLOT_RANGE), Slot(gauge, SLOT_POS), width);
    return Slot(gauge, SLOT_DRAWN_FILLED) != filled + 1 || Slot(gauge, SLOT_DRAWN_WIDTH) != width;
}

bool IsFull(WindowHandle gauge) {
    std::uint32_t range = Slot(gauge, SLOT_RANGE);
    return range != 0 && Slot(gauge, SLOT_POS) == range;
}

// A colour always repaints. A range or position repaints only when the
// drawing changes: a long operation steps its gauge far more often than a
// cell fills. The end of a range is shown at once, whatever the pace the
// screen keeps, since a pause may follow.
void Repaint(WindowHandle gauge, unsigned code) {
    bool colour = code == GAUGE_SET_BAR_COLOR || code == GAUGE_SET_BACK_COLOR;
    if (colour || DrawingChanged(gauge))
        InvalidateRect(gauge);
    UpdateWindow(gauge);  // paints only when marked, by us or before
    if (!colour && IsFull(gauge))
        FlushScreen();
}

bool ApplyCommand(WindowHandle gauge, unsigned code, std::uint32_t value) {
    switch (code) {
    case GAUGE_SET_BAR_COLOR: SetSlot(gauge, SLOT_BAR_COLOR, value); return true;
    case GAUGE_SET_BACK_COLOR: SetSlot(gauge, SLOT_BACK_COLOR, value); return true;
    case GAUGE_SET_RANGE:
        SetSlot(gauge, SLOT_RANGE, value);
        if (Slot(gauge, SLOT_POS) > value)
            SetSlot(gauge, SLOT_POS, value);
        return true;
    case GAUGE_SET_POS: SetSlot(gauge, SLOT_POS, std::min(value, Slot(gauge, SLOT_RANGE))); return true;
    default: return false;
    }
}

LRESULT GaugeProc(WindowHandle gauge, unsigned message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CREATE: {
        const auto* params = reinterpret_cast<const CreateParams*>(lParam);
        SetSlot(gauge, SLOT_RANGE, 100);
        SetSlot(gauge, SLOT_POS, 0);
        SetSlot(gauge, SLOT_WIDTH, static_cast<std::uint32_t>(params ? params->width : 0));
        SetSlot(gauge, SLOT_HEIGHT, static_cast<std::uint32_t>(params ? params->height : 0));
        SetSlot(gauge, SLOT_BACK_COLOR, kWhite);
        SetSlot(gauge, SLOT_BAR_COLOR, kBlue);
        return 0;
    }
    case WM_SIZE:
        SetSlot(gauge, SLOT_WIDTH, LowWord(static_cast<std::uintptr_t>(lParam)));
        SetSlot(gauge, SLOT_HEIGHT, HighWord(static_cast<std::uintptr_t>(lParam)));
        return 0;
    case WM_COMMAND:
        if (ApplyCommand(gauge, LowWord(wParam), static_cast<std::uint32_t>(lParam)))
            Repaint(gauge, LowWord(wParam));
        return 0;
    case WM_PAINT: Paint(gauge); return 0;
    default: return DefWindowProc(gauge, message, wParam, lParam);
    }
}

}  // namespace

bool RegisterGaugeClass() {
    WindowClass gaugeClass;
    gaugeClass.name = "GasGauge";
    gaugeClass.proc = GaugeProc;
    gaugeClass.extraBytes = kGaugeStorageBytes;
    gaugeClass.style = CS_HREDRAW | CS_VREDRAW;
    gaugeClass.background = kWhite;
    return RegisterClass(gaugeClass) || GetLastError() == ERR_CLASS_ALREADY_EXISTS;
}

WindowHandle CreateGauge(WindowHandle dialog, int placeholderId) {
    WindowHandle placeholder = GetDlgItem(dialog, placeholderId);
    Rect rect;
    if (!placeholder || !GetWindowRect(placeholder, rect))
        return nullptr;
    int x = rect.left, y = rect.top;
    ScreenToClient(dialog, x, y);
    ShowWindow(placeholder, SW_HIDE);
    return CreateWindow("GasGauge", "", WS_BORDER, x, y, rect.Width() + 1, rect.Height() + 1, dialog, kGaugeChildId);
}

void GaugeCommand(WindowHandle gauge, int code, std::uint32_t value) {
    if (gauge)
        SendMessage(gauge, WM_COMMAND, static_cast<WPARAM>(code), static_cast<LPARAM>(value));
}

// The progress gauge: its slots, its commands and what it paints.
#include "ui/gauge.h"

#include <algorithm>
#include <gtest/gtest.h>

#include "platform/window.h"
#include "tests/ui/recording_screen.h"
#include "fileops/pump.h"

using namespace platform;
using testing_support::PaintOp;
using testing_support::RecordingScreen;

namespace {

// Blue is the filled part's pen and default brush, white is the rest's, and red is used to change
// the bar colour.
constexpr Color kWhite = Rgb(255, 255, 255), kBlue = Rgb(0, 0, 255), kRed = Rgb(255, 0, 0);

// Every message sent to this dialog procedure gets 0, and it handles none of them.
LRESULT QuietProc(WindowHandle, unsigned, WPARAM, LPARAM) { return 0; }

class GaugeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetWindowSystem();
        ASSERT_TRUE(RegisterGaugeClass());
        // Registering the class again must still succeed, so SetUp can run for every test without
        // unregistering it.
        ASSERT_TRUE(RegisterGaugeClass());  // a second time is fine
        SetScreen(&screen_);
    }
    void TearDown() override {
        SetScreen(nullptr);
        ResetWindowSystem();
    }
    // Gauge makes a visible GasGauge with id 8888, paints it once with UpdateWindow, and clears
    // the recording so a test sees only later paints.
    WindowHandle Gauge(int width, int height = 1) {
        WindowHandle g = CreateWindow("GasGauge", "", WS_VISIBLE, 0, 0, width, height, nullptr, 8888);
        UpdateWindow(g);
        screen_.ops.clear();
        return g;
    }
    // What the last paint drew: the filled width and the label (a paint
    // ends with its label).
    struct Painted {
        std::vector<PaintOp> rects;
        std::string label;
        int x = -1, y = -1;
    };
    // Every paint ends with its text op, so a rectangle seen after a label starts a new paint. For
    // ops R, R, T, R, T the reset at the third R leaves one rectangle and the last label.
    Painted Last() {
        Painted p;
        for (const PaintOp& op : screen_.ops) {
            if (op.kind == PaintOp::Rectangle) {
                if (!p.label.empty())
                    p = Painted{};  // a later paint
                p.rects.push_back(op);
            }
            if (op.kind == PaintOp::Text) {
                p.label = op.text;
                p.x = op.x;
                p.y = op.y;
            }
        }
        return p;
    }
    // Each paint draws its label once, so counting text ops counts paints.
    int Paints() const {
        return static_cast<int>(std::count_if(screen_.ops.begin(), screen_.ops.end(),
                                              [](const PaintOp& op) { return op.kind == PaintOp::Text; }));
    }
    RecordingScreen screen_;
};

// The expected values match cells = width × position / range and percent = cells × 100 / width,
// both rounded down, with a default range of 100. So 50 over 149 cells gives 74 cells and 49%, and
// 1 of 3 over 10 cells gives 3 cells and 30%. For the huge values, 149 × 0xFFFFFFFE / 0xFFFFFFFF
// gives 148, a product wider than 32 bits.
TEST_F(GaugeTest, PaintsFilledCellsAndTheirPercentage) {
    struct Command {
        int code;
        std::uint32_t value;
    };
    struct Case {
        const char* name;
        int width;
        std::vector<Command> commands;
        int filled;
        const char* label;
    } cases[] = {
        {"half of 149 cells", 149, {{GAUGE_SET_POS, 50}}, 74, "49%"},
        {"range 0", 149, {{GAUGE_SET_RANGE, 0}}, 0, "0%"},
        {"range 0 keeps position 0", 149, {{GAUGE_SET_POS, 30}, {GAUGE_SET_RANGE, 0}, {GAUGE_SET_POS, 5}}, 0, "0%"},
        {"range below the position", 149, {{GAUGE_SET_POS, 40}, {GAUGE_SET_RANGE, 10}}, 149, "100%"},
        {"position clipped to the range", 60, {{GAUGE_SET_POS, 4000}}, 60, "100%"},
        {"width 0", 0, {{GAUGE_SET_POS, 50}}, 0, "100%"},
        {"huge values", 149, {{GAUGE_SET_RANGE, 0xFFFFFFFF}, {GAUGE_SET_POS, 0xFFFFFFFE}}, 148, "99%"},
        {"one of three", 10, {{GAUGE_SET_RANGE, 3}, {GAUGE_SET_POS, 1}}, 3, "30%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WindowHandle g = Gauge(c.width);
        InvalidateRect(g);  // drawn once: what a command leaves as it was stays so
        UpdateWindow(g);
        for (const Command& cmd : c.commands)
            GaugeCommand(g, cmd.code, cmd.value);
        Painted p = Last();
        ASSERT_FALSE(p.rects.empty());
        // The filled rectangle comes first even when it is zero wide; the rest is drawn only while
        // cells remain unfilled.
        EXPECT_EQ(p.rects[0].rect, (Rect{0, 0, c.filled, 1}));
        EXPECT_EQ(p.rects[0].pen, kBlue);
        EXPECT_EQ(p.rects[0].brush, kBlue);
        if (c.filled < c.width) {
            ASSERT_EQ(p.rects.size(), 2u);
            EXPECT_EQ(p.rects[1].rect, (Rect{c.filled, 0, c.width, 1}));
            EXPECT_EQ(p.rects[1].pen, kWhite);
            EXPECT_EQ(p.rects[1].brush, kWhite);
        } else {
            EXPECT_EQ(p.rects.size(), 1u);
        }
        EXPECT_EQ(p.label, c.label);
        DestroyWindow(g);
    }
}

// fakeNow is what the screen clock returns while the test below installs it. The test advances it
// to control how often screen updates may happen.
std::uint64_t fakeNow = 0;

// 100 MB stepped by 1 KiB with a pump after each step, as a file is
// copied: one paint per filled cell, screen updates at the pace of the
// clock, and the full gauge on the screen at the end.
TEST_F(GaugeTest, KibibyteStepsPaintOncePerCellAndShowTheEnd) {
    struct Case {
        const char* name;
        std::uint32_t stepsPerMillisecond;  // 0: the clock stands still
        // At 100 steps a millisecond, 102400 steps move the clock 1024 ms, so the bounds are 30
        // and 1024 / 30 + 2 = 36 updates.
        int minUpdates, maxUpdates;         // of the screen, during the steps
    } cases[] = {
        {"clock standing still: only the end", 0, 1, 1},
        {"100 steps a millisecond", 100, 30, 1024 / 30 + 2},
        {"a step a millisecond: each cell", 1, 149, 150},
    };
    SetScreenClock([] { return fakeNow; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakeNow = 1000;
        WindowHandle g = Gauge(149);
        constexpr std::uint32_t kRange = 100 * 1024;
        GaugeCommand(g, GAUGE_SET_RANGE, kRange);
        PumpMessages();
        screen_.ops.clear();
        int updatesBefore = screen_.refreshes + screen_.shows;
        for (std::uint32_t pos = 1; pos <= kRange; ++pos) {
            if (c.stepsPerMillisecond && pos % c.stepsPerMillisecond == 0)
                ++fakeNow;
            GaugeCommand(g, GAUGE_SET_POS, pos);
            PumpMessages();
        }
        // The fill changes 149 times over 102400 steps, and a paint happens only on those changes,
        // whatever the clock does.
        EXPECT_EQ(Paints(), 149);
        int updates = screen_.refreshes + screen_.shows - updatesBefore;
        EXPECT_GE(updates, c.minUpdates);
        EXPECT_LE(updates, c.maxUpdates);
        EXPECT_EQ(Last().label, "100%");
        // opsShown equal to every recorded op means the final 100% paint reached the screen, even
        // with the clock standing still.
        EXPECT_EQ(screen_.opsShown, screen_.ops.size());  // the last paint is on the screen
        DestroyWindow(g);
        PumpMessages();
    }
    SetScreenClock(nullptr);
}

// With a "0%" label two wide and one high, x is (width - 2) / 2 and y is (height - 1) / 2 in
// unsigned arithmetic. For width 1, 1 - 2 wraps to 0xFFFFFFFF, and halving gives 0x7FFFFFFF.
TEST_F(GaugeTest, LabelIsCentredByUnsignedHalving) {
    struct Case {
        int width, height;
        int x, y;
    } cases[] = {
        {149, 1, 73, 0},   // "0%": (149 - 2) / 2
        {10, 5, 4, 2},
        {1, 1, 0x7FFFFFFF, 0},  // wider than the gauge: far off, never drawn
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        WindowHandle g = Gauge(c.width, c.height);
        InvalidateRect(g);
        UpdateWindow(g);
        Painted p = Last();
        EXPECT_EQ(p.label, "0%");
        EXPECT_EQ(p.x, c.x);
        EXPECT_EQ(p.y, c.y);
        DestroyWindow(g);
    }
}

// Changing either colour repaints at once. The bar colour changes only the filled brush, keeping
// its pen blue, and the back colour changes only the rest's brush, keeping its pen white.
TEST_F(GaugeTest, ColoursRepaintAtOnceAndThePenStaysBlue) {
    WindowHandle g = Gauge(20);
    GaugeCommand(g, GAUGE_SET_POS, 50);
    screen_.ops.clear();
    GaugeCommand(g, GAUGE_SET_BAR_COLOR, kRed);
    Painted p = Last();
    ASSERT_EQ(p.rects.size(), 2u);
    EXPECT_EQ(p.rects[0].brush, kRed);
    EXPECT_EQ(p.rects[0].pen, kBlue);
    screen_.ops.clear();
    GaugeCommand(g, GAUGE_SET_BACK_COLOR, Rgb(0, 255, 0));
    p = Last();
    ASSERT_EQ(p.rects.size(), 2u);
    EXPECT_EQ(p.rects[1].brush, Rgb(0, 255, 0));
    EXPECT_EQ(p.rects[1].pen, kWhite);
    // Window-long offsets used here: 0 range, 4 position, 8 width, 12 height, 16 back colour, 20
    // bar colour.
    EXPECT_EQ(GetWindowLong(g, 16), static_cast<std::int32_t>(Rgb(0, 255, 0)));
    EXPECT_EQ(GetWindowLong(g, 20), static_cast<std::int32_t>(kRed));
}

// Unknown codes draw nothing and leave the position at 0. A hidden gauge stores a new position
// without painting, and a command to a null handle does nothing.
TEST_F(GaugeTest, UnknownCodesAndHiddenGauges) {
    WindowHandle g = Gauge(20);
    for (int code : {0, 99, 104, 0x10000}) {
        SCOPED_TRACE(code);
        GaugeCommand(g, code, 7);
        EXPECT_TRUE(screen_.ops.empty());
    }
    EXPECT_EQ(GetWindowLong(g, 4), 0);  // position untouched
    ShowWindow(g, SW_HIDE);
    GaugeCommand(g, GAUGE_SET_POS, 30);  // stored, nothing drawn
    EXPECT_TRUE(screen_.ops.empty());
    EXPECT_EQ(GetWindowLong(g, 4), 30);
    GaugeCommand(nullptr, GAUGE_SET_POS, 30);  // no wizard: nothing
}

TEST_F(GaugeTest, CreatedOverThePlaceholder) {
    DialogTemplate t{"Dialog",
                     {0, 0, 239, 231},
                     {{1013, ControlKind::Static, "Progress1", {8, 147, 149, 12}, 0},
                      {1014, ControlKind::Static, "Progress2", {8, 177, 149, 12}, WS_VISIBLE}}};
    WindowHandle dialog = CreateDialog(t, nullptr, QuietProc, 0);
    ASSERT_NE(dialog, nullptr);
    // The dialog moves before the placeholder's rectangle is read, so the gauge is compared in the
    // moved coordinates.
    MoveWindow(dialog, 10, 5, 62, 31);  // the client area moves with the frame
    WindowHandle placeholder = GetDlgItem(dialog, 1014);
    Rect before;
    GetWindowRect(placeholder, before);
    WindowHandle g = CreateGauge(dialog, 1014);
    ASSERT_NE(g, nullptr);
    EXPECT_FALSE(IsWindowVisible(placeholder));
    EXPECT_FALSE(IsWindowVisible(g));
    EXPECT_EQ(GetDlgCtrlID(g), 8888);
    EXPECT_EQ(GetParent(g), dialog);
    Rect r;
    GetWindowRect(g, r);
    // The gauge covers the placeholder and is one pixel larger on the right and bottom. An unknown
    // placeholder id gives no gauge.
    EXPECT_EQ(r, (Rect{before.left, before.top, before.right + 1, before.bottom + 1}));
    EXPECT_EQ(GetWindowLong(g, 0), 100);
    EXPECT_EQ(GetWindowLong(g, 8), before.Width() + 1);
    EXPECT_EQ(GetWindowLong(g, 12), before.Height() + 1);
    EXPECT_EQ(CreateGauge(dialog, 4242), nullptr);

    // A size change is stored and used by the next paint.
    ShowWindow(dialog, SW_SHOW);
    ShowWindow(g, SW_SHOW);
    // Moving the gauge stores its new width, so the next paint uses 149 cells: 50 of the default
    // 100 shows 49%.
    MoveWindow(g, 0, 0, 149, 1);
    EXPECT_EQ(GetWindowLong(g, 8), 149);
    screen_.ops.clear();
    GaugeCommand(g, GAUGE_SET_POS, 50);
    EXPECT_EQ(Last().label, "49%");
}

}  // namespace

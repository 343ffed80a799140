// The message pump long operations call between steps.
#include "fileops/pump.h"

#include <gtest/gtest.h>

#include "platform/window.h"
#include "ui/gauge.h"
#include "tests/ui/recording_screen.h"

using namespace platform;

namespace {

// Global record of the application messages Recorder sees, in dispatch order; each test clears it
// first because it outlives a single test.
std::vector<unsigned> seen;

LRESULT Recorder(WindowHandle w, unsigned message, WPARAM wParam, LPARAM lParam) {
    // Only messages from WM_USER up are kept, so any lower-numbered message the window gets is
    // left out of the expected sequence.
    if (message >= WM_USER)
        seen.push_back(message);
    return DefWindowProc(w, message, wParam, lParam);
}

TEST(PumpMessages, DispatchesInOrderAndLeavesTheQuitMessage) {
    ResetWindowSystem();
    seen.clear();
    ASSERT_TRUE(RegisterClass({"Recorder", Recorder, 0}));
    WindowHandle w = CreateWindow("Recorder", "", WS_VISIBLE, 0, 0, 5, 1, nullptr, 0);
    // With nothing queued, PumpMessages returns 1.
    EXPECT_EQ(PumpMessages(), 1);  // empty

    PostMessage(w, WM_USER + 1, 0, 0);
    PostMessage(w, WM_USER + 2, 0, 0);
    // Both posted messages are dispatched in a single call, in the order they were posted.
    EXPECT_EQ(PumpMessages(), 1);
    EXPECT_EQ(seen, (std::vector<unsigned>{WM_USER + 1, WM_USER + 2}));

    PostMessage(w, WM_USER + 3, 0, 0);
    // The quit message is queued behind WM_USER + 3, so the pump dispatches WM_USER + 3 first,
    // then returns 0 on reaching the quit message.
    PostQuitMessage(9);
    EXPECT_EQ(PumpMessages(), 0);
    // The quit message was left in the queue, so a second pump stops on it again.
    EXPECT_EQ(PumpMessages(), 0);  // still there
    EXPECT_EQ(seen.back(), WM_USER + 3u);
    Message m;
    ASSERT_EQ(GetMessage(m), GM_QUIT);
    // The quit message carries the code given to PostQuitMessage in its wParam.
    EXPECT_EQ(m.wParam, 9u);
    ResetWindowSystem();
}

TEST(PumpMessages, RepaintsMarkedGauges) {
    ResetWindowSystem();
    testing_support::RecordingScreen screen;
    SetScreen(&screen);
    ASSERT_TRUE(RegisterGaugeClass());
    WindowHandle g = CreateWindow("GasGauge", "", WS_VISIBLE, 0, 0, 10, 1, nullptr, 8888);
    // The first pump paints the new gauge once, showing 0%, and refreshes the screen.
    EXPECT_EQ(PumpMessages(), 1);
    ASSERT_FALSE(screen.ops.empty());
    EXPECT_EQ(screen.ops.back().text, "0%");
    EXPECT_GE(screen.refreshes, 1);
    screen.ops.clear();
    InvalidateRect(g);
    EXPECT_EQ(PumpMessages(), 1);
    EXPECT_FALSE(screen.ops.empty());
    screen.ops.clear();
    // InvalidateRect marked the gauge once; the previous pump's repaint cleared that mark, so this
    // pump draws nothing.
    EXPECT_EQ(PumpMessages(), 1);  // nothing left to paint
    EXPECT_TRUE(screen.ops.empty());
    SetScreen(nullptr);
    ResetWindowSystem();
}

}  // namespace

// The terminal renderer for real: the gauge demo in a detached tmux session,
// its screen read back with capture-pane and driven with send-keys.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/support/test_support.h"
#include "tests/support/tmux_session.h"

using namespace testing_support;

namespace {

bool WaitForFile(const fs::path& path, std::string& content) {
    for (auto end = std::chrono::steady_clock::now() + TmuxSession::kPatience;
         std::chrono::steady_clock::now() < end;) {
        content = ReadFile(path);
        if (!content.empty() && content.back() == '\n')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Starts the gauge demo, with `words`, in a tmux window "demo" of the size
// given; its exit status goes to the file returned.
fs::path StartGaugeDemo(TmuxSession& tmux, const TempDir& dir, const std::string& words, int width, int height) {
    const fs::path status = dir / "status";
    const std::string command = std::string("'") + GAUGE_DEMO_EXE + words + "; echo $? > " + status.string() + "'";
    tmux.Tmux("new-session -d -s demo -x " + std::to_string(width) + " -y " + std::to_string(height) +
              " -e TERM=screen sh -c " + command);
    return status;
}

TEST(TerminalRenderer, GaugeAndMessageBoxUnderTmux) {
    if (!TmuxAvailable())
        GTEST_SKIP() << "tmux is not installed";
    TempDir dir;
    TmuxSession tmux;
    const fs::path status = StartGaugeDemo(tmux, dir, "", 200, 50);

    std::string screen;
    ASSERT_TRUE(tmux.WaitForAll({"49%", "Gauge demo", "<Next>"}, screen)) << screen;

    tmux.Tmux("send-keys -t demo Enter");  // Next: the message box
    ASSERT_TRUE(tmux.WaitForAll({"Press Enter to fill the gauge.", "[ OK ]", "[ Cancel ]"}, screen)) << screen;

    tmux.Tmux("send-keys -t demo Enter");  // OK: the gauge fills
    ASSERT_TRUE(tmux.WaitFor("100%", screen)) << screen;
    EXPECT_TRUE(tmux.WaitForGone("Press Enter to fill the gauge.", screen)) << screen;

    tmux.Tmux("send-keys -t demo Escape");  // Close
    std::string exitStatus;
    ASSERT_TRUE(WaitForFile(status, exitStatus)) << tmux.Screen();
    EXPECT_EQ(exitStatus, "7\n");
}

// A box longer than the screen keeps its frame and buttons on it and
// scrolls its text: End brings the last line into view.
TEST(TerminalRenderer, ALongMessageBoxFitsA80x24ScreenAndScrolls) {
    if (!TmuxAvailable())
        GTEST_SKIP() << "tmux is not installed";
    TempDir dir;
    TmuxSession tmux;
    const fs::path status = StartGaugeDemo(tmux, dir, " long", 80, 24);
    std::string screen;
    ASSERT_TRUE(tmux.WaitForAll({"Gauge demo", "<Next>"}, screen)) << screen;
    tmux.Tmux("send-keys -t demo Enter");
    ASSERT_TRUE(tmux.WaitForAll({"Line 1 of a long message.", "[ OK ]", "[ Cancel ]", "arrows scroll"}, screen))
        << screen;
    EXPECT_EQ(screen.find("Line 40 of a long message."), std::string::npos) << screen;
    tmux.Tmux("send-keys -t demo End");
    ASSERT_TRUE(tmux.WaitForAll({"Line 40 of a long message.", "[ OK ]", "[ Cancel ]"}, screen)) << screen;
    EXPECT_EQ(screen.find("Line 1 of a long message."), std::string::npos) << screen;
    tmux.Tmux("send-keys -t demo Enter");  // OK
    ASSERT_TRUE(tmux.WaitFor("100%", screen)) << screen;
    tmux.Tmux("send-keys -t demo Escape");
    std::string exitStatus;
    ASSERT_TRUE(WaitForFile(status, exitStatus)) << tmux.Screen();
    EXPECT_EQ(exitStatus, "7\n");
}

TEST(TerminalRenderer, WithoutATerminalTheDemoRefuses) {
    std::string out = Shell(std::string(GAUGE_DEMO_EXE) + " </dev/null 2>&1; echo status=$?");
    EXPECT_NE(out.find("status=2"), std::string::npos) << out;
}

}  // namespace

// A detached tmux session on a socket of its own, for tests of what the
// terminal renderer shows: capture-pane reads the screen, send-keys types.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <thread>

namespace testing_support {

inline std::string Shell(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

class TmuxSession {
public:
    explicit TmuxSession(std::string name = "demo")
        : socket_("upvelor-test-" + std::to_string(getpid()) + "-" + name), name_(std::move(name)) {}
    ~TmuxSession() { Tmux("kill-server"); }
    std::string Tmux(const std::string& args) { return Shell("tmux -L " + socket_ + " " + args + " 2>&1"); }
    // With the escape sequences of colours and attributes kept, and without
    // the shift-in and shift-out of line drawing, which fall between an
    // attribute and the text it applies to.
    std::string ScreenWithAttributes() {
        std::string screen = Tmux("capture-pane -p -e -t " + name_);
        std::erase_if(screen, [](char c) { return c == '\x0e' || c == '\x0f'; });
        return screen;
    }
    std::string Screen() { return Tmux("capture-pane -p -t " + name_ + ""); }
    // Waits until the screen shows every one of `texts` (a screen can be
    // caught half drawn); gives what it showed last.
    bool WaitForAll(std::initializer_list<std::string> texts, std::string& screen) {
        for (int i = 0; i < 100; ++i) {
            screen = Screen();
            bool all = true;
            for (const std::string& text : texts)
                all = all && screen.find(text) != std::string::npos;
            if (all)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    bool WaitFor(const std::string& text, std::string& screen) { return WaitForAll({text}, screen); }
    // Waits until the screen no longer shows `text`.
    bool WaitForGone(const std::string& text, std::string& screen) {
        for (int i = 0; i < 100; ++i) {
            screen = Screen();
            if (screen.find(text) == std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

private:
    std::string socket_;
    std::string name_;
};

inline bool TmuxAvailable() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

}  // namespace testing_support

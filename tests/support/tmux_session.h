// A detached tmux session on a socket of its own, for tests of what the
// terminal renderer shows: capture-pane reads the screen, send-keys types.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
    // caught half drawn); gives what it showed last. The limit is generous:
    // a loaded machine may take long to draw, and only content is waited for.
    bool WaitForAll(std::initializer_list<std::string> texts, std::string& screen) {
        return WaitUntil(screen, [&](const std::string& shown) {
            for (const std::string& text : texts)
                if (shown.find(text) == std::string::npos)
                    return false;
            return true;
        });
    }
    bool WaitFor(const std::string& text, std::string& screen) { return WaitForAll({text}, screen); }
    // Waits until the screen shows every one of `texts` whole, however the
    // dialog wrapped them (ShowsWhole below).
    bool WaitUntilShown(std::initializer_list<std::string> texts, std::string& screen);
    // Waits until the screen no longer shows `text`.
    bool WaitForGone(const std::string& text, std::string& screen) {
        return WaitUntil(screen, [&](const std::string& shown) { return shown.find(text) == std::string::npos; });
    }
    // Moves the focus with Tab until the screen shows `text` in reverse
    // video, one Tab at a time: the next goes only once the last has shown.
    bool FocusOn(const std::string& text) {
        for (int i = 0; i < 12; ++i) {
            const std::string before = ScreenWithAttributes();
            if (before.find("\x1b[7m" + text) != std::string::npos)
                return true;
            Tmux("send-keys -t " + name_ + " Tab");
            if (!WaitForChange(before))
                return false;
        }
        return false;
    }
    // Waits until the screen, attributes included, differs from `before`.
    bool WaitForChange(const std::string& before) {
        for (auto end = Deadline(); std::chrono::steady_clock::now() < end;) {
            if (ScreenWithAttributes() != before)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    static constexpr std::chrono::seconds kPatience{120};

private:
    static std::chrono::steady_clock::time_point Deadline() { return std::chrono::steady_clock::now() + kPatience; }
    template <class Done>
    bool WaitUntil(std::string& screen, Done done) {
        for (auto end = Deadline();;) {
            screen = Screen();
            if (done(screen))
                return true;
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    std::string socket_;
    std::string name_;
};

// Whether the screen shows `text` whole, its words in order, however the
// dialog wrapped it: the frame's sides between two lines ("x" where tmux
// shows the line-drawing characters as letters) are passed over.
inline bool ShowsWhole(const std::string& screen, const std::string& text) {
    auto words = [](const std::string& s, bool skipFrame) {
        std::vector<std::string> out;
        std::istringstream in(s);
        for (std::string w; in >> w;)
            if (!skipFrame || w != "x")
                out.push_back(w);
        return out;
    };
    const std::vector<std::string> shown = words(screen, true), wanted = words(text, false);
    return !wanted.empty() &&
           std::search(shown.begin(), shown.end(), wanted.begin(), wanted.end()) != shown.end();
}

// Whether `text` follows an attribute sequence that turns reverse video on
// (alone or with others, such as bold), in a capture with attributes.
inline bool ShowsReversed(const std::string& screenWithAttributes, const std::string& text) {
    for (std::size_t at = screenWithAttributes.find(text); at != std::string::npos;
         at = screenWithAttributes.find(text, at + 1)) {
        const std::size_t open = screenWithAttributes.rfind("\x1b[", at);
        if (open == std::string::npos || screenWithAttributes[at - 1] != 'm')
            continue;
        std::istringstream params(screenWithAttributes.substr(open + 2, at - 1 - (open + 2)));
        for (std::string p; std::getline(params, p, ';');)
            if (p == "7")
                return true;
    }
    return false;
}

inline bool TmuxSession::WaitUntilShown(std::initializer_list<std::string> texts, std::string& screen) {
    return WaitUntil(screen, [&](const std::string& shown) {
        for (const std::string& text : texts)
            if (!ShowsWhole(shown, text))
                return false;
        return true;
    });
}

inline bool TmuxAvailable() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

}  // namespace testing_support

// A screen for in-process tests: records what windows paint and hands out
// scripted keys; when the script is used up no key can ever come, as
// headless.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "platform/window.h"

namespace testing_support {

struct PaintOp {
    enum Kind { Fill, Rectangle, Text } kind = Fill;
    platform::WindowHandle window = nullptr;
    platform::Rect rect;   // Fill, Rectangle
    platform::Color pen = 0, brush = 0;
    int x = 0, y = 0;      // Text
    std::string text;
    platform::Color color = 0;
};

class RecordingScreen final : public platform::Screen, private platform::Surface {
public:
    std::vector<PaintOp> ops;
    std::deque<platform::InputEvent> keys;
    int refreshes = 0;
    int shows = 0;           // ShowPainted calls
    std::size_t opsShown = 0;  // ops.size() at the last Refresh or ShowPainted

    platform::Size ScreenSize() override { return {200, 50}; }
    platform::Surface& SurfaceFor(platform::WindowHandle window) override {
        painting_ = window;
        return *this;
    }
    void Refresh() override {
        ++refreshes;
        opsShown = ops.size();
    }
    void ShowPainted() override {
        ++shows;
        opsShown = ops.size();
    }
    Input ReadInput(platform::InputEvent& event, bool) override {
        if (keys.empty())
            return Input::Never;
        event = keys.front();
        keys.pop_front();
        return Input::Key;
    }

    void Key(unsigned key, bool shift = false) { keys.push_back({key, 0, shift}); }
    void Type(const std::string& text) {
        for (char c : text)
            keys.push_back({0, c, false});
    }

private:
    void FillRect(const platform::Rect& rect, platform::Color color) override {
        PaintOp& op = Add(PaintOp::Fill);
        op.rect = rect;
        op.brush = color;
    }
    void DrawRectangle(const platform::Rect& rect, platform::Color pen, platform::Color brush) override {
        PaintOp& op = Add(PaintOp::Rectangle);
        op.rect = rect;
        op.pen = pen;
        op.brush = brush;
    }
    void DrawText(int x, int y, std::string_view text, platform::Color color) override {
        PaintOp& op = Add(PaintOp::Text);
        op.x = x;
        op.y = y;
        op.text = text;
        op.color = color;
    }
    PaintOp& Add(PaintOp::Kind kind) {
        PaintOp& op = ops.emplace_back();
        op.kind = kind;
        op.window = painting_;
        return op;
    }
    // One cell a character, one row high, as in the terminal.
    platform::Size MeasureText(std::string_view text) override { return {static_cast<int>(text.size()), 1}; }

    platform::WindowHandle painting_ = nullptr;
};

}  // namespace testing_support

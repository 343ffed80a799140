/*
 * Draws the window system's dialogs, self-painting windows and message boxes into a curses screen,
 * and turns terminal keys into input events. StartTerminal builds the one Terminal, installs it as
 * the Screen and routes message boxes to MessageBoxInTerminal through the file-level pointer
 * `active`; StopTerminal unhooks both before curses ends. Refresh erases the screen and redraws
 * each top-level window's tree: group frames first, then the other controls, custom windows by
 * sending them WM_PAINT, and open drop-down lists last, over the rest. The Surface side draws
 * within the client rectangle that SurfaceFor last set, and colour pairs are made on demand and
 * remembered with their background.
 */
#include "platform/terminal.h"

#include <curses.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <utility>

#include "base/text.h"
#include "platform/msgbox.h"
#include "platform/run_directory.h"
#include "platform/window.h"

namespace platform {
namespace {

// Keys are looked for without waiting at most this often: a long operation
// pumps messages thousands of times a second, and a key a few milliseconds
// late is not noticed.
constexpr std::uint64_t kKeyPollMilliseconds = 30;

// A coarse monotonic clock is enough at the 30 ms poll step; the value counts from an unspecified
// start and is only used for differences.
std::uint64_t CoarseMilliseconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

// The eight curses colours are red + 2 green + 4 blue of the halved channels.
short CursesColor(Color c) {
    // Red is the low byte, green the next and blue the third; a channel counts as on at 128 or
    // more. For example red 200, green 100, blue 180 gives 1 + 0 + 4 = 5.
    int r = (c & 0xFF) >= 128, g = ((c >> 8) & 0xFF) >= 128, b = ((c >> 16) & 0xFF) >= 128;
    return static_cast<short>(r + 2 * g + 4 * b);
}

// Screen is what the window system sees; Surface is inherited privately, so it is reached only
// through SurfaceFor, and every Surface coordinate is relative to the top left of clip_.
class Terminal final : public Screen, private Surface {
public:
    bool Start() {
        // curses restores the screen on SIGINT and SIGTERM only where no
        // handler is installed yet.
        BeneathRunDirectoryRemoval([this] { term_ = newterm(nullptr, stdout, stdin); });
        // A null screen means curses could not set up the terminal; StartTerminal then deletes
        // this object and stays headless.
        if (!term_)
            return false;
        set_term(term_);
        // Unbuffered keys with no echo; nonl keeps Enter arriving as '\r', which KeyEvent maps
        // along with '\n'; keypad turns escape sequences into KEY_ codes; the short escape delay
        // makes a lone Esc arrive quickly; the cursor is hidden.
        cbreak();
        noecho();
        nonl();
        keypad(stdscr, TRUE);
        set_escdelay(25);
        curs_set(0);
        // On a terminal without colours colors_ stays false: Pair then gives 0, and FillRect and
        // DrawText fall back to reverse video.
        if (has_colors()) {
            start_color();
            colors_ = true;
        }
        return true;
    }

    // Only called after a successful Start; endwin gives the terminal back before delscreen frees
    // the screen, and term_ is cleared so nothing uses it afterwards.
    void Stop() {
        endwin();
        delscreen(term_);
        term_ = nullptr;
    }

    Size ScreenSize() override { return {COLS, LINES}; }

    // The clip is reset to an empty rectangle first, so a window that cannot be described draws
    // nothing. The same object is returned every time, so only the clip of the latest SurfaceFor
    // counts.
    Surface& SurfaceFor(WindowHandle window) override {
        WindowView view;
        clip_ = {};
        if (DescribeWindow(window, view))
            clip_ = view.clientRect;
        return *this;
    }

    // The whole picture is rebuilt in curses' virtual screen; refresh then sends only the cells
    // that differ. DrawTree sets droppedListShown_ again if any list is open.
    void Refresh() override {
        erase();
        droppedListShown_ = false;
        for (WindowHandle top : TopLevelWindows())
            DrawTree(top);
        refresh();
    }

    // The painted cells went straight into the curses screen; refresh sends
    // the cells that differ from the terminal's. An open list that lay over
    // a painted window is drawn again.
    void ShowPainted() override {
        if (droppedListShown_)
            Refresh();
        else
            refresh();
    }

    // Without waiting, curses is asked at most once per 30 ms: calls at 0, 10 and 35 ms read at 0
    // and 35 and return None at 10 without touching the terminal. polled_ makes the very first
    // call read.
    Input ReadInput(InputEvent& event, bool wait) override {
        if (!wait) {
            std::uint64_t now = CoarseMilliseconds();
            if (polled_ && now - polledAt_ < kKeyPollMilliseconds)
                return Input::None;
            polled_ = true;
            polledAt_ = now;
        }
        // Set on each call, since the message box switches to blocking reads too.
        nodelay(stdscr, wait ? FALSE : TRUE);
        for (;;) {
            int c = getch();
            // ERR while blocking means the read itself failed; it is reported as Never rather than
            // as no key.
            if (c == ERR)
                return wait ? Input::Never : Input::None;
            // A resize refits and redraws the dialogs; a waiting read then goes on for a real key.
            if (c == KEY_RESIZE) {
                FitDialogsToScreen();
                Refresh();
                if (!wait)
                    return Input::None;
                continue;
            }
            if (KeyEvent(c, event))
                return Input::Key;
            // A key that KeyEvent does not map is dropped; a waiting read reads again.
            if (!wait)
                return Input::None;
        }
    }

    int MessageBoxInTerminal(std::string_view text, std::string_view caption, unsigned type);

private:
    // The event is cleared first, so only key or ch is set. 27 is Esc, 127 and 8 are the two
    // backspace codes, and printable ASCII other than space arrives as ch with no key.
    static bool KeyEvent(int c, InputEvent& e) {
        e = {};
        switch (c) {
        case '\t': e.key = VK_TAB; return true;
        case KEY_BTAB: e.key = VK_TAB; e.shift = true; return true;
        case '\r': case '\n': case KEY_ENTER: e.key = VK_RETURN; return true;
        case 27: e.key = VK_ESCAPE; return true;
        case ' ': e.key = VK_SPACE; return true;
        case KEY_UP: e.key = VK_UP; return true;
        case KEY_DOWN: e.key = VK_DOWN; return true;
        case KEY_LEFT: e.key = VK_LEFT; return true;
        case KEY_RIGHT: e.key = VK_RIGHT; return true;
        case KEY_PPAGE: e.key = VK_PRIOR; return true;
        case KEY_NPAGE: e.key = VK_NEXT; return true;
        case KEY_HOME: e.key = VK_HOME; return true;
        case KEY_END: e.key = VK_END; return true;
        case KEY_BACKSPACE: case 127: case 8: e.key = VK_BACK; return true;
        case KEY_DC: e.key = VK_DELETE; return true;
        default:
            if (c > 0x20 && c < 0x7F) {
                e.ch = static_cast<char>(c);
                return true;
            }
            return false;
        }
    }

    // Colour pairs are made as they are needed.
    chtype Pair(short fg, short bg) {
        if (!colors_)
            return 0;
        auto key = std::make_pair(fg, bg);
        auto it = pairs_.find(key);
        if (it == pairs_.end()) {
            short n = static_cast<short>(pairs_.size() + 1);
            if (n >= COLOR_PAIRS)
                return 0;
            init_pair(n, fg, bg);
            it = pairs_.emplace(key, n).first;
            backgrounds_[n] = bg;
        }
        return COLOR_PAIR(it->second);
    }

    static bool Inside(const Rect& r, int x, int y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

    // The clip may reach past the screen, so both tests are needed before writing a cell.
    void Put(int x, int y, chtype ch, const Rect& clip) {
        if (Inside(clip, x, y) && x >= 0 && y >= 0 && x < COLS && y < LINES)
            mvaddch(y, x, ch);
    }

    // One cell a character. A control character (from a package's names or
    // a report file) would move the cursor or clear the line: it shows as
    // '?' instead.
    void Text(int x, int y, std::string_view text, chtype attr, const Rect& clip) {
        // Text is not wrapped: cells past the clip or the screen are dropped.
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = base::IsControlCharacter(text[i]) ? '?' : text[i];
            Put(x + static_cast<int>(i), y, static_cast<unsigned char>(c) | attr, clip);
        }
    }

    // "&Next" shows as "Next"; "&&" as "&".
    static std::string WithoutMnemonic(std::string_view text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '&' && i + 1 < text.size())
                ++i;
            out += text[i];
        }
        return out;
    }

    // A rectangle smaller than 2 by 2 has no room for corners and draws nothing. The title starts
    // two cells in, a space on each side, and is cut at the clip.
    void Frame(const Rect& r, std::string_view title, const Rect& clip) {
        if (r.Width() < 2 || r.Height() < 2)
            return;
        for (int x = r.left + 1; x < r.right - 1; ++x) {
            Put(x, r.top, ACS_HLINE, clip);
            Put(x, r.bottom - 1, ACS_HLINE, clip);
        }
        for (int y = r.top + 1; y < r.bottom - 1; ++y) {
            Put(r.left, y, ACS_VLINE, clip);
            Put(r.right - 1, y, ACS_VLINE, clip);
        }
        Put(r.left, r.top, ACS_ULCORNER, clip);
        Put(r.right - 1, r.top, ACS_URCORNER, clip);
        Put(r.left, r.bottom - 1, ACS_LLCORNER, clip);
        Put(r.right - 1, r.bottom - 1, ACS_LRCORNER, clip);
        if (!title.empty())
        {
            std::string padded(1, ' ');  // appended, not "literal" + string: GCC 12 -Wrestrict
            padded += title;
            padded += ' ';
            Text(r.left + 2, r.top, padded, A_BOLD, clip);
        }
    }

    // Fills with spaces carrying attr, which sets the cells' colour pair or reverse video.
    void Blank(const Rect& r, chtype attr, const Rect& clip) {
        for (int y = r.top; y < r.bottom; ++y)
            for (int x = r.left; x < r.right; ++x)
                Put(x, y, ' ' | attr, clip);
    }

    // An undescribed or hidden window draws nothing, its children included. A dialog clears its
    // own rectangle before framing, so that what lies under it does not show through. Only the
    // direct children are drawn.
    void DrawTree(WindowHandle window) {
        WindowView view;
        if (!DescribeWindow(window, view) || !view.visible)
            return;
        if (view.isDialog) {
            Blank(view.screenRect, 0, view.screenRect);
            Frame(view.screenRect, view.text, view.screenRect);
        }
        // All shown children are gathered first so that FreeRowsEnd can see every sibling.
        std::vector<WindowView> shown;
        for (WindowHandle child : ChildWindows(window)) {
            WindowView c;
            if (DescribeWindow(child, c) && c.visible)
                shown.push_back(std::move(c));
        }
        std::vector<WindowView> dropped;
        // Frames lie behind what they group: at 8 units a row a group box
        // may be no taller than its own lines, which would hide its buttons.
        for (const WindowView& c : shown)
            if (!c.isCustom && c.kind == ControlKind::GroupBox)
                DrawControl(c, view.clientRect, c.screenRect.bottom);
        for (const WindowView& c : shown) {
            if (!c.isCustom && c.kind == ControlKind::GroupBox)
                continue;
            if (c.isCustom) {
                // Custom windows paint themselves through SurfaceFor.
                SendMessage(c.handle, WM_PAINT, 0, 0);
                continue;
            }
            DrawControl(c, view.clientRect, FreeRowsEnd(c, shown, view.clientRect));
            if (c.kind == ControlKind::DropDownCombo && c.dropped)
                dropped.push_back(c);
        }
        // An open list lies over the controls below it.
        for (const WindowView& c : dropped)
            DrawDroppedList(c);
        // OR rather than assignment: Refresh draws several top-level trees and any one open list
        // counts.
        droppedListShown_ = droppedListShown_ || !dropped.empty();
    }

    // Where the rows free below a control end: at the first shown window
    // beside it further down, or the dialog's edge. A text longer than its
    // control (a long caption of a narrow or squeezed layout) runs on there
    // rather than being cut.
    static int FreeRowsEnd(const WindowView& c, const std::vector<WindowView>& shown, const Rect& client) {
        int end = client.bottom;
        for (const WindowView& other : shown) {
            const Rect& o = other.screenRect;
            bool beside = o.left < c.screenRect.right && c.screenRect.left < o.right;
            if (other.handle != c.handle && beside && o.top >= c.screenRect.bottom && o.Height() > 0)
                end = std::min(end, o.top);
        }
        return std::max(end, c.screenRect.bottom);
    }

    // The clip is the control's rectangle cut to the parent's client area; focus shows in reverse
    // video and a disabled control is dimmed.
    void DrawControl(const WindowView& c, const Rect& parentClip, int freeRowsEnd) {
        Rect r = c.screenRect;
        Rect clip = {std::max(r.left, parentClip.left), std::max(r.top, parentClip.top),
                     std::min(r.right, parentClip.right), std::min(r.bottom, parentClip.bottom)};
        chtype state = (c.focused ? A_REVERSE : 0) | (c.enabled ? 0 : A_DIM);
        std::string text = WithoutMnemonic(c.text);
        switch (c.kind) {
        case ControlKind::Static: {
            // Wrapped to the control's width; the rows may run below the control as far as
            // freeRowsEnd, though not past the parent's client area, while the columns stay within
            // the control.
            auto lines = WrapLines(text, std::max(1, r.Width()));
            Rect textClip = clip;
            textClip.bottom = std::min(parentClip.bottom, freeRowsEnd);
            for (int i = 0; r.top + i < textClip.bottom && i < static_cast<int>(lines.size()); ++i)
                Text(r.left, r.top + i, lines[static_cast<std::size_t>(i)], c.enabled ? 0 : A_DIM, textClip);
            break;
        }
        case ControlKind::PushButton:
        case ControlKind::DefPushButton: {
            // The default button is shown in angle brackets and bold, the others in square
            // brackets, centred: "[OK]" in a 12-cell button starts 4 cells in.
            std::string label = c.kind == ControlKind::DefPushButton ? "<" + text + ">" : "[" + text + "]";
            int x = r.left + std::max(0, (r.Width() - static_cast<int>(label.size())) / 2);
            Text(x, r.top, label, state | (c.kind == ControlKind::DefPushButton ? A_BOLD : 0), clip);
            break;
        }
        case ControlKind::AutoRadioButton:
            // The "( ) " mark takes cells that the dialog layout, made for a
            // small drawn circle, does not give it: let the label run on to
            // the dialog's edge.
            Text(r.left, r.top, std::string(c.checked ? "(*) " : "( ) ") + text, state,
                 Rect{clip.left, clip.top, parentClip.right, clip.bottom});
            break;
        case ControlKind::GroupBox: Frame(r, text, clip); break;
        // The icon is drawn as a fixed bold mark.
        case ControlKind::Icon: Text(r.left, r.top, "[#]", A_BOLD, clip); break;
        case ControlKind::Edit:
        case ControlKind::DropDownCombo: {
            // The combo keeps 2 cells for its arrow. The end of a long text stays in view with one
            // cell free after it: width 6 and "abcdefgh" show "defgh ". The field is padded to its
            // full width so the underline marks it.
            int width = std::max(1, r.Width() - (c.kind == ControlKind::DropDownCombo ? 2 : 0));
            std::string shown = text.size() > static_cast<std::size_t>(width - 1)
                                    ? text.substr(text.size() - static_cast<std::size_t>(width - 1))
                                    : text;
            shown.resize(static_cast<std::size_t>(width), ' ');
            Text(r.left, r.top, shown, A_UNDERLINE | state, clip);
            if (c.kind == ControlKind::DropDownCombo)
                Text(r.right - 2, r.top, c.dropped ? " ^" : " v", state, clip);
            break;
        }
        case ControlKind::ReadOnlyMultiLineEdit: DrawMultiLine(c, clip); break;
        case ControlKind::SortedListBox: {
            // Nothing chosen yet: the bar stands on the entry Space or Enter
            // would choose, so that the focused list shows where it is.
            int bar = c.selection >= 0 || !c.focused ? c.selection : c.topLine;
            DrawList(c.items, bar, c.topLine, r, c.focused, clip);
            break;
        }
        }
    }

    void DrawMultiLine(const WindowView& c, const Rect& clip) {
        Rect r = c.screenRect;
        // Wrapped one column narrower than the control, since the last column holds the scroll
        // bar.
        auto lines = WrapLines(c.text, std::max(1, r.Width() - 1));
        int rows = r.Height(), count = static_cast<int>(lines.size());
        for (int i = 0; i < rows && c.topLine + i < count; ++i)
            Text(r.left, r.top + i, lines[static_cast<std::size_t>(c.topLine + i)], 0, clip);
        // The scroll bar, its thumb where the shown lines are.
        int thumb = count > rows ? c.topLine * (rows - 1) / std::max(1, count - rows) : 0;
        for (int y = 0; y < rows; ++y)
            Put(r.right - 1, r.top + y, (y == thumb ? ACS_BLOCK : ACS_CKBOARD) | (c.focused ? A_REVERSE : 0), clip);
    }

    // The rectangle is blanked first, so rows past the last item are empty. Each item is padded or
    // cut to the width; the chosen one is reversed when the list has focus, else bold.
    void DrawList(const std::vector<std::string>& items, int selection, int top, const Rect& r, bool focused,
                  const Rect& clip) {
        Blank(r, 0, clip);
        for (int i = 0; i < r.Height() && top + i < static_cast<int>(items.size()); ++i) {
            int index = top + i;
            chtype attr = index == selection ? (focused ? A_REVERSE : A_BOLD) : 0;
            std::string line = items[static_cast<std::size_t>(index)];
            line.resize(static_cast<std::size_t>(std::max(0, r.Width())), ' ');
            Text(r.left, r.top + i, line, attr, clip);
        }
    }

    void DrawDroppedList(const WindowView& c) {
        Rect r = c.screenRect;
        // The list opens on the row below the combo with one row per item, from 1 up to max(3,
        // height - 1). It is clipped to the whole screen, not the dialog, so it can reach over the
        // dialog's edge.
        int rows = std::clamp(static_cast<int>(c.items.size()), 1, std::max(3, r.Height() - 1));
        Rect list{r.left, r.top + 1, r.right, r.top + 1 + rows};
        Rect screen{0, 0, COLS, LINES};
        // Scrolls so that a chosen entry far down sits on the last row: 10 items, 3 rows and
        // selection 7 give top 5, showing 5 to 7. No selection (-1) gives top 0.
        int top = std::clamp(c.selection - rows + 1, 0, std::max(0, static_cast<int>(c.items.size()) - rows));
        DrawList(c.items, c.selection, top, list, true, screen);
    }

    // Surface: the window being painted, clipped to its client area.
    void FillRect(const Rect& rect, Color color) override {
        Rect r{clip_.left + rect.left, clip_.top + rect.top, clip_.left + rect.right, clip_.top + rect.bottom};
        chtype attr = Pair(COLOR_BLACK, CursesColor(color));
        if (!colors_)
            attr = color == Rgb(255, 255, 255) ? 0 : A_REVERSE;
        Blank(r, attr, clip_);
    }
    // Only the brush is used; the outline colour is ignored.
    void DrawRectangle(const Rect& rect, Color, Color brush) override { FillRect(rect, brush); }
    void DrawText(int x, int y, std::string_view text, Color color) override {
        for (std::size_t i = 0; i < text.size(); ++i) {
            int cx = clip_.left + x + static_cast<int>(i), cy = clip_.top + y;
            // The bounds are checked before mvinch, which must read a real cell of the screen.
            if (!Inside(clip_, cx, cy) || cx >= COLS || cy >= LINES)
                continue;
            // Transparent: the cell keeps its background.
            chtype under = mvinch(cy, cx);
            short bg = COLOR_BLACK;
            // The background comes from the pair already in the cell; a pair not made here, such
            // as 0, counts as black.
            if (auto it = backgrounds_.find(static_cast<short>(PAIR_NUMBER(under))); it != backgrounds_.end())
                bg = it->second;
            chtype attr = colors_ ? Pair(CursesColor(color), bg) : (under & A_REVERSE);
            Put(cx, cy, static_cast<unsigned char>(text[i]) | attr | A_BOLD, clip_);
        }
    }
    // One cell a byte, one row.
    Size MeasureText(std::string_view text) override { return {static_cast<int>(text.size()), 1}; }

    // The SCREEN made in Start, freed in Stop.
    SCREEN* term_ = nullptr;
    bool colors_ = false;
    bool droppedListShown_ = false;
    bool polled_ = false;
    std::uint64_t polledAt_ = 0;
    Rect clip_;
    // pairs_ maps (foreground, background) to the pair number; backgrounds_ maps that number back
    // to its background.
    std::map<std::pair<short, short>, short> pairs_;
    std::map<short, short> backgrounds_;
};

// The one Terminal, owned here: set by StartTerminal, deleted and cleared by StopTerminal; the
// message-box renderer reaches it through this pointer.
Terminal* active = nullptr;

// The answer for Esc or a failed read: the cancelling choice of the box's buttons.
int DefaultAnswer(unsigned type) {
    switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: return IDCANCEL;
    case MB_YESNO: return IDNO;
    default: return IDOK;
    }
}

// A message box fits the screen it is on: its text wrapped to the width
// there is and, when longer than the rows there are, scrolled with the
// arrows and the page keys; the buttons stay on its last row.
struct BoxLayout {
    // textRows is how many text lines are shown at once; lines beyond that are scrolled to.
    Rect box;
    std::vector<std::string> lines;
    int textRows = 0;
};

// Text is wrapped to at most 70 columns, COLS - 8 on a narrower screen, never fewer than 10. The
// width fits the caption plus 6, the buttons plus 4, 24, and the longest line plus 4, but not more
// than the screen. The height adds 4 rows (the two frame rows, a blank row and the button row): 30
// lines on an 80 by 24 screen get 20 text rows and a 24-row box at the top.
BoxLayout LayOutBox(std::string_view text, std::string_view caption, std::size_t buttonCells) {
    BoxLayout l;
    const int maxText = std::max(10, std::min(COLS - 8, 70));
    l.lines = WrapLines(text, maxText);
    int width = std::max({static_cast<int>(caption.size()) + 6, static_cast<int>(buttonCells) + 4, 24});
    for (const auto& line : l.lines)
        width = std::max(width, static_cast<int>(line.size()) + 4);
    width = std::min(width, std::max(1, COLS));
    const int lineCount = static_cast<int>(l.lines.size());
    l.textRows = std::clamp(lineCount, 1, std::max(1, LINES - 4));
    const int height = std::min(l.textRows + 4, std::max(1, LINES));
    l.box.left = std::max(0, (COLS - width) / 2);
    l.box.top = std::max(0, (LINES - height) / 2);
    l.box.right = l.box.left + width;
    l.box.bottom = l.box.top + height;
    return l;
}

// Key 0 only re-clamps, as after a resize. End overshoots and the clamp brings it to the last
// page: 30 lines in 20 rows allow tops 0 to 10, so Page Down from 0 gives 20, clamped to 10.
int ScrolledTop(int top, int key, int textRows, int lineCount) {
    switch (key) {
    case KEY_UP: --top; break;
    case KEY_DOWN: ++top; break;
    case KEY_PPAGE: top -= textRows; break;
    case KEY_NPAGE: top += textRows; break;
    case KEY_HOME: top = 0; break;
    case KEY_END: top = lineCount; break;
    default: break;
    }
    return std::clamp(top, 0, std::max(0, lineCount - textRows));
}

// Reads block until a key. The layout is worked out again on every pass, so a resize takes effect
// at once. The box is drawn over the current screen, and the Refresh at the end redraws the
// dialogs beneath it.
int Terminal::MessageBoxInTerminal(std::string_view text, std::string_view caption, unsigned type) {
    std::vector<std::pair<const char*, int>> buttons;
    switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: buttons = {{"OK", IDOK}, {"Cancel", IDCANCEL}}; break;
    case MB_YESNO: buttons = {{"Yes", IDYES}, {"No", IDNO}}; break;
    default: buttons = {{"OK", IDOK}}; break;
    }
    std::size_t buttonCells = 0;
    for (const auto& b : buttons)
        buttonCells += std::string_view(b.first).size() + 6;
    std::size_t chosen = 0;
    // The highlight starts on the first button, but Esc or a failed read return this default
    // instead.
    int answer = DefaultAnswer(type);
    int top = 0;
    nodelay(stdscr, FALSE);
    Rect screen{0, 0, COLS, LINES};
    for (;;) {
        BoxLayout l = LayOutBox(text, caption, buttonCells);
        const int lineCount = static_cast<int>(l.lines.size());
        top = ScrolledTop(top, 0, l.textRows, lineCount);
        const Rect& box = l.box;
        screen = {0, 0, COLS, LINES};
        Blank(box, 0, screen);
        Frame(box, caption, screen);
        for (int i = 0; i < l.textRows && top + i < lineCount; ++i)
            Text(box.left + 2, box.top + 1 + i, l.lines[static_cast<std::size_t>(top + i)], 0, screen);
        // When the text scrolls, the bottom frame shows which lines are in view, as in " 1-20 of
        // 30, arrows scroll ".
        if (lineCount > l.textRows) {
            std::string where = " " + std::to_string(top + 1) + "-" + std::to_string(top + l.textRows) + " of " +
                                std::to_string(lineCount) + ", arrows scroll ";
            Text(std::max(box.left + 1, box.right - 2 - static_cast<int>(where.size())), box.bottom - 1, where, 0,
                 screen);
        }
        int x = box.left + 2, y = box.bottom - 2;
        for (std::size_t i = 0; i < buttons.size(); ++i) {
            std::string label = std::string("[ ") + buttons[i].first + " ]";
            Text(x, y, label, i == chosen ? A_REVERSE : 0, screen);
            x += static_cast<int>(label.size()) + 2;
        }
        refresh();
        int c = getch();
        if (c == ERR)
            break;
        if (c == KEY_RESIZE) {
            FitDialogsToScreen();
            Refresh();
        } else if (c == '\t' || c == KEY_RIGHT || c == KEY_BTAB || c == KEY_LEFT) {
            // Tab and Right move on, Shift-Tab and Left move back, wrapping both ways: back from
            // the first of two buttons is (0 + 2 - 1) % 2 = 1.
            chosen = (c == KEY_BTAB || c == KEY_LEFT) ? (chosen + buttons.size() - 1) % buttons.size()
                                                      : (chosen + 1) % buttons.size();
        } else if (c == '\r' || c == '\n' || c == KEY_ENTER || c == ' ') {
            answer = buttons[chosen].second;
            break;
        } else if (c == 27) {
            break;
        } else {
            // Any other key goes to scrolling; a key that does not scroll leaves the top as it
            // was.
            top = ScrolledTop(top, c, l.textRows, lineCount);
        }
    }
    Refresh();
    return answer;
}

}  // namespace

// A second call while active does nothing and succeeds. Both standard input and output must be
// terminals; on failure the new Terminal is deleted and nothing is installed.
bool StartTerminal() {
    if (active)
        return true;
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))
        return false;
    auto* terminal = new Terminal;
    if (!terminal->Start()) {
        delete terminal;
        return false;
    }
    active = terminal;
    SetScreen(active);
    SetMessageBoxRenderer([](std::string_view text, std::string_view caption, unsigned type) {
        return active->MessageBoxInTerminal(text, caption, type);
    });
    return true;
}

void StopTerminal() {
    if (!active)
        return;
    // The renderer and screen are unhooked first, so nothing draws into curses after it is ended.
    SetMessageBoxRenderer({});
    SetScreen(nullptr);
    active->Stop();
    delete active;
    active = nullptr;
}

bool TerminalActive() { return active != nullptr; }

}  // namespace platform

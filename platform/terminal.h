// The terminal renderer: ncurses draws the dialogs (scaled from dialog
// units, 4 to a column and 8 to a row, or squeezed into a smaller
// terminal, and laid out again and centred when it changes size), the
// windows that paint themselves (the gauges), and message boxes as modal
// frames that fit the screen and scroll a long text; the focused control
// and a focused list's bar show in reverse video. Keys come from the
// terminal: Tab and Shift-Tab move the focus, Enter and Space press, arrows
// move in lists, Esc is Close, typing edits.
#pragma once

namespace platform {

// When standard input and output are both terminals: takes the terminal
// over, installs the screen (window.h) and the message-box renderer
// (msgbox.h), and returns true. Otherwise (or when the terminal cannot be
// set up) nothing changes, the system stays headless, and false.
bool StartTerminal();

// Gives the terminal back and restores headless drawing and message boxes.
// Nothing when the terminal was not started.
void StopTerminal();

bool TerminalActive();

}  // namespace platform

// Message boxes. With no terminal to draw on, a box is one line
// "[caption] text" on standard error (control characters but newline and
// tab written as \xNN), answered from UPVELOR_ANSWERS
// (comma-separated: ok, cancel, yes, no, taken in order) or, when no answer
// is left, with the answer that changes nothing.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace platform {

using WindowHandle = void*;

enum : unsigned {
    MB_OK = 0x00,
    MB_OKCANCEL = 0x01,
    MB_YESNO = 0x04,
    MB_TYPEMASK = 0x0F,
    MB_ICONERROR = 0x10,
    MB_ICONQUESTION = 0x20,
    MB_ICONWARNING = 0x30,
    MB_ICONINFORMATION = 0x40,
    MB_ICONMASK = 0xF0,
};

enum : int { IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7 };

int MessageBox(WindowHandle owner, std::string_view text, std::string_view caption, unsigned type);

// A renderer that draws boxes itself (the terminal renderer, or a test that
// records them). Pass an empty function to go back to the headless one.
using MessageBoxRenderer = std::function<int(std::string_view text, std::string_view caption, unsigned type)>;
void SetMessageBoxRenderer(MessageBoxRenderer renderer);

// Writes the text as it is to standard error (callers escape what came
// from outside).
void WriteStandardError(std::string_view text);

// The same to standard output (what was asked for, such as the usage).
void WriteStandardOutput(std::string_view text);

// Forgets the answers already taken from UPVELOR_ANSWERS (tests).
void ResetHeadlessAnswers();

}  // namespace platform

/*
 * Shows a message box through the installed renderer or, without one, headlessly: the box becomes
 * one escaped line on standard error and is answered from the next unused UPVELOR_ANSWERS entry.
 * answersTaken is shared across calls, so successive boxes consume entries in order until
 * ResetHeadlessAnswers restarts the count.
 */
#include "platform/msgbox.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/text.h"
#include "platform/paths.h"

namespace platform {
namespace {

MessageBoxRenderer renderer;
// Index of the next unused answer; it only grows until ResetHeadlessAnswers sets it back to zero.
std::size_t answersTaken = 0;

std::vector<std::string> HeadlessAnswers() {
    std::vector<std::string> answers;
    // Read anew on every box, so a changed variable counts from the old position held in
    // answersTaken.
    const char* text = std::getenv("UPVELOR_ANSWERS");
    if (!text)
        return answers;
    std::string current;
    for (const char* p = text;; ++p) {
        if (*p == ',' || *p == '\0') {
            // Only spaces are trimmed, not tabs; " yes , no" gives "yes" and "no", and an
            // all-space entry becomes an empty answer that falls to the default.
            std::size_t b = current.find_first_not_of(' ');
            std::size_t e = current.find_last_not_of(' ');
            answers.push_back(b == std::string::npos ? std::string() : current.substr(b, e - b + 1));
            current.clear();
            if (*p == '\0')
                break;
        } else {
            current += *p;
        }
    }
    return answers;
}

int DefaultAnswer(unsigned type) {
    // Icon bits are masked off so only the button set picks the default.
    switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: return IDCANCEL;
    case MB_YESNO: return IDNO;
    default: return IDOK;
    }
}

// An answer the box cannot give (yes to an OK box) is taken and ignored.
int FittingAnswer(std::string_view word, unsigned type) {
    unsigned kind = type & MB_TYPEMASK;
    if (EqualsNoCase(word, "ok") && (kind == MB_OK || kind == MB_OKCANCEL))
        return IDOK;
    if (EqualsNoCase(word, "cancel") && kind == MB_OKCANCEL)
        return IDCANCEL;
    if (EqualsNoCase(word, "yes") && kind == MB_YESNO)
        return IDYES;
    if (EqualsNoCase(word, "no") && kind == MB_YESNO)
        return IDNO;
    return DefaultAnswer(type);
}

int HeadlessMessageBox(std::string_view text, std::string_view caption, unsigned type) {
    // Built by appending: GCC 12 misreads "literal" + std::string as an
    // overlapping copy at -O3 (-Wrestrict).
    std::string line(1, '[');
    line += base::EscapeForTerminal(caption);
    line += "] ";
    line += base::EscapeForTerminal(text);
    line += '\n';
    WriteStandardError(line);
    std::vector<std::string> answers = HeadlessAnswers();
    // Once the answers run out, every further box gets its default answer.
    if (answersTaken < answers.size())
        return FittingAnswer(answers[answersTaken++], type);
    return DefaultAnswer(type);
}

}  // namespace

int MessageBox(WindowHandle, std::string_view text, std::string_view caption, unsigned type) {
    // A set renderer replaces the headless path entirely: nothing is written and no answer is
    // taken.
    if (renderer)
        return renderer(text, caption, type);
    return HeadlessMessageBox(text, caption, type);
}

void SetMessageBoxRenderer(MessageBoxRenderer r) { renderer = std::move(r); }

void ResetHeadlessAnswers() { answersTaken = 0; }

void WriteStandardError(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    // Flushed so the line appears before the process goes on or exits.
    std::fflush(stderr);
}

void WriteStandardOutput(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace platform

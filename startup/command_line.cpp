/*
 * Turns the program's arguments into bits in gState.options and a label in gState.revertLabel, and
 * keeps what the last parse found for HelpAsked and UnknownWords. Each argument is cut at blanks,
 * '-' and '/' into Words that remember which argument they came from, so the directory after
 * "extract" can be taken as a whole argument. Words are matched in order: keywords set or add
 * bits, words after "revert" build the label, and "extract" runs the extraction at once and ends
 * the parse.
 */
#include "startup/command_line.h"

#include <string>
#include <vector>

#include "base/format.h"
#include "fileops/fixes_list.h"
#include "fileops/utils.h"
#include "log/stop_cause.h"
#include "log/upgrade_log.h"
#include "platform/errors.h"
#include "platform/file_status.h"
#include "platform/msgbox.h"
#include "platform/paths.h"
#include "state/installer_state.h"

namespace {

bool g_helpAsked = false;
std::vector<std::string> g_unknownWords;

struct Word {
    std::string text;
    std::size_t token;  // which blank-separated token it came from
    // True for the last word cut from its token; ExtractTarget then looks for the directory in the
    // next token instead of in this one.
    bool lastInToken;
};

// Runs of separators, and leading or trailing ones, yield no empty parts: "--help" gives {"help"},
// and a lone "-" gives nothing.
std::vector<std::string> SplitAt(std::string_view text, std::string_view separators) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : text) {
        if (separators.find(c) != std::string_view::npos) {
            if (!part.empty())
                parts.push_back(std::move(part));
            // A moved-from string is valid but not surely empty, so it is cleared before the next
            // part is collected.
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty())
        parts.push_back(std::move(part));
    return parts;
}

std::vector<Word> SplitWords(const std::vector<std::string>& tokens) {
    std::vector<Word> words;
    for (std::size_t t = 0; t < tokens.size(); ++t) {
        std::vector<std::string> parts = SplitAt(tokens[t], " -/");
        for (std::size_t i = 0; i < parts.size(); ++i)
            words.push_back({std::move(parts[i]), t, i + 1 == parts.size()});
    }
    return words;
}

// The directory after "extract": the next word inside the same token, or
// else the whole next token, so that a host path such as /srv/fix-out is
// not cut at its '/' and '-', nor one argument with blanks at its blanks.
const std::string* ExtractTarget(const std::vector<Word>& words, std::size_t i,
                                 const std::vector<std::string>& tokens) {
    if (!words[i].lastInToken)
        return &words[i + 1].text;
    // Tokens that split to nothing, such as a lone "-", are skipped, and the raw token is
    // returned, so "/srv/fix-out" stays whole. The result is null when no such token follows, and
    // RunExtract then writes into ".".
    for (std::size_t t = words[i].token + 1; t < tokens.size(); ++t)
        if (!SplitAt(tokens[t], " -/").empty())
            return &tokens[t];
    return nullptr;
}

// Why a named target cannot take the files.
std::string WhyNotADirectory(const std::string& target) {
    platform::FileStatus status;
    // When GetFileStatus fails, its error gives the reason, such as a missing path. A path that
    // has a status yet failed DirExists is some other kind of file.
    if (!platform::GetFileStatus(target, &status))
        return ErrorDescription(platform::GetLastError());
    return "it is not a directory";
}

// A directory that was named but is not there is refused: writing the
// files into the working directory instead would scatter them where
// nobody asked for them.
void RunExtract(const std::string* target) {
    if (target && !DirExists(*target)) {
        const std::string why = WhyNotADirectory(*target);
        LogLine(Format("extract: %s is not a directory (%s); nothing was written.", target->c_str(), why.c_str()),
                0);
        NoteStopCause(Format("extract: the directory %s cannot be used: %s; nothing was written.", target->c_str(),
                             why.c_str()),
                      "Make the directory, or name an existing one, and run extract again.");
        gState.extractFailed = true;
        return;
    }
    gState.extractFailed = ExtractPayload(target ? *target : std::string(".")) != 0;
}

bool IsHelpWord(const std::string& word) {
    return platform::EqualsNoCase(word, "help") || platform::EqualsNoCase(word, "h");
}

void AppendLabelWord(std::string word) {
    if (!word.empty() && word.back() == '"')
        word.pop_back();
    std::string& label = gState.revertLabel;
    // Label words are joined by one blank. For example, label "5.1" and word "fix" give extra 4
    // and the label "5.1 fix"; a word is kept only while the total stays below kMaxPath.
    std::size_t extra = word.size() + (label.empty() ? 0 : 1);
    // A label fits a kMaxPath field with its NUL; a word that would overflow
    // it is dropped.
    if (label.size() + extra >= kMaxPath)
        return;
    if (!label.empty())
        label += ' ';
    label += word;
}

}  // namespace

int ParseCommandLine(std::string_view commandLine) { return ParseCommandLine(SplitAt(commandLine, " ")); }

int ParseCommandLine(const std::vector<std::string>& tokens) {
    const std::vector<Word> words = SplitWords(tokens);
    // The label, the help flag and the unknown words start empty at each parse, but options keeps
    // the bits it already held, and the adding keywords OR into them.
    gState.revertLabel.clear();
    g_helpAsked = false;
    g_unknownWords.clear();
    std::uint16_t& options = gState.options;
    bool collectingLabel = false;
    bool understood = true;

    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i].text;
        if (platform::EqualsNoCase(word, "extract")) {
            // Replaces every earlier bit and returns 1 at once, whatever the earlier words were.
            // Words after it are never read, and a failed extraction shows only in
            // gState.extractFailed.
            options = OPT_EXTRACT;
            RunExtract(ExtractTarget(words, i, tokens));
            options |= OPT_NOCHECKSUM;
            return 1;
        }
        bool keyword = true;
        // These three replace the option set, dropping any earlier force or revert, and set nouser
        // and nochecksum themselves.
        if (platform::EqualsNoCase(word, "contents"))
            options = OPT_CONTENTS | OPT_NOUSER | OPT_NOCHECKSUM;
        else if (platform::EqualsNoCase(word, "listfix"))
            options = OPT_LISTFIX | OPT_NOUSER | OPT_NOCHECKSUM;
        else if (platform::EqualsNoCase(word, "fixdetails"))
            options = OPT_FIXDETAILS | OPT_NOUSER | OPT_NOCHECKSUM;
        else if (platform::EqualsNoCase(word, "nochecksum"))
            options |= OPT_NOCHECKSUM;
        else if (platform::EqualsNoCase(word, "nouser"))
            options |= OPT_NOUSER;
        else if (platform::EqualsNoCase(word, "force"))
            options |= OPT_FORCE;
        else if (platform::EqualsNoCase(word, "revert"))
            options |= OPT_REVERT;
        else
            keyword = false;

        if (keyword) {
            // Any keyword ends a label, and "revert" starts one: "revert 5 1 force" gives the
            // label "5 1" plus OPT_FORCE. A second revert appends to the same label, since the
            // label is cleared only at the start of the parse.
            collectingLabel = platform::EqualsNoCase(word, "revert");
        } else if (collectingLabel) {
            AppendLabelWord(word);
        } else if (IsHelpWord(word)) {
            g_helpAsked = true;
        } else {
            LogLine(Format("Not recognised string: %s", word.c_str()), 0);
            MergeUpgradeLog();
            // Unknown words do not stop the parse, so every one is logged and kept in order.
            g_unknownWords.push_back(word);
            understood = false;
        }
    }
    options |= OPT_NOCHECKSUM;
    return understood && !g_helpAsked ? 1 : 0;
}

bool HelpAsked() { return g_helpAsked; }

const std::vector<std::string>& UnknownWords() { return g_unknownWords; }

std::string UsageText(std::string_view program) {
    const std::string p(program);
    return "Usage: " + p + " [nouser] [nochecksum] [force] [revert LABEL...]\n"
           "       " + p + " contents | listfix | fixdetails\n"
           "       " + p + " extract [DIRECTORY]\n"
           "       " + p + " --help | -h\n"
           "Words (without regard to case; -word and /word are the same word):\n"
           "  nouser         unattended: never waits for an answer; a run that cannot go on ends non-zero\n"
           "  nochecksum     skip the installer's own integrity check (always set)\n"
           "  force          a revert proceeds although a backup is incomplete or fails its checksum\n"
           "  revert LABEL   revert to the release whose label starts with LABEL (the words up to the next word "
           "above)\n"
           "  contents       list the files this package carries\n"
           "  listfix        list the installed fixes\n"
           "  fixdetails     list the installed fixes with their files\n"
           "  extract [DIR]  write the package's files below DIR (an existing directory; the working directory "
           "without DIR)\n"
           "  --help, -h     show this usage\n"
           "Exit status: 0 done, 1 stopped before anything changed, 2 failed after the installation changed.\n";
}

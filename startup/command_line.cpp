#include "startup/command_line.h"

#include <string>
#include <vector>

#include "base/format.h"
#include "fileops/fixes_list.h"
#include "fileops/utils.h"
#include "log/upgrade_log.h"
#include "platform/msgbox.h"
#include "platform/paths.h"
#include "state/installer_state.h"

namespace {

struct Word {
    std::string text;
    std::size_t token;  // which blank-separated token it came from
    bool lastInToken;
};

std::vector<std::string> SplitAt(std::string_view text, std::string_view separators) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : text) {
        if (separators.find(c) != std::string_view::npos) {
            if (!part.empty())
                parts.push_back(std::move(part));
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
    for (std::size_t t = words[i].token + 1; t < tokens.size(); ++t)
        if (!SplitAt(tokens[t], " -/").empty())
            return &tokens[t];
    return nullptr;
}

void RunExtract(const std::string* target) {
    std::string dir = ".";
    if (target) {
        if (DirExists(*target)) {
            dir = *target;
        } else {
            platform::MessageBox(nullptr, Format("%s is not a valid path: extracting locally", target->c_str()),
                                 "Error", platform::MB_OK | platform::MB_ICONERROR);
        }
    }
    gState.extractFailed = ExtractPayload(dir) != 0;
}

void AppendLabelWord(std::string word) {
    if (!word.empty() && word.back() == '"')
        word.pop_back();
    std::string& label = gState.revertLabel;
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
    gState.revertLabel.clear();
    std::uint16_t& options = gState.options;
    bool collectingLabel = false;
    bool understood = true;

    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i].text;
        if (platform::EqualsNoCase(word, "extract")) {
            options = OPT_EXTRACT;
            RunExtract(ExtractTarget(words, i, tokens));
            options |= OPT_NOCHECKSUM;
            return 1;
        }
        bool keyword = true;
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
            collectingLabel = platform::EqualsNoCase(word, "revert");
        } else if (collectingLabel) {
            AppendLabelWord(word);
        } else {
            LogLine(Format("Not recognised string: %s", word.c_str()), 0);
            MergeUpgradeLog();
            understood = false;
        }
    }
    options |= OPT_NOCHECKSUM;
    return understood ? 1 : 0;
}

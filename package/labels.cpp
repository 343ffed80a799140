/*
 * Turns a padded release label into its trimmed "name|date" form, its bare name, a backup
 * directory name, or a joined pair; all but TrimLabel cut the text at its first '|'.
 */
#include "package/labels.h"

namespace {
constexpr std::size_t kMaxDirName = 259;

void DropTrailingBlanks(std::string& text) {
    std::size_t end = text.find_last_not_of(' ');
    // A label made only of blanks gives npos here and is emptied.
    text.erase(end == std::string::npos ? 0 : end + 1);
}
}  // namespace

void TrimLabel(std::string& label) {
    std::size_t bar = label.find('|');
    if (bar == std::string::npos)
        return;
    // For example "Rel 11|Dec 18, 2024||| " keeps "Rel 11|Dec 18, 2024 ", while "Rel 11|||" keeps
    // "Rel 11".
    if (bar + 1 < label.size() && label[bar + 1] == '|') {
        label.erase(bar);
    } else {
        std::size_t next = label.find('|', bar + 1);
        if (next != std::string::npos)
            label.erase(next);
    }
    DropTrailingBlanks(label);
}

std::string LabelName(std::string_view label) { return std::string(label.substr(0, label.find('|'))); }

std::string LabelToDirName(std::string_view label, std::string_view packageTag) {
    std::string dir;
    for (char c : label.substr(0, label.find('|')))
        if (c != ' ' && c != '.')
            dir += c;
    if (packageTag == "CWA" && dir.find("CWA") == std::string::npos)
        dir += "_CWA";
    if (dir.size() > kMaxDirName)
        dir.resize(kMaxDirName);
    return dir;
}

std::string JoinLabels(std::string_view a, std::string_view b) {
    std::string joined = LabelName(a) + "+" + std::string(b);
    // The name of a holds no '|', so this cut only shortens b.
    return joined.substr(0, joined.find('|'));
}

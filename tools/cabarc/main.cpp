// cabarc: the cabinet archiver the installer carries, in the two forms it
// runs (see Usage). Paths may be Windows-style (drives, '\'); exit status 0
// on success, 1 when something could not be done (one line on standard
// error for each problem), 2 for a command line it does not know.
#include <cctype>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.h"
#include "tools/cabarc/cabinet.h"

namespace {

constexpr const char* kUsage =
    "usage: cabarc -r -p n ARCHIVE PATTERN...\n"
    "       cabarc -p -o x ARCHIVE [*] [DEST\\]\n"
    "\n"
    "n  makes a new cabinet of what the patterns match in the working directory.\n"
    "   A pattern is a relative path whose last component may hold * and ?.\n"
    "   -r enters subdirectories, -p (required) stores paths relative to the\n"
    "   working directory. Empty directories are stored as zero-length entries\n"
    "   with the directory attribute; times are kept to 2 seconds; symbolic\n"
    "   links are stored as links (attribute 0x400, the target as data).\n"
    "x  unpacks every entry (* is all of them), overwriting (-o, required),\n"
    "   with paths (-p, required) into DEST (ending in \\ or /, or in a quote\n"
    "   left by \\\" on a command line; created when missing) or the working\n"
    "   directory. When DEST lies inside the working directory, a name that\n"
    "   already leads into DEST from it (compared without regard to case) is\n"
    "   written at that path; every other name is written under DEST. Names\n"
    "   that could lead elsewhere are refused and named on standard error.\n";

int Usage(const char* problem) {
    std::fprintf(stderr, "cabarc: %s\n%s", problem, kUsage);
    return 2;
}

struct CommandLine {
    bool recurse = false, paths = false, overwrite = false;
    char command = 0;
    std::vector<std::string> operands;
};

// Options first, then the command letter, then its operands.
std::optional<CommandLine> Parse(int argc, char** argv) {
    CommandLine line;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string_view option = argv[i];
        if (option.size() != 2)
            return std::nullopt;
        switch (std::tolower(static_cast<unsigned char>(option[1]))) {
        case 'r': line.recurse = true; break;
        case 'p': line.paths = true; break;
        case 'o': line.overwrite = true; break;
        default: return std::nullopt;
        }
    }
    if (i >= argc || std::string_view(argv[i]).size() != 1)
        return std::nullopt;
    line.command = static_cast<char>(std::tolower(static_cast<unsigned char>(argv[i][0])));
    line.operands.assign(argv + i + 1, argv + argc);
    return line;
}

int Create(const CommandLine& line) {
    if (!line.paths || line.overwrite || line.operands.size() < 2)
        return Usage("n takes -p (and -r), the archive and at least one pattern");
    const std::vector<std::string> patterns(line.operands.begin() + 1, line.operands.end());
    std::string message;
    if (!cabarc::CreateCabinet(".", patterns, line.operands[0], line.recurse, &message)) {
        std::fprintf(stderr, "%s\n", message.c_str());
        return 1;
    }
    return 0;
}

// A command line that quotes the destination as "DIR\" (the way these
// command lines are usually written) reaches us as DIR": Win32's
// splitting rules read a backslash before a quote as a literal
// quote. A trailing quote therefore marks a destination just as a trailing
// separator does. (The installer passes its words quoted so that the
// backslash arrives.)
std::optional<std::string> Destination(const std::string& word) {
    if (word.empty())
        return std::nullopt;
    if (platform::IsSeparator(word.back()))
        return word;
    if (word.back() == '"')
        return word.substr(0, word.size() - 1) + "\\";
    return std::nullopt;
}

int Extract(const CommandLine& line) {
    const auto& ops = line.operands;
    if (!line.paths || !line.overwrite || line.recurse || ops.empty() || ops.size() > 3)
        return Usage("x takes -p -o, the archive, then * and a destination ending in \\");
    std::size_t next = 1;
    if (next < ops.size() && ops[next] == "*")
        ++next;
    std::optional<std::string> dest;
    if (next < ops.size() && (dest = Destination(ops[next])))
        ++next;
    if (next != ops.size())
        return Usage(("x unpacks all files (*) only, not " + ops[next]).c_str());
    std::vector<std::string> messages;
    const bool ok = cabarc::ExtractCabinet(ops[0], ".", dest, &messages);
    for (const std::string& message : messages)
        std::fprintf(stderr, "%s\n", message.c_str());
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<CommandLine> line = Parse(argc, argv);
    if (!line)
        return Usage("unknown option or form");
    switch (line->command) {
    case 'n': return Create(*line);
    case 'x': return Extract(*line);
    default: return Usage("unknown command");
    }
}

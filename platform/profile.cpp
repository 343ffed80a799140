#include "platform/profile.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/whole_file.h"

namespace platform {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// The problem of the last call, for ProfileFileProblem.
std::string& Problem() {
    static std::string problem;
    return problem;
}

// Records a refusal: the last error and the text the core logs.
void Refuse(std::uint32_t error, std::string text) {
    SetLastError(error);
    Problem() = std::move(text);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string_view TrimFront(std::string_view s) {
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    return s;
}

struct Line {
    enum Kind { Other, Section, Key, Comment } kind = Other;
    std::string text;  // as in the file, without its line end
    std::string name;  // section or key name, trimmed
    bool hasValue = false;
    std::string value;  // trimmed

    bool IsBlankLine() const { return kind == Other && Trim(text).empty(); }
};

Line ParseLine(std::string text) {
    Line line;
    std::string_view s = Trim(text);
    if (!s.empty() && s.front() == '[') {
        // The name ends at the last ']' of the line; a '[' line without one
        // is read as a key, as the platform's profile reader does.
        std::size_t close = s.rfind(']');
        if (close != std::string_view::npos) {
            line.kind = Line::Section;
            line.name = Trim(s.substr(1, close - 1));
            line.text = std::move(text);
            return line;
        }
    }
    if (!s.empty() && s.front() == ';') {
        line.kind = Line::Comment;
    } else if (!s.empty()) {
        line.kind = Line::Key;
        std::size_t eq = s.find('=');
        line.name = Trim(s.substr(0, eq));
        if (eq != std::string_view::npos) {
            line.hasValue = true;
            line.value = Trim(s.substr(eq + 1));
        }
    }
    line.text = std::move(text);
    return line;
}

struct Profile {
    std::string bom;
    std::string eol = "\r\n";  // the file's line end, CRLF for a new file
    std::vector<Line> lines;

    // Index of the first section header with that name, or npos.
    std::size_t FindSection(std::string_view name, std::size_t from = 0) const {
        for (std::size_t i = from; i < lines.size(); ++i)
            if (lines[i].kind == Line::Section && EqualsNoCase(lines[i].name, name))
                return i;
        return std::string::npos;
    }
    // One past the last line of the section whose header is at `header`.
    std::size_t SectionEnd(std::size_t header) const {
        std::size_t i = header + 1;
        while (i < lines.size() && lines[i].kind != Line::Section)
            ++i;
        return i;
    }
    std::size_t FindKey(std::size_t header, std::string_view name) const {
        for (std::size_t i = header + 1, end = SectionEnd(header); i < end; ++i)
            if (lines[i].kind == Line::Key && EqualsNoCase(lines[i].name, name))
                return i;
        return std::string::npos;
    }
    // Where a new line of the section goes: after its last line that is not blank.
    std::size_t InsertionPoint(std::size_t header) const {
        std::size_t at = SectionEnd(header);
        while (at > header + 1 && lines[at - 1].IsBlankLine())
            --at;
        return at;
    }
    std::string Text() const {
        std::string out = bom;
        for (const Line& line : lines) {
            out += line.text;
            out += eol;
        }
        return out;
    }
};

// nullopt (refused, last error and problem set) for a file over the line
// limits: what is past them would be lost on the next write.
std::optional<Profile> ParseProfile(std::string_view text, const std::string& host) {
    Profile p;
    if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) {
        p.bom = kUtf8Bom;
        text.remove_prefix(kUtf8Bom.size());
    }
    bool eolSeen = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = std::min(text.find_first_of("\r\n", pos), text.size());
        if (end - pos > kMaxProfileLineLength) {
            Refuse(ERR_INVALID_DATA, host + ": line " + std::to_string(p.lines.size() + 1) + " is longer than " +
                                         std::to_string(kMaxProfileLineLength) + " characters");
            return std::nullopt;
        }
        if (p.lines.size() == kMaxProfileLines) {
            Refuse(ERR_FILE_TOO_LARGE, host + ": more than " + std::to_string(kMaxProfileLines) + " lines");
            return std::nullopt;
        }
        p.lines.push_back(ParseLine(std::string(text.substr(pos, end - pos))));
        if (end == text.size())
            break;
        std::size_t eolSize = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1;
        if (!eolSeen) {
            p.eol = std::string(text.substr(end, eolSize));
            eolSeen = true;
        }
        pos = end + eolSize;
    }
    return p;
}

// The parsed file; nullopt when it cannot be read or is refused (last
// error set; the problem too, unless the file is simply not there).
std::optional<Profile> LoadProfile(std::string_view file) {
    const std::string host = HostPath(file);
    std::optional<std::string> text = ReadWholeFile(host, kMaxProfileSize);
    if (!text) {
        const std::uint32_t error = GetLastError();
        if (error == ERR_FILE_TOO_LARGE)
            Problem() = host + ": larger than " + std::to_string(kMaxProfileSize) + " bytes";
        else if (error != ERR_FILE_NOT_FOUND && error != ERR_PATH_NOT_FOUND)
            Problem() = host + ": cannot be read (" + std::to_string(error) + ")";
        return std::nullopt;
    }
    return ParseProfile(*text, host);
}

// Runs one profile call: the problem starts empty, and running out of
// memory on a huge file ends the call with ERR_NOT_ENOUGH_MEMORY and the
// fallback result instead of ending the process.
template <typename Body, typename Fallback>
auto Guarded(std::string_view file, Body body, Fallback fallback) -> decltype(body()) {
    Problem().clear();
    try {
        return body();
    } catch (const std::bad_alloc&) {
        Refuse(ERR_NOT_ENOUGH_MEMORY, std::string(file) + ": out of memory");
        return fallback();
    }
}

constexpr auto kFailed = [] { return false; };

// strip trailing ' ' of the default, as the platform's profile reader does: all but the
// first character, so "   " stays " ".
std::string_view DefaultWithoutTrailingBlanks(std::string_view def) {
    while (def.size() > 1 && def.back() == ' ')
        def.remove_suffix(1);
    return def;
}

// One pair of enclosing quotes, double or single, is removed on read; a
// lone quote character is left alone.
std::string_view Unquoted(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

// lstrcpyn: at most size - 1 characters and a NUL; the characters copied.
std::uint32_t CopyTruncated(std::string_view text, char* buffer, std::uint32_t size) {
    std::size_t n = std::min<std::size_t>(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return static_cast<std::uint32_t>(n);
}

// A list of NUL-terminated strings ended by an extra NUL. A list that does
// not fit with a byte to spare is cut inside the string that does not fit,
// ended by two NULs, and reported as size - 2: the original counts an exact
// fit as truncated too (section names "a\0b\0\0" in 5 bytes give 3).
std::uint32_t CopyList(const std::vector<std::string_view>& items, char* buffer, std::uint32_t size) {
    if (size == 1) {
        buffer[0] = '\0';
        return 0;
    }
    std::size_t room = size - 1;  // the final NUL's byte is kept aside
    char* out = buffer;
    for (std::string_view item : items) {
        std::size_t needed = item.size() + 1;
        if (needed >= room) {
            std::memcpy(out, item.data(), room - 1);
            out += room - 1;
            *out++ = '\0';
            *out = '\0';
            return size - 2;
        }
        std::memcpy(out, item.data(), item.size());
        out += item.size();
        *out++ = '\0';
        room -= needed;
    }
    *out = '\0';
    return static_cast<std::uint32_t>(out - buffer);
}

bool HasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

bool ValidSectionName(std::string_view s) {
    return !Trim(s).empty() && !HasLineBreakOrNul(s) && s.find(']') == std::string_view::npos;
}
bool ValidKeyName(std::string_view s) { return !HasLineBreakOrNul(s) && s.find('=') == std::string_view::npos; }

std::string KeyLine(std::string_view key, std::string_view value) {
    return std::string(Trim(key)) + "=" + std::string(TrimFront(value));
}

// "[section]", built by appending: GCC 12 misreads "literal" + std::string
// as an overlapping copy at -O3 (-Wrestrict).
std::string SectionHeader(std::string_view section) {
    std::string line(1, '[');
    line += section;
    line += ']';
    return line;
}

// Reads the profile for a change; an absent file is an empty profile.
std::optional<Profile> LoadForWrite(std::string_view file) {
    std::uint32_t before = GetLastError();
    if (auto profile = LoadProfile(file))
        return profile;
    if (GetLastError() != ERR_FILE_NOT_FOUND || !Problem().empty())
        return std::nullopt;
    SetLastError(before);
    return Profile();
}

// Writes the file, unless the change would make one that a read refuses.
bool Save(const Profile& profile, std::string_view file) {
    const std::string host = HostPath(file);
    if (profile.lines.size() > kMaxProfileLines) {
        Refuse(ERR_FILE_TOO_LARGE, host + ": would have more than " + std::to_string(kMaxProfileLines) + " lines");
        return false;
    }
    for (const Line& line : profile.lines)
        if (line.text.size() > kMaxProfileLineLength) {
            Refuse(ERR_INVALID_DATA, host + ": would have a line longer than " +
                                         std::to_string(kMaxProfileLineLength) + " characters");
            return false;
        }
    std::string text = profile.Text();
    if (text.size() > kMaxProfileSize) {
        Refuse(ERR_FILE_TOO_LARGE, host + ": would be larger than " + std::to_string(kMaxProfileSize) + " bytes");
        return false;
    }
    if (!ReplaceFileAtomically(host, text)) {
        Problem() = host + ": cannot be written (" + std::to_string(GetLastError()) + ")";
        return false;
    }
    return true;
}

}  // namespace

std::uint32_t GetPrivateProfileString(std::optional<std::string_view> section, std::optional<std::string_view> key,
                                      std::string_view defaultValue, char* buffer, std::uint32_t size,
                                      std::string_view file) {
    if (!buffer || size == 0)
        return 0;
    std::string_view def = DefaultWithoutTrailingBlanks(defaultValue);
    // No file, or one refused: the default as given, quotes and all.
    auto asDefault = [&] { return CopyTruncated(def, buffer, size); };
    return Guarded(file, [&]() -> std::uint32_t {
        std::optional<Profile> profile = LoadProfile(file);
        if (!profile)
            return asDefault();
        std::vector<std::string_view> names;
        if (!section) {
            for (const Line& line : profile->lines)
                if (line.kind == Line::Section && !line.name.empty())
                    names.push_back(line.name);
            return CopyList(names, buffer, size);
        }
        std::size_t header = profile->FindSection(Trim(*section));
        if (key) {
            std::size_t at = header == std::string::npos ? header : profile->FindKey(header, Trim(*key));
            bool found = at != std::string::npos && profile->lines[at].hasValue;
            // The default is unquoted too: the original sends both through one copy.
            return CopyTruncated(Unquoted(found ? std::string_view(profile->lines[at].value) : def), buffer, size);
        }
        if (header != std::string::npos)
            for (std::size_t i = header + 1, end = profile->SectionEnd(header); i < end; ++i)
                if (profile->lines[i].kind == Line::Key && profile->lines[i].hasValue)
                    names.push_back(profile->lines[i].name);
        if (names.empty())
            return CopyTruncated(Unquoted(def), buffer, size);  // no keys: the default, as for one key
        return CopyList(names, buffer, size);
    }, asDefault);
}

std::string GetProfileString(std::string_view section, std::string_view key, std::string_view defaultValue,
                             std::string_view file, std::uint32_t maxChars) {
    if (maxChars == 0)
        return std::string();
    std::vector<char> buffer(maxChars);
    std::uint32_t n = GetPrivateProfileString(section, key, defaultValue, buffer.data(), maxChars, file);
    return std::string(buffer.data(), n);
}

bool WritePrivateProfileString(std::string_view section, std::optional<std::string_view> key,
                               std::optional<std::string_view> value, std::string_view file) {
    return Guarded(file, [&] {
        if (!ValidSectionName(section) || (key && !ValidKeyName(*key)) || (value && HasLineBreakOrNul(*value))) {
            SetLastError(ERR_INVALID_PARAMETER);
            return false;
        }
        std::optional<Profile> profile = LoadForWrite(file);
        if (!profile)
            return false;
        section = Trim(section);
        std::size_t header = profile->FindSection(section);
        if (!key) {
            if (header == std::string::npos)
                return true;
            for (; header != std::string::npos; header = profile->FindSection(section, header)) {
                auto first = profile->lines.begin() + static_cast<std::ptrdiff_t>(header);
                profile->lines.erase(first, profile->lines.begin() + static_cast<std::ptrdiff_t>(profile->SectionEnd(header)));
            }
            return Save(*profile, file);
        }
        std::size_t at = header == std::string::npos ? header : profile->FindKey(header, Trim(*key));
        if (!value) {
            if (at == std::string::npos)
                return true;
            profile->lines.erase(profile->lines.begin() + static_cast<std::ptrdiff_t>(at));
            return Save(*profile, file);
        }
        if (at != std::string::npos) {
            Line& line = profile->lines[at];
            if (line.hasValue && line.value == Trim(*value))
                return true;
            line = ParseLine(KeyLine(line.name, *value));
        } else if (header != std::string::npos) {
            auto where = profile->lines.begin() + static_cast<std::ptrdiff_t>(profile->InsertionPoint(header));
            profile->lines.insert(where, ParseLine(KeyLine(*key, *value)));
        } else {
            profile->lines.push_back(ParseLine(SectionHeader(section)));
            profile->lines.push_back(ParseLine(KeyLine(*key, *value)));
        }
        return Save(*profile, file);
    }, kFailed);
}

std::uint32_t GetPrivateProfileSection(std::string_view section, char* buffer, std::uint32_t size,
                                       std::string_view file) {
    if (!buffer || size == 0)
        return 0;
    buffer[0] = '\0';
    if (size > 1)
        buffer[1] = '\0';
    return Guarded(file, [&]() -> std::uint32_t {
        Profile profile = LoadProfile(file).value_or(Profile());
        std::size_t header = profile.FindSection(Trim(section));
        std::vector<std::string> entries;
        if (header != std::string::npos)
            for (std::size_t i = header + 1, end = profile.SectionEnd(header); i < end; ++i) {
                const Line& line = profile.lines[i];
                if (line.kind == Line::Key)
                    entries.push_back(line.hasValue ? line.name + "=" + line.value : line.name);
            }
        if (entries.empty())
            return 0;
        return CopyList(std::vector<std::string_view>(entries.begin(), entries.end()), buffer, size);
    }, [] { return std::uint32_t(0); });
}

bool WritePrivateProfileSection(std::string_view section, std::string_view pairs, std::string_view file) {
    return Guarded(file, [&] {
        std::vector<std::string> newLines;
        for (std::size_t pos = 0; pos < pairs.size();) {
            std::size_t end = pairs.find('\0', pos);
            std::string_view pair = pairs.substr(pos, end == std::string_view::npos ? end : end - pos);
            if (pair.empty())
                break;
            if (HasLineBreakOrNul(pair)) {
                SetLastError(ERR_INVALID_PARAMETER);
                return false;
            }
            std::size_t eq = pair.find('=');
            if (eq != std::string_view::npos)
                newLines.push_back(KeyLine(pair.substr(0, eq), pair.substr(eq + 1)));
            if (end == std::string_view::npos)
                break;
            pos = end + 1;
        }
        if (!ValidSectionName(section)) {
            SetLastError(ERR_INVALID_PARAMETER);
            return false;
        }
        std::optional<Profile> profile = LoadForWrite(file);
        if (!profile)
            return false;
        section = Trim(section);
        std::size_t first = profile->FindSection(section);
        for (std::size_t header = first; header != std::string::npos; header = profile->FindSection(section, header + 1)) {
            // Blank lines that end the section keep it apart from the next one.
            auto begin = profile->lines.begin() + static_cast<std::ptrdiff_t>(header + 1);
            profile->lines.erase(begin, profile->lines.begin() + static_cast<std::ptrdiff_t>(profile->InsertionPoint(header)));
        }
        std::size_t at;
        if (first == std::string::npos) {
            profile->lines.push_back(ParseLine(SectionHeader(section)));
            at = profile->lines.size();
        } else {
            at = first + 1;
        }
        std::vector<Line> parsed;
        parsed.reserve(newLines.size());
        for (std::string& text : newLines)
            parsed.push_back(ParseLine(std::move(text)));
        profile->lines.insert(profile->lines.begin() + static_cast<std::ptrdiff_t>(at),
                              std::make_move_iterator(parsed.begin()), std::make_move_iterator(parsed.end()));
        return Save(*profile, file);
    }, kFailed);
}

std::string ProfileFileProblem() { return Problem(); }

}  // namespace platform

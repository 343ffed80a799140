#include "platform/profile.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <unordered_map>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/whole_file.h"

namespace platform {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Profiles are synced to disk, except in the fuzz build (CMakeLists.txt),
// whose edits would otherwise wait on the disk for every input.
#ifdef UPVELOR_UNSYNCED_PROFILES
constexpr Durability kProfileDurability = Durability::Unsynced;
#else
constexpr Durability kProfileDurability = Durability::Synced;
#endif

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

constexpr std::size_t kNone = std::string::npos;

// A section header and the lines up to the next header, with an index of
// its keys by folded name so that a section of thousands of keys is not
// searched line by line for each of them.
struct Section {
    Line header;
    std::string folded;  // the header's name, folded
    std::vector<Line> body;

    // The first key line of each name; built at the first lookup and
    // dropped when lines are removed or replaced.
    std::unordered_map<std::string, std::size_t> keys;
    bool indexed = false;

    explicit Section(Line h) : header(std::move(h)), folded(FoldedName(header.name)) {}

    std::size_t FindKey(std::string_view name) {
        if (!indexed) {
            keys.clear();
            for (std::size_t i = 0; i < body.size(); ++i)
                if (body[i].kind == Line::Key)
                    keys.emplace(FoldedName(body[i].name), i);
            indexed = true;
        }
        auto it = keys.find(FoldedName(name));
        return it == keys.end() ? kNone : it->second;
    }
    // Where a new line goes: after the last line that is not blank.
    std::size_t InsertionPoint() const {
        std::size_t at = body.size();
        while (at > 0 && body[at - 1].IsBlankLine())
            --at;
        return at;
    }
    // Only blank lines follow the insertion point, so no indexed key moves.
    void InsertKey(Line line) {
        std::size_t at = InsertionPoint();
        if (indexed)
            keys.emplace(FoldedName(line.name), at);
        body.insert(body.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
    }
    void EraseLines(std::size_t from, std::size_t to) {
        body.erase(body.begin() + static_cast<std::ptrdiff_t>(from), body.begin() + static_cast<std::ptrdiff_t>(to));
        indexed = false;
    }
};

// The file in memory: the lines before the first section, then the
// sections in file order. Only the first section of a name is searched.
struct Profile {
    std::string bom;
    std::string eol = "\r\n";  // the file's line end, CRLF for a new file
    std::vector<Line> preamble;
    std::vector<Section> sections;
    std::unordered_map<std::string, std::size_t> firstOfName;  // folded name -> index in sections

    void Append(Line line) {
        if (line.kind == Line::Section) {
            sections.emplace_back(std::move(line));
            firstOfName.emplace(sections.back().folded, sections.size() - 1);
        } else if (sections.empty()) {
            preamble.push_back(std::move(line));
        } else {
            sections.back().body.push_back(std::move(line));
        }
    }
    Section* FindSection(std::string_view name) {
        auto it = firstOfName.find(FoldedName(name));
        return it == firstOfName.end() ? nullptr : &sections[it->second];
    }
    void RemoveSections(std::string_view name) {
        const std::string folded = FoldedName(name);
        std::erase_if(sections, [&](const Section& s) { return s.folded == folded; });
        firstOfName.clear();
        for (std::size_t i = 0; i < sections.size(); ++i)
            firstOfName.emplace(sections[i].folded, i);
    }
    std::size_t LineCount() const {
        std::size_t n = preamble.size();
        for (const Section& s : sections)
            n += 1 + s.body.size();
        return n;
    }
    template <typename Visit>
    void ForEachLine(Visit visit) const {
        for (const Line& line : preamble)
            visit(line);
        for (const Section& s : sections) {
            visit(s.header);
            for (const Line& line : s.body)
                visit(line);
        }
    }
    std::string Text() const {
        std::size_t size = bom.size();
        ForEachLine([&](const Line& line) { size += line.text.size() + eol.size(); });
        std::string out;
        out.reserve(size);
        out += bom;
        ForEachLine([&](const Line& line) {
            out += line.text;
            out += eol;
        });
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
    std::size_t lines = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = std::min(text.find_first_of("\r\n", pos), text.size());
        if (end - pos > kMaxProfileLineLength) {
            Refuse(ERR_INVALID_DATA, host + ": line " + std::to_string(lines + 1) + " is longer than " +
                                         std::to_string(kMaxProfileLineLength) + " characters");
            return std::nullopt;
        }
        if (lines == kMaxProfileLines) {
            Refuse(ERR_FILE_TOO_LARGE, host + ": more than " + std::to_string(kMaxProfileLines) + " lines");
            return std::nullopt;
        }
        p.Append(ParseLine(std::string(text.substr(pos, end - pos))));
        ++lines;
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
std::optional<Profile> LoadProfile(const std::string& host) {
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
// ended by two NULs, and reported as size - 2: Win32 counts an exact fit as
// truncated too (section names "a\0b\0\0" in 5 bytes give 3).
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

// A new line must not make the file one that a read refuses.
bool LineFits(const Line& line, const std::string& host) {
    if (line.text.size() <= kMaxProfileLineLength)
        return true;
    Refuse(ERR_INVALID_DATA,
           host + ": would have a line longer than " + std::to_string(kMaxProfileLineLength) + " characters");
    return false;
}

// Writes the file, unless the changes would make one that a read refuses.
bool Save(const Profile& profile, const std::string& host) {
    if (profile.LineCount() > kMaxProfileLines) {
        Refuse(ERR_FILE_TOO_LARGE, host + ": would have more than " + std::to_string(kMaxProfileLines) + " lines");
        return false;
    }
    std::string text = profile.Text();
    if (text.size() > kMaxProfileSize) {
        Refuse(ERR_FILE_TOO_LARGE, host + ": would be larger than " + std::to_string(kMaxProfileSize) + " bytes");
        return false;
    }
    if (!ReplaceFileAtomically(host, text, kProfileDurability)) {
        Problem() = host + ": cannot be written (" + std::to_string(GetLastError()) + ")";
        return false;
    }
    return true;
}

// The pairs of a section write as lines; nullopt for a pair that would
// break the file's line structure.
std::optional<std::vector<Line>> ParsePairs(std::string_view pairs) {
    std::vector<Line> lines;
    for (std::size_t pos = 0; pos < pairs.size();) {
        std::size_t end = pairs.find('\0', pos);
        std::string_view pair = pairs.substr(pos, end == std::string_view::npos ? end : end - pos);
        if (pair.empty())
            break;
        if (HasLineBreakOrNul(pair))
            return std::nullopt;
        std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos)
            lines.push_back(ParseLine(KeyLine(pair.substr(0, eq), pair.substr(eq + 1))));
        if (end == std::string_view::npos)
            break;
        pos = end + 1;
    }
    return lines;
}

}  // namespace

// The file as the editor holds it: as read (or nothing, and why), with the
// changes made.
struct ProfileEditor::Model {
    std::string host;
    std::optional<Profile> profile;
    bool onDisk = false;  // the profile is the file as read
    std::uint32_t loadError = ERR_SUCCESS;
    std::string loadProblem;
    bool changed = false;
};

ProfileEditor::ProfileEditor(std::string_view file) : file_(file) {}
ProfileEditor::~ProfileEditor() = default;

// Reads the file at the first call; running out of memory there counts as
// a file that cannot be read.
void ProfileEditor::Load() {
    if (model_)
        return;
    auto model = std::make_unique<Model>();
    model->host = HostPath(file_);
    model->profile = LoadProfile(model->host);
    if (model->profile) {
        model->onDisk = true;
    } else {
        model->loadError = GetLastError();
        model->loadProblem = Problem();
    }
    model_ = std::move(model);
}

// Runs one call: the problem starts empty, and running out of memory ends
// the call with ERR_NOT_ENOUGH_MEMORY and the fallback result instead of
// ending the process. A change cut short by it is refused as a whole.
template <typename Body, typename Fallback>
auto ProfileEditor::Guarded(bool changes, Body body, Fallback fallback) -> decltype(body()) {
    Problem().clear();
    try {
        return body();
    } catch (const std::bad_alloc&) {
        Refuse(ERR_NOT_ENOUGH_MEMORY, file_ + ": out of memory");
        if (changes)
            NoteRefusal();
        return fallback();
    }
}

// The profile for a read, or nullptr with the last error and problem of a
// file that could not be read (nothing written to it in this editor yet).
ProfileEditor::Model* ProfileEditor::Readable() {
    Load();
    if (model_->profile && (model_->onDisk || model_->changed))
        return model_.get();
    SetLastError(model_->loadError);
    Problem() = model_->loadProblem;
    return nullptr;
}

// The profile for a change: an absent file is an empty one (the last error
// left as it was); nullptr, refused, for a file that could not be read.
ProfileEditor::Model* ProfileEditor::Writable() {
    const std::uint32_t before = GetLastError();
    Load();
    if (model_->profile)
        return model_.get();
    if (model_->loadError == ERR_FILE_NOT_FOUND && model_->loadProblem.empty()) {
        SetLastError(before);
        model_->profile.emplace();
        return model_.get();
    }
    SetLastError(model_->loadError);
    Problem() = model_->loadProblem;
    NoteRefusal();
    return nullptr;
}

bool ProfileEditor::Refused(std::uint32_t error) {
    SetLastError(error);
    NoteRefusal();
    return false;
}

void ProfileEditor::NoteRefusal() {
    if (refused_)
        return;
    refused_ = true;
    refusedError_ = GetLastError();
    refusedProblem_ = Problem();
}

std::uint32_t ProfileEditor::GetString(std::optional<std::string_view> section, std::optional<std::string_view> key,
                                       std::string_view defaultValue, char* buffer, std::uint32_t size) {
    if (!buffer || size == 0)
        return 0;
    std::string_view def = DefaultWithoutTrailingBlanks(defaultValue);
    // No file, or one refused: the default as given, quotes and all.
    auto asDefault = [&] { return CopyTruncated(def, buffer, size); };
    return Guarded(false, [&]() -> std::uint32_t {
        Model* model = Readable();
        if (!model)
            return asDefault();
        Profile& profile = *model->profile;
        std::vector<std::string_view> names;
        if (!section) {
            for (const Section& s : profile.sections)
                if (!s.header.name.empty())
                    names.push_back(s.header.name);
            return CopyList(names, buffer, size);
        }
        Section* found = profile.FindSection(Trim(*section));
        if (key) {
            std::size_t at = found ? found->FindKey(Trim(*key)) : kNone;
            const Line* line = at == kNone ? nullptr : &found->body[at];
            // The default is unquoted too: Win32 sends both through one copy.
            return CopyTruncated(Unquoted(line && line->hasValue ? std::string_view(line->value) : def), buffer, size);
        }
        if (found)
            for (const Line& line : found->body)
                if (line.kind == Line::Key && line.hasValue)
                    names.push_back(line.name);
        if (names.empty())
            return CopyTruncated(Unquoted(def), buffer, size);  // no keys: the default, as for one key
        return CopyList(names, buffer, size);
    }, asDefault);
}

std::string ProfileEditor::Get(std::string_view section, std::string_view key, std::string_view defaultValue,
                               std::uint32_t maxChars) {
    if (maxChars == 0)
        return std::string();
    std::vector<char> buffer(maxChars);
    std::uint32_t n = GetString(section, key, defaultValue, buffer.data(), maxChars);
    return std::string(buffer.data(), n);
}

bool ProfileEditor::Write(std::string_view section, std::optional<std::string_view> key,
                          std::optional<std::string_view> value) {
    return Guarded(true, [&] {
        if (!ValidSectionName(section) || (key && !ValidKeyName(*key)) || (value && HasLineBreakOrNul(*value)))
            return Refused(ERR_INVALID_PARAMETER);
        Model* model = Writable();
        if (!model)
            return false;
        Profile& profile = *model->profile;
        section = Trim(section);
        Section* found = profile.FindSection(section);
        if (!key) {
            if (found) {
                profile.RemoveSections(section);
                model->changed = true;
            }
            return true;
        }
        std::size_t at = found ? found->FindKey(Trim(*key)) : kNone;
        if (!value) {
            if (at != kNone) {
                found->EraseLines(at, at + 1);
                model->changed = true;
            }
            return true;
        }
        if (at != kNone) {
            Line& line = found->body[at];
            if (line.hasValue && line.value == Trim(*value))
                return true;
            Line replaced = ParseLine(KeyLine(line.name, *value));
            if (!LineFits(replaced, model->host))
                return Refused(ERR_INVALID_DATA);
            line = std::move(replaced);
        } else {
            Line added = ParseLine(KeyLine(*key, *value));
            if (!LineFits(added, model->host))
                return Refused(ERR_INVALID_DATA);
            if (found) {
                found->InsertKey(std::move(added));
            } else {
                profile.Append(ParseLine(SectionHeader(section)));
                profile.Append(std::move(added));
            }
        }
        model->changed = true;
        return true;
    }, [] { return false; });
}

std::uint32_t ProfileEditor::GetSection(std::string_view section, char* buffer, std::uint32_t size) {
    if (!buffer || size == 0)
        return 0;
    buffer[0] = '\0';
    if (size > 1)
        buffer[1] = '\0';
    return Guarded(false, [&]() -> std::uint32_t {
        Model* model = Readable();
        Section* found = model ? model->profile->FindSection(Trim(section)) : nullptr;
        std::vector<std::string> entries;
        if (found)
            for (const Line& line : found->body)
                if (line.kind == Line::Key)
                    entries.push_back(line.hasValue ? line.name + "=" + line.value : line.name);
        if (entries.empty())
            return 0;
        return CopyList(std::vector<std::string_view>(entries.begin(), entries.end()), buffer, size);
    }, [] { return std::uint32_t(0); });
}

bool ProfileEditor::WriteSection(std::string_view section, std::string_view pairs) {
    return Guarded(true, [&] {
        std::optional<std::vector<Line>> lines = ParsePairs(pairs);
        if (!lines || !ValidSectionName(section))
            return Refused(ERR_INVALID_PARAMETER);
        Model* model = Writable();
        if (!model)
            return false;
        for (const Line& line : *lines)
            if (!LineFits(line, model->host))
                return Refused(ERR_INVALID_DATA);
        Profile& profile = *model->profile;
        section = Trim(section);
        const std::string folded = FoldedName(section);
        for (Section& s : profile.sections)
            if (s.folded == folded)  // blank lines that end it keep it apart from the next one
                s.EraseLines(0, s.InsertionPoint());
        Section* first = profile.FindSection(section);
        if (!first) {
            profile.Append(ParseLine(SectionHeader(section)));
            first = &profile.sections.back();
        }
        first->body.insert(first->body.begin(), std::make_move_iterator(lines->begin()),
                           std::make_move_iterator(lines->end()));
        first->indexed = false;
        model->changed = true;
        return true;
    }, [] { return false; });
}

bool ProfileEditor::Commit() {
    return Guarded(false, [&] {
        if (refused_) {
            Refuse(refusedError_, refusedProblem_);
            return false;
        }
        if (!model_ || !model_->changed)
            return true;
        if (!Save(*model_->profile, model_->host))
            return false;
        model_->changed = false;
        model_->onDisk = true;
        return true;
    }, [] { return false; });
}

std::uint32_t GetPrivateProfileString(std::optional<std::string_view> section, std::optional<std::string_view> key,
                                      std::string_view defaultValue, char* buffer, std::uint32_t size,
                                      std::string_view file) {
    return ProfileEditor(file).GetString(section, key, defaultValue, buffer, size);
}

std::string GetProfileString(std::string_view section, std::string_view key, std::string_view defaultValue,
                             std::string_view file, std::uint32_t maxChars) {
    return ProfileEditor(file).Get(section, key, defaultValue, maxChars);
}

bool WritePrivateProfileString(std::string_view section, std::optional<std::string_view> key,
                               std::optional<std::string_view> value, std::string_view file) {
    ProfileEditor editor(file);
    return editor.Write(section, key, value) && editor.Commit();
}

std::uint32_t GetPrivateProfileSection(std::string_view section, char* buffer, std::uint32_t size,
                                       std::string_view file) {
    return ProfileEditor(file).GetSection(section, buffer, size);
}

bool WritePrivateProfileSection(std::string_view section, std::string_view pairs, std::string_view file) {
    ProfileEditor editor(file);
    return editor.WriteSection(section, pairs) && editor.Commit();
}

std::string ProfileFileProblem() { return Problem(); }

}  // namespace platform

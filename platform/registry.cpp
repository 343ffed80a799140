#include "platform/registry.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <sys/stat.h>
#include <vector>

#include "base/bytes.h"
#include "base/utf16.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/syscalls.h"
#include "platform/system.h"
#include "platform/whole_file.h"

namespace platform {
namespace {

constexpr std::string_view kDefaultRegistryFile = "/etc/upvelor/registry.reg";
constexpr std::string_view kHive = "HKEY_LOCAL_MACHINE";
// Our limits, so that reading any file is bounded work.
constexpr std::uint64_t kMaxFileSize = 64 << 20;
constexpr std::size_t kMaxLines = 1 << 20;
constexpr std::size_t kMaxLineLength = 1 << 16;
constexpr std::size_t kMaxKeys = 1 << 20;  // keys named or implied, so subkeys of one key too
constexpr std::size_t kMaxValueSize = 1 << 20;
// The Win32 registry's limits: 255 characters a key name, 512 levels of keys.
constexpr std::size_t kMaxKeyNameLength = 255;
constexpr std::size_t kMaxKeyDepth = 512;

struct NoCaseLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return CompareNoCase(a, b) < 0; }
};

struct Value {
    bool isString = false;
    std::string data;
    std::uint32_t Size() const { return static_cast<std::uint32_t>(data.size() + (isString ? 1 : 0)); }
};

struct Node {
    std::map<std::string, Value, NoCaseLess> values;
    std::map<std::string, std::unique_ptr<Node>, NoCaseLess> children;
    // Filled once the file is read (Index).
    std::vector<const std::string*> order;  // children's names, in enumeration order
    std::uint32_t longestChildName = 0, longestValue = 0;
};

struct FileIdentity {
    std::string path;
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtimeNs = 0, ctimeNs = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct Registry {
    std::optional<FileIdentity> loadedFrom;
    Node root;
    std::string problem;
};

Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "a\b\c" split at '\'; nullopt when a component is empty, too long, or
// there are too many of them.
std::optional<std::vector<std::string_view>> SplitKeyPath(std::string_view path) {
    std::vector<std::string_view> parts;
    if (path.empty())
        return parts;
    std::size_t pos = 0;
    for (;;) {
        std::size_t end = path.find('\\', pos);
        std::string_view part = path.substr(pos, end == std::string_view::npos ? end : end - pos);
        if (part.empty() || part.size() > kMaxKeyNameLength || parts.size() == kMaxKeyDepth)
            return std::nullopt;
        parts.push_back(part);
        if (end == std::string_view::npos)
            return parts;
        pos = end + 1;
    }
}

// Blanks (space, tab) are skipped before every token of a line, as the
// registry editor does ("  \"Name\"  =  \"v\"", "dword:  08" import).
std::string_view SkipBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    return s;
}

// Nothing but blanks, or a ';' comment, is left. The editor takes ';' after
// a value as a comment ("\"Name\"=\"v\" ;c" and "dword:1234;5678" import)
// but not '#' ("\"Name\"=\"v\" #c" is passed over): its published
// conformance tests (Wine's regedit tests, run against it) pin both.
bool AtEndOrComment(std::string_view s) {
    s = SkipBlanks(s);
    return s.empty() || s.front() == ';';
}

// Why a value line is refused; empty when it was not.
using Why = std::string;

// A quoted text starting at s[pos] == '"'; pos ends after the closing
// quote. Only \\ and \" are escapes, in names and in string data, in both
// file versions. Any other backslash sequence (\n, \t, \x...) is refused:
// the editor's handling of those is not something a published test pins,
// and a single backslash in a hand-written path ("C:\new") is the usual
// cause, so we say so rather than guess. A backslash just before the end of
// the line leaves the text unterminated ("C:\dir\" ends in an escaped quote).
Why ParseQuoted(std::string_view s, std::size_t& pos, std::string& out, const char* what) {
    for (++pos; pos < s.size(); ++pos) {
        char c = s[pos];
        if (c == '"') {
            ++pos;
            return {};
        }
        if (c == '\\' && pos + 1 < s.size()) {
            c = s[++pos];
            if (c != '\\' && c != '"')
                return std::string("unknown escape \"\\") + c + "\" in a quoted text (a backslash is written \"\\\\\")";
        }
        out += c;
    }
    return std::string(what) + " without its closing quote";
}

// "dword:" then 1 to 8 hexadecimal digits ("dword:0x1", "dword:123456789"
// and "dword:1234 5678" are passed over by the editor).
Why ParseDword(std::string_view s, std::string& out) {
    s = SkipBlanks(s);
    std::size_t n = 0;
    std::uint32_t v = 0;
    while (n < s.size() && HexDigit(s[n]) >= 0 && n <= 8)
        v = (v << 4) | static_cast<std::uint32_t>(HexDigit(s[n++]));
    if (n == 0 || n > 8 || !AtEndOrComment(s.substr(n)))
        return "dword that is not 1 to 8 hexadecimal digits";
    out.clear();
    base::AppendLe32(out, v);
    return {};
}

// "hex:" or "hex(t):" with t 1 to 8 hexadecimal digits ("hex(100000000):"
// and "hex(0x2):" are passed over).
std::optional<std::string_view> AfterHexType(std::string_view s) {
    s.remove_prefix(3);
    if (!s.empty() && s.front() == '(') {
        std::size_t close = s.find(')');
        if (close == std::string_view::npos || close < 2 || close > 9)
            return std::nullopt;
        for (std::size_t i = 1; i < close; ++i)
            if (HexDigit(s[i]) < 0)
                return std::nullopt;
        s.remove_prefix(close + 1);
    }
    if (s.empty() || s.front() != ':')
        return std::nullopt;
    return s.substr(1);
}

enum class Data { Set, Remove, Refused };

class Parser {
public:
    Parser(Registry& registry, std::string_view fileName) : reg_(registry), fileName_(fileName) {}

    void Parse(std::string_view text) {
        if (!SplitLines(text))
            return;
        // The header must be exact (the editor refuses "regedit4" and
        // "REGEDIT4 FOO"); blanks around it are allowed.
        if (lines_.empty() || (TrimBlanks(lines_[0]) != "Windows Registry Editor Version 5.00" &&
                               TrimBlanks(lines_[0]) != "REGEDIT4")) {
            Malformed(1, "not a registry export file (no \"Windows Registry Editor Version 5.00\" line)");
            return;
        }
        for (index_ = 1; index_ < lines_.size() && refusal_.empty(); ++index_)
            ParseLine();
    }

    void Finish() {
        if (!refusal_.empty()) {
            reg_.root = Node();
            reg_.problem = std::string(fileName_) + ": " + refusal_;
            return;
        }
        if (!firstProblem_.empty() && problems_ > 1)
            firstProblem_ += " (and " + std::to_string(problems_ - 1) + " more)";
        reg_.problem = firstProblem_;
    }

private:
    enum class Section { None, Ours, Ignored };

    // CRLF, LF and a lone CR all end lines (the editor imports each).
    bool SplitLines(std::string_view text) {
        std::size_t pos = 0;
        while (pos < text.size()) {
            if (lines_.size() == kMaxLines) {
                refusal_ = "more than " + std::to_string(kMaxLines) + " lines";
                return false;
            }
            std::size_t end = std::min(text.find_first_of("\r\n", pos), text.size());
            lines_.push_back(text.substr(pos, end - pos));
            if (end == text.size())
                break;
            pos = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
        }
        return true;
    }

    void Malformed(std::size_t lineNumber, const std::string& why) {
        if (problems_++ == 0)
            firstProblem_ = std::string(fileName_) + ": line " + std::to_string(lineNumber) + ": " + why;
    }
    void Malformed(const std::string& why) { Malformed(index_ + 1, why); }

    static std::string LineTooLong() { return "line longer than " + std::to_string(kMaxLineLength) + " characters"; }

    void ParseLine() {
        if (lines_[index_].size() > kMaxLineLength) {
            Malformed(LineTooLong());
            return;
        }
        std::string_view line = SkipBlanks(lines_[index_]);
        // ';' and '#' start comment lines; a '\' at the end of a comment
        // does not carry it over to the next line.
        if (line.empty() || line.front() == ';' || line.front() == '#')
            return;
        if (line.front() == '[')
            ParseKeyLine(line);
        else if (line.front() == '"' || line.front() == '@')
            ParseValue(line);
        else
            Malformed("not a key, a value or a comment");
    }

    // "[KEY]" opens (creating) a key, "[-KEY]" removes it with its subtree.
    // As the editor: the name runs to the last ']' of the line and what
    // follows is not read (so "[-KEY] ; comment" removes KEY); a blank
    // right after '[' or "[-" makes the line one it passes over; blanks
    // inside the brackets belong to the name ("[K ]" is "K "); trailing
    // backslashes are dropped ("[K\]" and "[K\\]" open K, as the key
    // functions ignore them). Values after a removal or a passed-over key
    // line belong to no key and are dropped.
    void ParseKeyLine(std::string_view line) {
        current_ = nullptr;
        section_ = Section::Ignored;
        std::size_t close = line.rfind(']');
        if (close == std::string_view::npos) {
            Malformed("key without its closing ']'");
            return;
        }
        if (!AtEndOrComment(line.substr(close + 1)))
            Malformed("text after the key's closing ']' (ignored)");
        std::string_view inner = line.substr(1, close - 1);
        bool remove = !inner.empty() && inner.front() == '-';
        if (remove)
            inner.remove_prefix(1);
        if (inner.empty() || inner.front() == ' ' || inner.front() == '\t') {
            Malformed(remove ? "blank or nothing after \"[-\"" : "blank or nothing after '['");
            return;
        }
        while (!inner.empty() && inner.back() == '\\')
            inner.remove_suffix(1);
        std::size_t slash = inner.find('\\');
        if (!EqualsNoCase(inner.substr(0, slash), kHive))
            return;  // another hive: not ours to keep
        auto parts = SplitKeyPath(slash == std::string_view::npos ? std::string_view() : inner.substr(slash + 1));
        if (!parts) {
            Malformed("empty, too long or too deep key name");
            return;
        }
        if (remove) {
            RemoveKey(*parts);
            return;
        }
        Node* node = &reg_.root;
        for (std::string_view part : *parts) {
            auto it = node->children.find(part);
            if (it == node->children.end()) {
                if (++keysMade_ > kMaxKeys) {
                    refusal_ = "line " + std::to_string(index_ + 1) + ": more than " + std::to_string(kMaxKeys) + " keys";
                    return;
                }
                it = node->children.emplace(std::string(part), std::make_unique<Node>()).first;
            }
            node = it->second.get();
        }
        current_ = node;
        section_ = Section::Ours;
    }

    void RemoveKey(const std::vector<std::string_view>& parts) {
        if (parts.empty()) {
            reg_.root = Node();
            return;
        }
        Node* node = &reg_.root;
        for (std::size_t i = 0; i + 1 < parts.size() && node; ++i) {
            auto it = node->children.find(parts[i]);
            node = it == node->children.end() ? nullptr : it->second.get();
        }
        if (node) {
            auto it = node->children.find(parts.back());
            if (it != node->children.end())
                node->children.erase(it);
        }
    }

    // "Name"=data or @=data, blanks allowed around '='.
    void ParseValue(std::string_view line) {
        std::string name;
        std::size_t pos = 1;
        if (line.front() == '"') {
            pos = 0;
            if (Why why = ParseQuoted(line, pos, name, "value name"); !why.empty()) {
                Malformed(why);
                return;
            }
        }
        std::string_view rest = SkipBlanks(line.substr(pos));
        if (rest.empty() || rest.front() != '=') {
            Malformed("value without '='");
            return;
        }
        Value value;
        Data data = ParseData(SkipBlanks(rest.substr(1)), value);
        if (data == Data::Refused || section_ == Section::Ignored)
            return;
        if (section_ == Section::None) {
            Malformed("value before any key");
            return;
        }
        auto it = current_->values.find(name);
        if (data == Data::Remove) {
            if (it != current_->values.end())
                current_->values.erase(it);
        } else if (it != current_->values.end()) {
            it->second = std::move(value);
        } else {
            current_->values.emplace(std::move(name), std::move(value));
        }
    }

    Data Refuse(const Why& why) {
        Malformed(why);
        return Data::Refused;
    }

    Data ParseData(std::string_view data, Value& value) {
        // "=-" removes the value; "=- ;c" too, "=-\"x\"" and "=- #c" are
        // passed over.
        if (!data.empty() && data.front() == '-')
            return AtEndOrComment(data.substr(1)) ? Data::Remove : Refuse("text after '-'");
        if (!data.empty() && data.front() == '"') {
            std::size_t pos = 0;
            value.isString = true;
            if (Why why = ParseQuoted(data, pos, value.data, "value"); !why.empty())
                return Refuse(why);
            return AtEndOrComment(data.substr(pos)) ? Data::Set : Refuse("text after the closing quote");
        }
        if (StartsWithNoCase(data, "dword:")) {
            Why why = ParseDword(data.substr(6), value.data);
            return why.empty() ? Data::Set : Refuse(why);
        }
        if (StartsWithNoCase(data, "hex")) {
            auto bytes = AfterHexType(data);
            if (!bytes)
                return Refuse("malformed hex data");
            Why why = ParseHexBytes(*bytes, value.data);
            return why.empty() ? Data::Set : Refuse(why);
        }
        return Refuse("unknown value type");
    }

    // "01,ab, 3c": two hexadecimal digits a byte, commas between, blanks
    // around them; a trailing comma is allowed, an empty list too. A '\'
    // after ':' or a comma, followed by nothing but a ';' comment, goes on
    // with the next line that is neither blank nor a ';' comment, which must
    // start with a byte ("\\" alone, ",55" or a split byte are refused).
    // That line is taken whatever it holds: when it is not hex data (a new
    // value, a key, a '#' line) the value is refused and that line with it,
    // as the editor does. At the end of the file the bytes so far count. A
    // ';' ends the data ("11,22,;c" is 11 22 and the next line is not read).
    Why ParseHexBytes(std::string_view s, std::string& out) {
        bool mayContinue = true;
        for (;;) {
            s = SkipBlanks(s);
            if (s.empty() || s.front() == ';')
                return {};
            if (s.front() == '\\') {
                if (!mayContinue || !AtEndOrComment(s.substr(1)))
                    return "malformed hex data";
                Continuation next = NextContinuationLine(s);
                if (next == Continuation::End)
                    return {};
                if (next == Continuation::TooLong)
                    return LineTooLong();
                mayContinue = false;
                continue;
            }
            if (s.size() < 2 || HexDigit(s[0]) < 0 || HexDigit(s[1]) < 0)
                return "malformed hex data";
            if (out.size() == kMaxValueSize)
                return "value longer than " + std::to_string(kMaxValueSize) + " bytes";
            out += static_cast<char>(HexDigit(s[0]) * 16 + HexDigit(s[1]));
            s = SkipBlanks(s.substr(2));
            if (s.empty() || s.front() == ';')
                return {};
            if (s.front() != ',')
                return "malformed hex data";
            s.remove_prefix(1);
            mayContinue = true;
        }
    }

    enum class Continuation { Found, End, TooLong };

    Continuation NextContinuationLine(std::string_view& s) {
        while (index_ + 1 < lines_.size()) {
            std::string_view line = lines_[++index_];
            if (line.size() > kMaxLineLength)
                return Continuation::TooLong;
            line = SkipBlanks(line);
            if (!line.empty() && line.front() != ';') {
                s = line;
                return Continuation::Found;
            }
        }
        return Continuation::End;
    }

    Registry& reg_;
    std::string_view fileName_;
    std::vector<std::string_view> lines_;
    std::size_t index_ = 0;
    Node* current_ = nullptr;
    Section section_ = Section::None;
    std::size_t keysMade_ = 0;
    std::size_t problems_ = 0;
    std::string firstProblem_;
    std::string refusal_;  // a limit of the whole file was passed
};

// What enumeration and RegQueryInfoKey need, computed once per read so that
// RegEnumKey(key, i) for every i costs O(1) each.
void Index(Node& node) {
    node.order.clear();
    node.order.reserve(node.children.size());
    node.longestChildName = 0;
    node.longestValue = 0;
    for (auto& [name, child] : node.children) {
        node.order.push_back(&name);
        node.longestChildName = std::max(node.longestChildName, static_cast<std::uint32_t>(name.size()));
        Index(*child);
    }
    for (const auto& [name, v] : node.values)
        node.longestValue = std::max(node.longestValue, v.Size());
}

std::string ConfiguredRegistryFile() {
    auto env = GetEnvironmentVariable("UPVELOR_REGISTRY");
    return env && !env->empty() ? *env : std::string(kDefaultRegistryFile);
}

FileIdentity Identify(const std::string& name, std::uint32_t* error) {
    FileIdentity id;
    id.path = name;
    struct stat st;
    if (Sys().stat(HostPath(name).c_str(), &st) != 0) {
        *error = ErrorFromErrno(errno);
        return id;
    }
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id.ctimeNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return id;
}

// The file's text as UTF-8, or the reason it has none.
std::optional<std::string> RegistryText(const FileIdentity& id, std::uint32_t statError, std::string& problem) {
    std::optional<std::string> bytes;
    std::uint32_t error = statError;
    if (id.exists) {
        bytes = ReadWholeFile(HostPath(id.path), kMaxFileSize);
        error = GetLastError();
    }
    if (!bytes) {
        problem = id.path + (error == ERR_FILE_TOO_LARGE ? ": larger than " + std::to_string(kMaxFileSize) + " bytes"
                                                         : ": cannot be read (" + std::to_string(error) + ")");
        return std::nullopt;
    }
    std::string_view b = *bytes;
    if (b.substr(0, 2) == "\xFF\xFE") {
        auto text = base::NarrowFromUtf16Le(b.substr(2));
        if (!text)
            problem = id.path + ": line 1: UTF-16 text of an odd number of bytes";
        return text;
    }
    if (b.substr(0, 3) == "\xEF\xBB\xBF")
        bytes->erase(0, 3);
    return bytes;
}

void Load(Registry& reg, const FileIdentity& id, std::uint32_t statError) {
    reg.root = Node();
    reg.problem.clear();
    reg.loadedFrom = id;
    const std::uint32_t lastError = GetLastError();  // the registry calls do not set it
    try {
        if (std::optional<std::string> text = RegistryText(id, statError, reg.problem)) {
            Parser parser(reg, id.path);
            parser.Parse(*text);
            parser.Finish();
        }
        Index(reg.root);
    } catch (const std::bad_alloc&) {
        reg.root = Node();
        reg.problem = id.path + ": out of memory";
    }
    SetLastError(lastError);
}

Registry& CurrentRegistry() {
    Registry& reg = TheRegistry();
    std::uint32_t statError = ERR_SUCCESS;
    FileIdentity id = Identify(ConfiguredRegistryFile(), &statError);
    if (!reg.loadedFrom || !(*reg.loadedFrom == id))
        Load(reg, id, statError);
    return reg;
}

std::string_view WithoutTrailingSeparator(std::string_view path) {
    if (!path.empty() && path.back() == '\\')
        path.remove_suffix(1);
    return path;
}

const Node* FindKey(const Registry& reg, std::string_view path) {
    auto parts = SplitKeyPath(path);
    if (!parts)
        return nullptr;
    const Node* node = &reg.root;
    for (std::string_view part : *parts) {
        auto it = node->children.find(part);
        if (it == node->children.end())
            return nullptr;
        node = it->second.get();
    }
    return node;
}

}  // namespace

std::uint32_t RegOpenKey(std::string_view subKey, RegKey* key) {
    std::string_view path = WithoutTrailingSeparator(subKey);
    if (!FindKey(CurrentRegistry(), path))
        return ERR_FILE_NOT_FOUND;
    if (key)
        key->path = std::string(path);
    return ERR_SUCCESS;
}

std::uint32_t RegOpenSubKey(const RegKey& parent, std::string_view name, RegKey* key) {
    if (parent.path.empty())
        return RegOpenKey(name, key);
    if (WithoutTrailingSeparator(name).empty())
        return RegOpenKey(parent.path, key);
    return RegOpenKey(parent.path + "\\" + std::string(name), key);
}

std::uint32_t RegQueryString(const RegKey& key, std::string_view valueName, std::string* value, std::uint32_t* size) {
    if (!size)
        return ERR_INVALID_PARAMETER;
    const Node* node = FindKey(CurrentRegistry(), key.path);
    if (!node)
        return ERR_FILE_NOT_FOUND;
    auto it = node->values.find(valueName);
    if (it == node->values.end())
        return ERR_FILE_NOT_FOUND;
    std::uint32_t needed = it->second.Size();
    if (value && needed > *size) {
        *size = needed;
        return ERR_MORE_DATA;
    }
    *size = needed;
    if (value)
        *value = it->second.data;
    return ERR_SUCCESS;
}

std::uint32_t RegQueryInfoKey(const RegKey& key, std::uint32_t* subKeyCount, std::uint32_t* maxSubKeyLength,
                              std::uint32_t* maxValueLength) {
    const Node* node = FindKey(CurrentRegistry(), key.path);
    if (!node)
        return ERR_FILE_NOT_FOUND;
    if (subKeyCount)
        *subKeyCount = static_cast<std::uint32_t>(node->order.size());
    if (maxSubKeyLength)
        *maxSubKeyLength = node->longestChildName;
    if (maxValueLength)
        *maxValueLength = node->longestValue;
    return ERR_SUCCESS;
}

std::uint32_t RegEnumKey(const RegKey& key, std::uint32_t index, std::string* name) {
    const Node* node = FindKey(CurrentRegistry(), key.path);
    if (!node)
        return ERR_FILE_NOT_FOUND;
    if (index >= node->order.size())
        return ERR_NO_MORE_ITEMS;
    if (name)
        *name = *node->order[index];
    return ERR_SUCCESS;
}

std::string RegistryFileProblem() { return CurrentRegistry().problem; }

std::string RegistryFileName() { return ConfiguredRegistryFile(); }

}  // namespace platform
